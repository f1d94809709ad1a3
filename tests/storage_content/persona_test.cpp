// Posting personas: the first seed and creation time stay on re-upsert, seeds
// are sealed on disk (a legacy plain seed is read, then sealed on the next
// write), malformed rows fail a lookup but not the list, and the default
// persona setting reads only as a well-formed id.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::PostingIdentity;

namespace {

// Byte i is n * 13 + i * 5 + 1, cut to eight bits, so n = 1 gives 14, 19, 24 and so on. The same n
// gives the same seed again, which lets a test rebuild the seed it expects instead of keeping a
// copy.
std::array<std::uint8_t, 32> seed_of(int n) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(n * 13 + i * 5 + 1);
    return s;
}

// The id and the seed both come from n, so comparing whole records also checks the seed. Two
// personas built from one n differ only in time and name.
PostingIdentity persona(int n, std::uint64_t created_at, const std::string& name = "persona") {
    return {node(n), seed_of(n), name, created_at};
}

// A path that does not open gives an empty string, so the scan may include a write-ahead log that
// has no file behind it.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Looks for the 32 raw bytes at any offset, so the check does not depend on how SQLite lays out
// the row.
bool holds(const std::string& haystack, const std::array<std::uint8_t, 32>& seed) {
    return haystack.find(std::string(seed.begin(), seed.end())) != std::string::npos;
}

// A plain seed is 32 bytes and a sealed one is longer, so the length tells them apart without
// opening the seed. A missing row gives -1, which fails both kinds of check made on it.
std::int64_t stored_seed_length(Storage& s, int n) {
    auto st = s.db().prepare("SELECT length(secret_seed) FROM posting_identities WHERE node_id = ?1");
    st.bind(1, node(n));
    return st.step() ? st.int64(0) : -1;
}

// Goes around upsert_posting_identity, which would seal the seed, and takes spans so that ids and
// seeds of a wrong length can be stored too. The name is fixed, so a persona expected back from
// here must be called "raw".
void insert_raw(Storage& s, std::span<const std::uint8_t> id, std::span<const std::uint8_t> seed,
                std::uint64_t created_at) {
    s.db()
        .prepare("INSERT INTO posting_identities (node_id, secret_seed, display_name, created_at) "
                 "VALUES (?1, ?2, 'raw', ?3)")
        .bind_all(id, seed, created_at)
        .exec();
}

}  // namespace

TEST(Personas, UpsertKeepsTheFirstSeedAndTimeAndTakesTheNewName) {
    TempDb t;
    auto s = t.open();
    s->upsert_posting_identity(persona(1, 100, "first"));
    auto again = persona(1, 999, "second");
    // Now seed, time and name all differ from the stored row, so the next check can tell which of
    // them the second write changed.
    again.secret_seed = seed_of(77);
    s->upsert_posting_identity(again);

    // persona(1, 100, ...) carries seed_of(1), so this one comparison shows that seed 77 and time
    // 999 were both dropped while the name was taken.
    EXPECT_EQ(s->get_posting_identity(node(1)), persona(1, 100, "second"));
    EXPECT_EQ(s->count_posting_identities(), 1u);
    EXPECT_FALSE(s->get_posting_identity(node(2)));
}

TEST(Personas, ListIsOldestFirstAndDeleteLeavesTheDefault) {
    TempDb t;
    auto s = t.open();
    // The times 100, 50 and 200 make the expected order 2, 1, 3, which differs from the order of
    // insertion.
    s->upsert_posting_identity(persona(1, 100));
    s->upsert_posting_identity(persona(2, 50));
    s->upsert_posting_identity(persona(3, 200));
    s->set_default_posting_id(node(2));

    auto list = s->list_posting_identities();
    EXPECT_EQ(list, (std::vector{persona(2, 50), persona(1, 100), persona(3, 200)}));
    EXPECT_EQ(s->count_posting_identities(), 3u);

    s->delete_posting_identity(node(2));
    s->delete_posting_identity(node(9));  // absent: no error
    EXPECT_EQ(s->list_posting_identities(), (std::vector{persona(1, 100), persona(3, 200)}));
    // The default is not tied to the row: after the delete it still names persona 2, so a caller
    // can get an id that has no persona behind it.
    EXPECT_EQ(s->get_default_posting_id(), node(2));
}

TEST(Personas, SeedsAreSealedOnDiskAndOnlyTheUsersKeyOpensThem) {
    TempDb t;
    {
        auto s = t.open();
        s->upsert_posting_identity(persona(1, 1));
        s->upsert_posting_identity(persona(2, 2));
        // Moves the rows from the write-ahead log into the main file and cuts the log to nothing.
        // Without it the main file might not hold the seeds yet, and searching it would prove
        // little.
        s->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_GT(stored_seed_length(*s, 1), 32);
    }
    for (const auto& file : {t.path(), std::filesystem::path(t.path().string() + "-wal")}) {
        auto bytes = file_bytes(file);
        EXPECT_FALSE(holds(bytes, seed_of(1)));
        EXPECT_FALSE(holds(bytes, seed_of(2)));
    }
    // A fresh open with the same key reads the seed back from disk, which shows that the bytes
    // missing from the files were sealed and not lost.
    EXPECT_EQ(t.open()->get_posting_identity(node(1)), persona(1, 1));

    // Under another user's key the database refuses to open; a connection that
    // runs no open checks finds that a lookup fails and the list skips them.
    nimbrel::storage::testing::TempDir other;
    auto opts = t.options();
    // Only the folder of the key changes; path and remaining options are those of the owner, so
    // the failures below come from the key.
    opts.data_protection = nimbrel::crypto::DataProtection::in_folder(other.path());
    EXPECT_THROW(Storage::open(t.path(), opts), nimbrel::Error);
    auto stranger = Storage::open_secondary(t.path(), opts);
    try {
        stranger->get_posting_identity(node(1));
        ADD_FAILURE();
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid posting identity seed");
    }
    EXPECT_TRUE(stranger->list_posting_identities().empty());
    // The count takes in rows whose seeds do not open, so it can be larger than the list: here 2
    // against 0.
    EXPECT_EQ(stranger->count_posting_identities(), 2u);
}

TEST(Personas, PlainSeedOfAnOlderDatabaseIsReadAndSealedOnTheNextWrite) {
    TempDb t;
    auto s = t.open();
    auto legacy = persona(3, 30, "raw");
    insert_raw(*s, node(3), seed_of(3), 30);
    // Confirms the row really starts out plain; otherwise the growth checked after the rename
    // would mean nothing.
    EXPECT_EQ(stored_seed_length(*s, 3), 32);
    EXPECT_EQ(s->get_posting_identity(node(3)), legacy);
    EXPECT_EQ(s->list_posting_identities(), std::vector{legacy});

    // Renaming writes the row: the same seed, now sealed, and the first time stays.
    auto renamed = persona(3, 999, "renamed");
    // A different seed is offered on purpose. The final lookup expects seed_of(3), so the write
    // must seal the stored seed and not this one.
    renamed.secret_seed = seed_of(50);
    s->upsert_posting_identity(renamed);
    EXPECT_GT(stored_seed_length(*s, 3), 32);
    EXPECT_EQ(s->get_posting_identity(node(3)), persona(3, 30, "renamed"));
}

TEST(Personas, MalformedRowsFailALookupAndAreLeftOutOfTheList) {
    TempDb t;
    auto s = t.open();
    s->upsert_posting_identity(persona(1, 10));
    // One byte short of a plain seed, so it cannot be taken for a legacy one.
    std::vector<std::uint8_t> short_seed(31, 4);
    insert_raw(*s, node(2), short_seed, 20);
    std::vector<std::uint8_t> short_id(31, 5);
    insert_raw(*s, short_id, seed_of(5), 5);
    // Bytes that carry the sealed layout but were altered.
    auto sealed = t.protection()->seal(seed_of(6), kPostingSeedPurpose);
    // One flipped bit keeps the length of a properly sealed seed, so the row has to be refused for
    // its content and not for its size.
    sealed.back() ^= 1;
    insert_raw(*s, node(6), sealed, 30);

    // The row with the 31-byte id is not looked up, since no node id can match it; only the list
    // and the count meet it.
    for (int n : {2, 6}) {
        try {
            s->get_posting_identity(node(n));
            ADD_FAILURE() << n;
        } catch (const nimbrel::Error& e) {
            EXPECT_STREQ(e.what(), "invalid posting identity seed") << n;
        }
    }
    EXPECT_EQ(s->list_posting_identities(), std::vector{persona(1, 10)});
    EXPECT_EQ(s->count_posting_identities(), 4u);
}

TEST(Personas, DefaultSettingReadsOnlyAsAWellFormedId) {
    const std::string hex = nimbrel::types::id_to_hex(node(0xab));
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::optional<std::string> stored;
        bool reads;
    };
    // Upper case reads as well as lower case. The refused texts have 63, 66 and 62 digits, then 64
    // characters with one that is not a hex digit, and last an empty text.
    const Case cases[] = {
        {std::nullopt, false},     {hex, true},          {upper, true},
        {hex.substr(1), false},    {hex + "ab", false},  {hex.substr(2), false},
        {"g" + hex.substr(1), false}, {"", false},
    };
    for (const auto& c : cases) {
        TempDb t;
        auto s = t.open();
        // Written as a plain setting because set_default_posting_id takes an id and could not
        // store the malformed texts.
        if (c.stored) s->set_setting(kDefaultPostingIdSetting, *c.stored);
        auto got = s->get_default_posting_id();
        if (c.reads) {
            EXPECT_EQ(got, node(0xab)) << *c.stored;
        } else {
            EXPECT_FALSE(got) << c.stored.value_or("<absent>");
        }
    }

    // Written as 64 lowercase digits, for an id that need not be a persona.
    TempDb t;
    auto s = t.open();
    // The upper-case form is stored first, so finding lower case afterwards shows that the setter
    // replaced the text.
    s->set_setting(kDefaultPostingIdSetting, upper);
    s->set_default_posting_id(node(0xab));
    // The key is spelled out here instead of using the constant, so renaming the stored setting,
    // which would orphan existing values, fails the test.
    EXPECT_EQ(s->get_setting("active_default_posting_id"), hex);
    EXPECT_EQ(s->count_posting_identities(), 0u);
}
