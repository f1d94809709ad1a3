// The three commands that carry a key, on real nodes through the command
// fixture, watched for copies of the key's text freed unwiped: the key
// imported (taken, refused as a second copy, of the wrong length, not hex),
// the key exported (the answer too, once the caller lets it go), and the
// merge with an archive's key (merged, of the wrong length, of an odd
// number of digits, not hex); and the key file's own bytes, read by every
// listing of the identities.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_fixture.hpp"
#include "freed_scan.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::testing::secrets {
namespace {

namespace fs = std::filesystem;

using KeyText = std::array<char, 64>;

void wipe_string(std::string& text) { crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }

// The key of a node's folder as hexadecimal, kept off the heap (the bytes
// read on the way are wiped).
KeyText key_text_of(const fs::path& folder) {
    std::ifstream in(folder / "identity.key", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.size(), 32u);
    bytes.resize(32);
    std::string hex = util::hex_encode(bytes);
    KeyText out{};
    std::copy(hex.begin(), hex.end(), out.begin());
    crypto::wipe(bytes);
    wipe_string(hex);
    return out;
}

// A fresh key as hexadecimal.
KeyText fresh_key_text() {
    crypto::require_sodium();
    crypto::Seed seed{};
    randombytes_buf(seed.data(), seed.size());
    std::string hex = util::hex_encode(seed);
    KeyText out{};
    std::copy(hex.begin(), hex.end(), out.begin());
    crypto::wipe(seed);
    wipe_string(hex);
    return out;
}

// The key's first 40 digits: what every variant of the text below holds.
std::string_view needle_of(const KeyText& key) { return {key.data(), 40}; }

// The text a row passes: the key whole, cut, or with a digit replaced.
struct Variant {
    const char* what;
    std::size_t length;
    char last;  // put in place of the last digit kept, or 0
};

std::string variant_of(const KeyText& key, const Variant& v) {
    std::string text(key.data(), v.length);
    if (v.last) text.back() = v.last;
    return text;
}

TEST(SecretCommands, AnImportedKeysTextGoesWipedWhateverTheAnswer) {
    CommandFixture f;
    const KeyText key = fresh_key_text();
    struct Row {
        Variant variant;
        bool ok;
        std::string error_start;
    };
    const Row rows[] = {
        {{"the key", 64, 0}, true, ""},
        {{"the key a second time", 64, 0}, false, "Identity "},
        {{"62 digits", 62, 0}, false, "key must be exactly 32 bytes (64 hex chars)"},
        {{"a bad last digit", 64, 'z'}, false, "Invalid character 'z' at position 63"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant.what);
        FreedScan scan(needle_of(key));
        {
            Json args = secret_args();
            args["keyHex"] = variant_of(key, row.variant);
            args["name"] = "Imported";
            const Answer answer = f.call("import_identity_key", std::move(args));
            EXPECT_EQ(answer.ok, row.ok) << answer.error_text();
            if (!row.ok) {
                EXPECT_EQ(answer.error_text().rfind(row.error_start, 0), 0u) << answer.error_text();
            }
        }
        EXPECT_EQ(scan.hits(), 0u) << scan.where();
    }
}

TEST(SecretCommands, AnExportedKeysTextGoesWipedOnceTheCallerLetsTheAnswerGo) {
    CommandFixture f;
    const KeyText key = key_text_of(f.node()->data_dir);
    FreedScan scan(needle_of(key));
    {
        const Answer answer = f.call("export_identity");
        ASSERT_TRUE(answer.ok) << answer.error_text();
        EXPECT_TRUE(answer.value.is_string() &&
                    answer.value.get_ref<const std::string&>() == std::string_view(key.data(), key.size()))
            << "the answer is not the node's key";
        EXPECT_EQ(scan.hits(), 0u) << scan.where();
    }
    EXPECT_EQ(scan.hits(), 0u) << scan.where();
}

TEST(SecretCommands, AMergedKeysTextGoesWipedWhateverTheAnswer) {
    CommandFixture source;
    data::make_posts(source, 1);
    const fs::path archive = data::export_archive(source, "posts_with_identity", source.dir() / "out");
    const KeyText key = key_text_of(source.node()->data_dir);

    CommandFixture f;
    struct Row {
        Variant variant;
        bool ok;
        std::string error_start;
    };
    const Row rows[] = {
        {{"62 digits", 62, 0}, false, "key must be 32 bytes (64 hex chars)"},
        {{"63 digits", 63, 0}, false, "Odd number of digits"},
        {{"a bad last digit", 64, 'z'}, false, "Invalid character 'z' at position 63"},
        {{"the key", 64, 0}, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant.what);
        FreedScan scan(needle_of(key));
        {
            Json args = secret_args();
            args["zipPath"] = archive.string();
            args["keyHex"] = variant_of(key, row.variant);
            const Answer answer = f.call("import_merge_with_key", std::move(args));
            EXPECT_EQ(answer.ok, row.ok) << answer.error_text();
            if (row.ok) {
                EXPECT_EQ(answer.value.get<std::string>().rfind("Merged 2 posts from ", 0), 0u) << answer.value;
            } else {
                EXPECT_EQ(answer.error_text().rfind(row.error_start, 0), 0u) << answer.error_text();
            }
        }
        EXPECT_EQ(scan.hits(), 0u) << scan.where();
    }
}

TEST(SecretCommands, TheListingLeavesNoCopyOfAKeyFilesBytes) {
    // Both listing commands read every identity's key file for its id.
    CommandFixture f;
    f.ok("create_identity", {{"name", "Other"}});
    std::array<char, 32> raw{};
    std::ifstream(f.node()->data_dir / "identity.key", std::ios::binary).read(raw.data(), raw.size());
    for (const char* command : {"list_identities", "get_active_identity"}) {
        SCOPED_TRACE(command);
        FreedScan scan(std::string_view(raw.data(), raw.size()));
        {
            const Answer answer = f.call(command);
            EXPECT_TRUE(answer.ok) << answer.error_text();
        }
        EXPECT_EQ(scan.hits(), 0u) << scan.where();
    }
    raw.fill(0);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::secrets
