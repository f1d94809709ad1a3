// Group keys, seeds of every epoch (sealed at rest), member keys and the
// members of every group.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nimbrel/crypto/signature.hpp"
#include "ids.hpp"
#include "temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::group;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;

namespace {

// A fixed pattern that differs by n and from byte to byte: seed 1 starts 34, 41, 48 and seed 2
// starts 65, 72, 79. Such a run is unlikely to occur in a file by chance, which the search for
// seeds on disk relies on.
GroupSeed seed_of(int n) {
    GroupSeed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + 3);
    return s;
}

// The public key comes from seed_of(n), so a test that passes the same seed to create_group_key
// stores a matching pair. The admin is node(1) unless the test changes it.
nimbrel::types::GroupKeyRecord record(int n, const std::string& circle) {
    nimbrel::types::GroupKeyRecord r;
    r.group_id = group(n);
    r.circle_name = circle;
    r.epoch = 1;
    r.group_public_key = nimbrel::crypto::public_key_from_seed(seed_of(n));
    r.admin = node(1);
    r.created_at = 1000;
    r.canonical_root_post_id = post(n);
    return r;
}

// Reads in binary mode so that no byte is translated. A file that does not exist reads as an empty
// string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool contains(const std::string& haystack, const GroupSeed& seed) {
    return haystack.find(std::string(seed.begin(), seed.end())) != std::string::npos;
}

}  // namespace

TEST(GroupKeys, CreateRotateAndLookUpByCircleAndRoot) {
    TempDb t;
    auto s = t.open();
    // The seed goes to two places: create_group_key puts the current one in the group's own row,
    // and store_group_seed keeps one per epoch in group_seeds.
    s->create_group_key(record(1, "c"), seed_of(1));
    s->store_group_seed(group(1), 1, seed_of(1));

    auto rotated_pk = nimbrel::crypto::public_key_from_seed(seed_of(2));
    // One transaction covers both writes, so the group can never be left at epoch 2 without the
    // seed of that epoch.
    s->transaction([&] {
        s->update_group_epoch(group(1), 2, rotated_pk, seed_of(2));
        s->store_group_seed(group(1), 2, seed_of(2));
    });

    // Rotation replaces the epoch and the public key; circle, admin, creation time and root post
    // must come through unchanged.
    auto got = s->get_group_key(group(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->epoch, 2u);
    EXPECT_EQ(got->group_public_key, rotated_pk);
    EXPECT_EQ(got->circle_name, "c");
    EXPECT_EQ(got->admin, node(1));
    EXPECT_EQ(got->created_at, 1000u);
    EXPECT_EQ(got->canonical_root_post_id, post(1));
    // The admin stands second in the list, so the lookup has to consider each id, not just the
    // first. The circle name is matched with its case.
    const std::vector own{node(7), node(1)};
    EXPECT_EQ(s->get_group_key_by_circle("c", own)->group_id, group(1));
    EXPECT_FALSE(s->get_group_key_by_circle("C", own));
    EXPECT_EQ(s->get_group_by_canonical_root(post(1))->group_id, group(1));

    // Each epoch's entry carries the public key of its own seed.
    auto map = s->get_all_group_seeds_map();
    // Keyed by group and epoch, with the seed first and its public key second. Rotation must leave
    // the entry of epoch 1 in place.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at({group(1), 1}).second, nimbrel::crypto::public_key_from_seed(seed_of(1)));
    EXPECT_EQ(map.at({group(1), 2}).first, seed_of(2));
    // The joined list carries the group's current key for every epoch.
    auto all = s->get_all_group_seeds();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& e : all) EXPECT_EQ(e.public_key, rotated_pk);

    EXPECT_EQ(s->get_group_seed(group(1), 1), seed_of(1));
    EXPECT_FALSE(s->get_group_seed(group(1), 3));

    // Recreating without a seed clears the stored one.
    s->create_group_key(record(1, "c"), std::nullopt);
    // A second, read-only connection looks at the column as stored, without the storage layer's
    // decoding.
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    EXPECT_TRUE(raw.execAndGet("SELECT group_seed FROM group_keys").isNull());
}

TEST(GroupKeys, SeedsAreSealedOnDiskAndReadBack) {
    TempDb t;
    {
        auto s = t.open();
        s->create_group_key(record(1, "c"), seed_of(1));
        s->store_group_seed(group(1), 1, seed_of(1));
        s->store_group_seed(group(1), 2, seed_of(2));
        // Moves what is in the write-ahead log into the main file while the connection is still
        // open, so the search below looks at a database file that holds the rows.
        s->db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto db_file = file_bytes(t.path());
    // SQLite normally removes the log when the last connection closes, and it then reads as empty.
    auto wal = file_bytes(t.path().string() + "-wal");
    for (int n : {1, 2}) {
        EXPECT_FALSE(contains(db_file, seed_of(n))) << n;
        EXPECT_FALSE(contains(wal, seed_of(n))) << n;
    }
    auto s = t.open();
    EXPECT_EQ(s->get_group_seed(group(1), 2), seed_of(2));

    // Another user's key cannot open them: the database refuses to open.
    nimbrel::storage::testing::TempDir other;
    auto opts = t.options();
    // Only the protection key changes; path and other options stay the same, so the refusal can
    // come from nothing else.
    opts.data_protection = nimbrel::crypto::DataProtection::in_folder(other.path());
    EXPECT_THROW(Storage::open(t.path(), opts), nimbrel::Error);
}

TEST(GroupKeys, PlainSeedOfAnOlderDatabaseIsReadAndSealedWhenRewritten) {
    TempDb t;
    auto s = t.open();
    auto plain = seed_of(4);
    // Bypasses store_group_seed, which would seal the seed, and so leaves its raw bytes in the
    // row.
    s->db().prepare("INSERT INTO group_seeds (group_id, epoch, group_seed) VALUES (?1, 1, ?2)")
        .bind_all(group(4), plain)
        .exec();
    EXPECT_EQ(s->get_group_seed(group(4), 1), plain);

    s->store_group_seed(group(4), 1, plain);
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    auto stored = raw.execAndGet("SELECT length(group_seed) FROM group_seeds").getInt();
    // A plain seed takes 32 bytes and a sealed one is longer, so the length alone shows that the
    // rewrite sealed it.
    EXPECT_GT(stored, 32);
    EXPECT_EQ(s->get_group_seed(group(4), 1), plain);
}

TEST(GroupKeys, MalformedRowsFailWithTheirMessages) {
    struct Case {
        const char* sql;
        const char* message;
    };
    // The first row damages two columns and expects the message about the post id, which fixes
    // that the root post is checked before the group id. A bad group id is reported in the words
    // used for node ids.
    const Case cases[] = {
        {"UPDATE group_keys SET canonical_root_post_id = zeroblob(31), group_id = x'01'", "invalid post id length: 31"},
        {"UPDATE group_keys SET group_id = x'0102'", "invalid node id length: 2"},
        {"UPDATE group_keys SET group_public_key = x'01'", "invalid group public key"},
        {"UPDATE group_keys SET admin = zeroblob(33)", "invalid node id length: 33"},
    };
    // Each case gets its own database, because the update damages the only group row for good.
    for (const auto& c : cases) {
        TempDb t;
        auto s = t.open();
        s->create_group_key(record(1, "c"), std::nullopt);
        s->db().exec(c.sql);
        try {
            // The damaged admin equals none of the ids passed, yet the call must throw: the row is
            // decoded before its admin is compared with the list.
            s->get_group_key_by_circle("c", std::vector{node(1)});
            ADD_FAILURE() << c.sql;
        } catch (const nimbrel::Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.sql;
        }
    }

    TempDb t;
    auto s = t.open();
    // Two bytes are too short for a seed. The single lookup and the map each report this with a
    // message of their own, so both are checked.
    s->db().prepare("INSERT INTO group_seeds VALUES (?1, 1, x'0102')").bind(1, group(1)).exec();
    try {
        s->get_group_seed(group(1), 1);
        FAIL();
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid group seed");
    }
    try {
        s->get_all_group_seeds_map();
        FAIL();
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid seed");
    }
}

TEST(GroupKeys, DeleteRemovesMemberKeysAndSeedsOfEveryEpoch) {
    TempDb t;
    auto s = t.open();
    s->create_group_key(record(1, "c"), seed_of(1));
    // The wrapped key is 60 bytes that each hold the epoch, so reading the key of the wrong epoch
    // would show in the comparison below.
    for (std::uint64_t epoch : {1u, 2u}) {
        s->store_group_seed(group(1), epoch, seed_of(static_cast<int>(epoch)));
        nimbrel::types::GroupMemberKey k;
        k.member = node(2);
        k.epoch = epoch;
        k.wrapped_group_key = std::vector<std::uint8_t>(60, static_cast<std::uint8_t>(epoch));
        s->store_group_member_key(group(1), k);
    }
    EXPECT_EQ(s->get_group_member_keys(group(1), 2).size(), 1u);
    EXPECT_EQ(s->get_my_group_member_key(group(1), 1, node(2))->wrapped_group_key,
              std::vector<std::uint8_t>(60, 1));
    EXPECT_FALSE(s->get_my_group_member_key(group(1), 1, node(3)));

    // Seeds and member keys are stored per epoch, so the delete has to reach past the current one:
    // the seeds of both epochs must be gone.
    s->delete_group_key(group(1));
    EXPECT_FALSE(s->get_group_key(group(1)));
    EXPECT_FALSE(s->get_group_seed(group(1), 1));
    EXPECT_FALSE(s->get_group_seed(group(1), 2));
    EXPECT_TRUE(s->get_group_member_keys(group(1), 1).empty());
}

TEST(GroupKeys, AllGroupMembersMapsEachGroupToItsCircle) {
    TempDb t;
    auto s = t.open();
    // Groups 1 and 2 share circle "c" and must each get its full member set. Group 3's circle has
    // no members but still needs an entry, while a circle without a group adds none, which makes
    // three.
    s->create_group_key(record(1, "c"), std::nullopt);
    s->create_group_key(record(2, "c"), std::nullopt);
    s->create_group_key(record(3, "empty"), std::nullopt);
    s->add_circle_member("c", node(10));
    s->add_circle_member("c", node(11));
    s->add_circle_member("no group", node(12));
    auto map = s->get_all_group_members();
    ASSERT_EQ(map.size(), 3u);
    std::set<nimbrel::types::NodeId> expected{node(10), node(11)};
    EXPECT_EQ(map.at(group(1)), expected);
    EXPECT_EQ(map.at(group(2)), expected);
    EXPECT_TRUE(map.at(group(3)).empty());
}

// A foreign group's key may carry any circle name: one of our own circles is
// found only among keys whose admin is one of our ids, whichever came first.
TEST(GroupKeys, OwnCircleLookupSkipsForeignKeysOfTheSameName) {
    TempDb t;
    auto s = t.open();
    auto foreign = record(2, "friends");
    foreign.admin = node(9);
    foreign.created_at = 500;  // older than ours, so met first
    s->create_group_key(foreign, std::nullopt);
    // Only the foreign key exists at this point. The name matches, but its admin, node 9, is not
    // among our ids, so nothing is found.
    EXPECT_FALSE(s->get_group_key_by_circle("friends", std::vector{node(1), node(3)}));
    s->create_group_key(record(1, "friends"), std::nullopt);
    // Two keys now carry the name, and the older foreign one must be passed over instead of ending
    // the search. With no ids of our own, as below, no key can qualify.
    EXPECT_EQ(s->get_group_key_by_circle("friends", std::vector{node(3), node(1)})->group_id, group(1));
    EXPECT_FALSE(s->get_group_key_by_circle("friends", {}));
}
