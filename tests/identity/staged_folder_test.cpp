// New identity folders appear whole under `identities` or not at all; the
// rename that moves them in decides "already exists" and never replaces.
#include "nimbrel/identity/staged_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity::test {
namespace {

const std::string kName(64, 'a');

std::vector<std::uint8_t> key_bytes() { return std::vector<std::uint8_t>(32, 0x42); }

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StagedFolderTest, WritesTheKeyAndMetaIntoAPrivateFolderAndLeavesNoStaging) {
    TempFolder temp;
    const fs::path base = temp.path() / "data";
    fs::create_directories(base);
    write_new_identity_folder(base, kName, key_bytes(), "{meta}");
    const fs::path folder = base / "identities" / kName;
    EXPECT_EQ(file_text(folder / "identity.key"), std::string(32, '\x42'));
    EXPECT_EQ(file_text(folder / "meta.json"), "{meta}");
    EXPECT_EQ(mode_of(folder / "identity.key"), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(base / "identities"), 0700u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"identity.key", "meta.json"}));
    EXPECT_EQ(names_in(base), std::vector<std::string>{"identities"});
}

TEST(StagedFolderTest, AnythingAtTheTargetIsAlreadyExistsAndStaysUntouched) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a folder with files", [](const fs::path& p) { put_file(p / "identity.key", "old"); }},
        {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a plain file", [](const fs::path& p) { put_file(p, "file"); }},
        {"a dangling link", [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             fs::create_symlink(p.parent_path() / "nowhere", p);
         }},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        const fs::path base = temp.path();
        const fs::path target = base / "identities" / kName;
        c.make(target);
        EXPECT_EQ(error_text([&] { write_new_identity_folder(base, kName, key_bytes(), "{}"); }),
                  "Identity aaaaaaaaaaaa already exists")
            << c.what;
        EXPECT_EQ(names_in(base), std::vector<std::string>{"identities"}) << c.what << ": staging left behind";
        if (fs::is_directory(fs::symlink_status(target)) && fs::exists(target / "identity.key")) {
            EXPECT_EQ(file_text(target / "identity.key"), "old");
        }
    }
}

TEST(StagedFolderTest, TheRenameRefusesAnOccupiedTargetEvenWhenTheTestBeforeItPassed) {
    // Two writers racing for one name: the second's rename must lose, not
    // replace the first's folder.
    TempFolder temp;
    const fs::path from = temp.path() / "from";
    const fs::path to = temp.path() / "to";
    put_file(from / "identity.key", "second");
    put_file(to / "identity.key", "first");
    EXPECT_FALSE(rename_without_replacing(from, to));
    EXPECT_EQ(file_text(to / "identity.key"), "first");
    fs::remove_all(to);
    fs::create_directories(to);  // even an empty folder is not replaced
    EXPECT_FALSE(rename_without_replacing(from, to));
    fs::remove(to);
    EXPECT_TRUE(rename_without_replacing(from, to));
    EXPECT_EQ(file_text(to / "identity.key"), "second");
    EXPECT_FALSE(fs::exists(from));
}

TEST(StagedFolderTest, OnlyNamesThatAreIdsAreAccepted) {
    TempFolder temp;
    for (const std::string& name : {std::string("../") + std::string(61, 'a'), std::string(64, 'A'),
                                    std::string(63, 'a'), std::string()}) {
        EXPECT_NE(error_text([&] { write_new_identity_folder(temp.path(), name, key_bytes(), "{}"); }), "") << name;
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(StagedFolderTest, StaleStagingFoldersAndTemporariesAreRemovedAndNothingElse) {
    TempFolder temp;
    const fs::path base = temp.path();
    put_file(base / ".staging-identity-0011223344556677" / "identity.key", "half");
    put_file(base / ".staging-identity-8899aabbccddeeff" / "meta.json", "{");
    put_file(base / "active_identity.tmp-123-456", "torn");
    put_file(base / "active_identity", "kept");
    put_file(base / "staging-identity-not-ours", "kept");
    put_file(base / "identities" / kName / "identity.key.tmp-1-2", "copy of a key");
    put_file(base / "identities" / kName / "identity.key", "key");
    EXPECT_EQ(remove_stale_staging(base), 2u);
    EXPECT_EQ(util::remove_stale_temporaries(base / "active_identity"), 1u);
    EXPECT_EQ(util::remove_stale_temporaries(base / "identities" / kName / "identity.key"), 1u);
    EXPECT_EQ(names_in(base), (std::vector<std::string>{"active_identity", "identities", "staging-identity-not-ours"}));
    EXPECT_EQ(names_in(base / "identities" / kName), std::vector<std::string>{"identity.key"});
    EXPECT_EQ(util::remove_stale_temporaries(base / "missing-folder" / "x"), 0u);
}

}  // namespace
}  // namespace nimbrel::identity::test
