// The network key file: 32 raw bytes, owner-only, written whole or not at
// all, and a file of any other length refused and left alone.
#include "nimbrel/node/key_file.hpp"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::node {
namespace {

namespace fs = std::filesystem;

// Runs load_or_create_key and replace_key on real files and checks the outcome from outside,
// through the file's bytes, its permission bits and the number of entries in its folder. KeyDir
// owns a randomly named temporary folder for one test, or one pass of a loop, so each starts
// without a key. The last test checks make_private_folder by the same means.
class KeyDir {
public:
    KeyDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("nimbrel-key-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    ~KeyDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The mask drops the file type bits that stat returns in the same field, so callers compare with
// plain values such as 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(KeyFileTest, AMissingKeyIsMadeOnceAndReadBackTheSame) {
    KeyDir dir;
    const fs::path key = dir.path() / kKeyFileName;
    const LoadedKey first = load_or_create_key(key);
    EXPECT_TRUE(first.generated);
    EXPECT_EQ(contents(key), std::string(first.seed.begin(), first.seed.end()));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left beside it

    const LoadedKey again = load_or_create_key(key);
    EXPECT_FALSE(again.generated);
    EXPECT_EQ(again.seed, first.seed);
}

TEST(KeyFileTest, AFileOfAnyOtherLengthIsRefusedAndLeftAsItIs) {
    // Length 0 matters most: an empty file counts as a bad key, not as a missing one, so no new
    // key is written over it.
    for (std::size_t length : {0u, 31u, 33u, 64u}) {
        KeyDir dir;
        const fs::path key = dir.path() / kKeyFileName;
        const std::string written(length, '\x5a');
        std::ofstream(key, std::ios::binary) << written;
        try {
            load_or_create_key(key);
            ADD_FAILURE() << length << " bytes were taken as a key";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid key file");
        }
        EXPECT_EQ(contents(key), written) << length;
    }
}

TEST(KeyFileTest, AReplacedKeyIsNewAndStillOwnerOnly) {
    KeyDir dir;
    const fs::path key = dir.path() / kKeyFileName;
    const LoadedKey first = load_or_create_key(key);
    const crypto::Seed second = replace_key(key);
    EXPECT_NE(second, first.seed);
    // Loading again proves that the new seed reached the disk and was not just returned.
    EXPECT_EQ(load_or_create_key(key).seed, second);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(KeyFileTest, AWriteThatCannotHappenLeavesNoFile) {
    KeyDir dir;
    // The parent folder is left out on purpose: load_or_create_key does not create it, so the
    // write has nowhere to go.
    const fs::path key = dir.path() / "missing-folder" / kKeyFileName;
    EXPECT_THROW(load_or_create_key(key), Error);
    EXPECT_FALSE(fs::exists(key));
}

TEST(PrivateFolderTest, TheFolderIsOwnerOnlyEvenWhenItExisted) {
    KeyDir dir;
    const fs::path nested = dir.path() / "a" / "identity";
    util::make_private_folder(nested);
    EXPECT_EQ(mode_of(nested), 0700u);
    ::chmod(nested.c_str(), 0755);
    // The folder now stands at 0755, so this call has to tighten an existing mode.
    util::make_private_folder(nested);
    EXPECT_EQ(mode_of(nested), 0700u);
}

}  // namespace
}  // namespace nimbrel::node
