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
#include <optional>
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

// Runs `act` on a fresh fixture, made ready by `setup`, with the watch armed
// from just before `act` until the fixture has gone: its run time ends every
// call it had, so the check sees every copy a call made, on whichever thread
// and however late it let go of it. Returns the hits (and their stacks).
struct Watched {
    std::size_t hits = 0;
    std::string where;
};

template <class Setup, class Act>
Watched watched(std::string_view needle, Setup setup, Act act) {
    std::optional<FreedScan> scan;
    {
        CommandFixture f;
        setup(f);
        scan.emplace(needle);
        act(f);
    }
    return {scan->hits(), scan->where()};
}

void no_setup(CommandFixture&) {}

struct Row {
    Variant variant;
    bool ok;
    std::string answer_start;  // of the error text, or of the answer
};

void check(const Answer& answer, const Row& row) {
    EXPECT_EQ(answer.ok, row.ok) << answer.error_text();
    const std::string text = answer.ok ? answer.value.get<std::string>() : answer.error_text();
    EXPECT_EQ(text.rfind(row.answer_start, 0), 0u) << text;
}

TEST(SecretCommands, AnImportedKeysTextGoesWipedWhateverTheAnswer) {
    const KeyText key = fresh_key_text();
    const Row rows[] = {
        {{"the key", 64, 0}, true, ""},
        {{"the key a second time", 64, 0}, false, "Identity "},
        {{"62 digits", 62, 0}, false, "key must be exactly 32 bytes (64 hex chars)"},
        {{"a bad last digit", 64, 'z'}, false, "Invalid character 'z' at position 63"},
    };
    const auto import = [&](CommandFixture& f, const Variant& v) {
        Json args = secret_args();
        args["keyHex"] = variant_of(key, v);
        args["name"] = "Imported";
        return f.call("import_identity_key", std::move(args));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant.what);
        const bool twice = std::string_view(row.variant.what) == "the key a second time";
        const auto result = watched(
            needle_of(key),
            [&](CommandFixture& f) {
                if (twice) {
                    EXPECT_TRUE(import(f, rows[0].variant).ok);
                }
            },
            [&](CommandFixture& f) { check(import(f, row.variant), row); });
        EXPECT_EQ(result.hits, 0u) << result.where;
    }
}

TEST(SecretCommands, AnExportedKeysTextGoesWipedOnceTheCallerLetsTheAnswerGo) {
    // The needle is known only once the fixture runs: armed inside it, as
    // watched() does, and checked once the fixture has gone.
    KeyText key{};
    std::optional<FreedScan> scan;
    {
        CommandFixture f;
        key = key_text_of(f.node()->data_dir);
        scan.emplace(needle_of(key));
        const Answer answer = f.call("export_identity");
        ASSERT_TRUE(answer.ok) << answer.error_text();
        EXPECT_TRUE(answer.value.is_string() &&
                    answer.value.get_ref<const std::string&>() == std::string_view(key.data(), key.size()))
            << "the answer is not the node's key";
    }
    EXPECT_EQ(scan->hits(), 0u) << scan->where();
}

TEST(SecretCommands, AMergedKeysTextGoesWipedWhateverTheAnswer) {
    CommandFixture source;
    data::make_posts(source, 1);
    const fs::path archive = data::export_archive(source, "posts_with_identity", source.dir() / "out");
    const KeyText key = key_text_of(source.node()->data_dir);
    const Row rows[] = {
        {{"62 digits", 62, 0}, false, "key must be 32 bytes (64 hex chars)"},
        {{"63 digits", 63, 0}, false, "Odd number of digits"},
        {{"a bad last digit", 64, 'z'}, false, "Invalid character 'z' at position 63"},
        {{"the key", 64, 0}, true, "Merged 2 posts from "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variant.what);
        const auto result = watched(needle_of(key), no_setup, [&](CommandFixture& f) {
            Json args = secret_args();
            args["zipPath"] = archive.string();
            args["keyHex"] = variant_of(key, row.variant);
            check(f.call("import_merge_with_key", std::move(args)), row);
        });
        EXPECT_EQ(result.hits, 0u) << result.where;
    }
}

TEST(SecretCommands, TheListingLeavesNoCopyOfAKeyFilesBytes) {
    // Both listing commands read every identity's key file for its id.
    for (const char* command : {"list_identities", "get_active_identity"}) {
        SCOPED_TRACE(command);
        std::array<char, 32> raw{};
        std::optional<FreedScan> scan;
        {
            CommandFixture f;
            f.ok("create_identity", {{"name", "Other"}});
            std::ifstream(f.node()->data_dir / "identity.key", std::ios::binary).read(raw.data(), raw.size());
            scan.emplace(std::string_view(raw.data(), raw.size()));
            const Answer answer = f.call(command);
            EXPECT_TRUE(answer.ok) << answer.error_text();
        }
        EXPECT_EQ(scan->hits(), 0u) << scan->where();
        raw.fill(0);
    }
}

}  // namespace
}  // namespace nimbrel::desktop::testing::secrets
