// The identity folders as the listing reads them (a damaged one left out),
// and the small files: active_identity's reader and writer and meta.json's
// update.
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/identity/listing.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::identity::test {
namespace {

std::vector<std::string> names(const std::vector<IdentityInfo>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.display_name);
    return out;
}

TEST(ListingTest, ListsWholeIdentityFoldersNewestFirst) {
    TempFolder temp;
    const fs::path base = temp.path();
    EXPECT_TRUE(list_identities(base).empty());  // no identities folder at all

    const auto older = make_identity(base, "older", 1, 100);
    const auto newer = make_identity(base, "newer", 2, 300);
    const auto middle = make_identity(base, "", 3, 200);  // an empty name is a name
    // Left out: a plain file, a folder without a key, a link to a whole
    // identity folder, and the half-written folder of a crash (meta only).
    put_file(base / "identities" / "notes.txt", "x");
    fs::create_directories(base / "identities" / std::string(64, 'b'));
    put_file(base / "identities" / std::string(64, 'c') / "meta.json", "{}");
    fs::create_directory_symlink(older.folder(base), base / "identities" / std::string(64, 'd'));

    const auto list = list_identities(base);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(names(list), (std::vector<std::string>{"newer", "", "older"}));
    EXPECT_EQ(list[0].node_id, newer.id);
    EXPECT_EQ(list[0].node_id_hex, newer.hex());
    EXPECT_EQ(list[0].created_at, 2u);
    EXPECT_EQ(list[0].last_used_at, 300u);
    EXPECT_EQ(list[1].node_id, middle.id);
    EXPECT_EQ(list[2].node_id, older.id);
}

TEST(ListingTest, AMetaJsonThatIsNoIdentityMetaGivesTheFallbackNameAndZeroTimes) {
    for (const std::string& meta : {std::string(R"({"display_name":"x","created_at":1})"),
                                    std::string(R"({"display_name":"x","created_at":1,"created_at":1,"last_used_at":2})"),
                                    std::string("not json"), std::string("{\"display_name\":\"\xff\",\"created_at\":1,\"last_used_at\":2}")}) {
        TempFolder temp;
        const auto made = make_identity(temp.path(), "x", 1, 2);
        put_file(made.folder(temp.path()) / "meta.json", meta);
        const auto list = list_identities(temp.path());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].display_name, made.hex().substr(0, 12)) << meta;
        EXPECT_EQ(list[0].created_at, 0u);
        EXPECT_EQ(list[0].last_used_at, 0u);
    }
    TempFolder temp;
    const auto made = make_identity(temp.path(), "x", 1, 2);
    fs::remove(made.folder(temp.path()) / "meta.json");
    EXPECT_EQ(list_identities(temp.path()).at(0).display_name, made.hex().substr(0, 12));
}

TEST(ListingTest, EqualTimesKeepTheOrderOfTheFolderListing) {
    TempFolder temp;
    const fs::path base = temp.path();
    for (int i = 0; i < 8; ++i) make_identity(base, "same " + std::to_string(i), 0, 50);
    make_identity(base, "first", 0, 60);
    std::vector<std::string> enumerated;
    for (const auto& e : fs::directory_iterator(base / "identities")) {
        const auto meta = types::read_identity_meta(file_text(e.path() / "meta.json"));
        if (meta.last_used_at == 50) enumerated.push_back(meta.display_name);
    }
    auto expected = enumerated;
    expected.insert(expected.begin(), "first");
    EXPECT_EQ(names(list_identities(base)), expected);
}

class DamagedListingTest : public IdentityTest {};

TEST_F(DamagedListingTest, AFolderWithADamagedKeyFileIsLeftOutAndTheRestListed) {
    // Bytes no log line may repeat, as text or as hex digits.
    const auto secretish = [](std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>("Q7x!"[i % 4]);
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> damage;
        bool reported;  // set aside as damaged (a folder without a key file is no identity yet)
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"an empty key file", [&](const fs::path& d) { put_file(d / "identity.key", ""); }, true,
         "invalid key in broken"},
        {"a key file of 31 bytes", [&](const fs::path& d) { put_file(d / "identity.key", secretish(31)); }, true,
         "invalid key in broken"},
        {"a key file of 33 bytes", [&](const fs::path& d) { put_file(d / "identity.key", secretish(33)); }, true,
         "invalid key in broken"},
        {"a folder in place of the key file", [&](const fs::path& d) { fs::create_directories(d / "identity.key"); },
         true, "cannot read "},
        {"no key file", [&](const fs::path& d) { put_file(d / "meta.json", R"({"display_name":"b"})"); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_log();
        const fs::path data = temp.path() / c.what;
        const auto older = make_identity(data, "older", 1, 100);
        const auto newer = make_identity(data, "newer", 2, 300);
        c.damage(data / "identities" / "broken");

        const auto list = list_identities(data);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].node_id, newer.id);
        EXPECT_EQ(list[1].node_id, older.id);

        const auto scan = scan_identities(data);
        EXPECT_EQ(scan.identities, list);
        if (c.reported) {
            ASSERT_EQ(scan.damaged.size(), 1u);
            EXPECT_EQ(scan.damaged[0].name, "broken");
            EXPECT_EQ(scan.damaged[0].reason.rfind(c.reason, 0), 0u) << scan.damaged[0].reason;
            EXPECT_FALSE(logged("Identity folder left out of the listing folder=broken").empty());
        } else {
            EXPECT_TRUE(scan.damaged.empty());
            EXPECT_TRUE(logged("left out").empty());
        }
        for (const auto& line : sink->last_formatted()) {
            EXPECT_EQ(line.find("Q7x!"), std::string::npos) << line;
            EXPECT_EQ(line.find("513778"), std::string::npos) << line;
        }
    }
}

TEST(ListingTest, AFolderNamedByAnIdIsListedUnderThatIdAnyOtherByItsKey) {
    // The node's opening gives an older folder a new network key and keeps
    // the folder's name: the listing keeps the name the folder is opened by.
    TempFolder temp;
    const fs::path base = temp.path();
    const auto rotated = make_identity(base, "rotated", 0, 2);
    crypto::Seed other{};
    other.fill(7);
    put_file(rotated.folder(base) / "identity.key", std::string(other.begin(), other.end()));
    const fs::path odd = base / "identities" / "hand-made";
    put_file(odd / "identity.key", std::string(other.begin(), other.end()));

    const auto list = list_identities(base);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].node_id, rotated.id);
    EXPECT_EQ(list[1].node_id, crypto::public_key_from_seed(other));
    EXPECT_EQ(list[1].display_name, list[1].node_id_hex.substr(0, 12));
}

TEST(ActiveIdentityTest, ReadsWhatItWroteAndTheFormsAPersonMightLeave) {
    TempFolder temp;
    const fs::path base = temp.path();
    EXPECT_EQ(read_active_identity(base), std::nullopt);
    types::NodeId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    write_active_identity(base, id);
    EXPECT_EQ(file_text(base / "active_identity"), types::id_to_hex(id));  // no line end
    struct stat st {};
    ASSERT_EQ(::stat((base / "active_identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_active_identity(base), id);

    std::string upper = types::id_to_hex(id);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::optional<types::NodeId> id;
        std::string error;
    };
    for (const Case& c : {Case{"  " + upper + "\n", id, ""}, Case{"", std::nullopt, ""},
                          Case{" \r\n\t", std::nullopt, ""}, Case{types::id_to_hex(id) + "00", std::nullopt,
                                                                    "invalid active_identity file"},
                          Case{"0x" + types::id_to_hex(id).substr(2), std::nullopt, "Invalid character 'x' at position 1"},
                          Case{upper + "0", std::nullopt, "Odd number of digits"},
                          Case{types::id_to_hex(id).substr(0, 30) + " " + types::id_to_hex(id).substr(31),
                               std::nullopt, "Invalid character ' ' at position 30"}}) {
        put_file(base / "active_identity", c.text);
        std::optional<types::NodeId> got;
        EXPECT_EQ(error_text([&] { got = read_active_identity(base); }), c.error) << c.text;
        EXPECT_EQ(got, c.id) << c.text;
    }
}

TEST(UpdateLastUsedTest, RewritesTheWholeFileWithOnlyItsThreeKeys) {
    TempFolder temp;
    const fs::path folder = temp.path();
    update_last_used(folder, 9);  // no meta.json: nothing to do
    EXPECT_FALSE(fs::exists(folder / "meta.json"));

    put_file(folder / "meta.json", R"({"last_used_at":1,"extra":true,"created_at":5,"display_name":"Zoë"})");
    update_last_used(folder, 9);
    EXPECT_EQ(file_text(folder / "meta.json"),
              "{\n  \"display_name\": \"Zo\xc3\xab\",\n  \"created_at\": 5,\n  \"last_used_at\": 9\n}");

    const std::string bad = R"({"display_name":"x","last_used_at":1})";
    put_file(folder / "meta.json", bad);
    const std::string error = error_text([&] { update_last_used(folder, 10); });
    EXPECT_EQ(error.rfind("missing field `created_at`", 0), 0u) << error;
    EXPECT_EQ(file_text(folder / "meta.json"), bad);
}

}  // namespace
}  // namespace nimbrel::identity::test
