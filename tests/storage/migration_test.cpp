// Upgrading databases written by earlier versions: column steps, the blobs
// rebuild, legacy holder tables, the version-2 data step, and an upgrade cut
// short by a failure that the next open finishes.
#include <gtest/gtest.h>

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nimbrel/storage/schema.hpp"
#include "temp_db.hpp"

using nimbrel::storage::set_migration_fault_hook;
using nimbrel::storage::testing::TempDb;

namespace {

// Opens its own connection and closes it on return, so the file is free again when Storage opens
// it. The file is created if it does not exist yet, and the text may hold several statements.
void raw_exec(const std::filesystem::path& path, const std::string& sql) {
    SQLite::Database raw(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(sql);
}

// Reads through a read-only connection, so a check cannot alter what it checks. The query must
// give at least one row: with none, execAndGet throws and the test fails instead of comparing a
// made-up value.
std::int64_t raw_int(const std::filesystem::path& path, const std::string& sql) {
    SQLite::Database raw(path.string(), SQLite::OPEN_READONLY);
    return raw.execAndGet(sql).getInt64();
}

std::vector<std::string> columns(const std::filesystem::path& path, const std::string& table) {
    SQLite::Database raw(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(raw, "SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
}

// peers as the earliest versions wrote it: no addresses, introducer, anchor flag, first_seen.
const char* kOldPeers =
    "CREATE TABLE peers (node_id BLOB PRIMARY KEY, last_seen INTEGER NOT NULL);"
    "INSERT INTO peers VALUES (x'01', 111), (x'02', 222);";

// Takes the fault hook out again when the test ends, also on a throw or a failed ASSERT. The hook
// set below captures a local by reference, so it must not stay installed for later tests.
struct HookReset {
    ~HookReset() { set_migration_fault_hook(nullptr); }
};

}  // namespace

TEST(Migration, OldPeersGainTheirColumnsAndFirstSeenFromLastSeen) {
    TempDb t;
    raw_exec(t.path(), kOldPeers);
    { auto storage = t.open(); }
    // ADD COLUMN appends, so the two old columns stay in front. A new file has addresses in second
    // place, which is why this order differs from the one the schema test expects, and code should
    // not rely on column positions.
    EXPECT_EQ(columns(t.path(), "peers"),
              (std::vector<std::string>{"node_id", "last_seen", "addresses", "introduced_by", "is_anchor",
                                        "first_seen", "is_wide_peer", "nat_type", "nat_mapping",
                                        "nat_filtering", "http_capable", "http_addr", "device_role",
                                        "cache_pressure"}));
    // The table had no first_seen, so the upgrade fills it from last_seen: peer 02 was last seen
    // at 222 and gets 222.
    EXPECT_EQ(raw_int(t.path(), "SELECT first_seen FROM peers WHERE node_id = x'02'"), 222);

    // A later open leaves first_seen alone.
    raw_exec(t.path(), "UPDATE peers SET first_seen = 0 WHERE node_id = x'01'");
    { auto storage = t.open(); }
    // The fill belongs to adding the column and not to finding a 0 there. If it ran on each open,
    // this peer would be back at its last_seen of 111.
    EXPECT_EQ(raw_int(t.path(), "SELECT first_seen FROM peers WHERE node_id = x'01'"), 0);
}

TEST(Migration, FailureInsideAMultiColumnStepRollsItBackAndTheNextOpenFinishes) {
    TempDb t;
    HookReset reset;
    raw_exec(t.path(), kOldPeers);
    int fired = 0;
    set_migration_fault_hook([&](std::string_view sql) {
        // The count goes up only when the text matches, because && stops at the first false. The
        // first is_anchor statement throws with fired at 0; the second open finds fired at 1 and
        // passes, though the hook is still installed.
        if (sql.find("ADD COLUMN is_anchor") != std::string_view::npos && fired++ == 0) {
            throw nimbrel::Error("disk I/O error");
        }
    });
    EXPECT_THROW(t.open(), nimbrel::Error);
    // Nothing of the interrupted step stayed: the check still finds the column missing.
    auto after_failure = columns(t.path(), "peers");
    // In the finished table addresses and introduced_by stand before is_anchor, so they had been
    // added when the failure came. Their absence shows that the step is undone as a whole and not
    // just its last statement.
    EXPECT_EQ(after_failure, (std::vector<std::string>{"node_id", "last_seen"}));
    // The version must not move on a failed open, or the next one could take the file for
    // upgraded.
    EXPECT_EQ(raw_int(t.path(), "PRAGMA user_version"), 0);

    auto storage = t.open();
    auto cols = columns(t.path(), "peers");
    // Guards the range below: begin() + 6 on a shorter list would be undefined behaviour, so the
    // test has to stop here.
    ASSERT_GE(cols.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.begin() + 6),
              (std::vector<std::string>{"node_id", "last_seen", "addresses", "introduced_by", "is_anchor",
                                        "first_seen"}));
    // The fill from last_seen also happens on the repeated run, so the interrupted open did not
    // cost peer 01 its 111.
    EXPECT_EQ(raw_int(t.path(), "SELECT first_seen FROM peers WHERE node_id = x'01'"), 111);
    EXPECT_EQ(storage->schema_version(), 2u);
}

TEST(Migration, BlobsWithoutPostIdAreRebuiltEmptyWithTheirIndex) {
    TempDb t;
    raw_exec(t.path(),
             "CREATE TABLE blobs (cid BLOB PRIMARY KEY, size_bytes INTEGER NOT NULL);"
             "INSERT INTO blobs VALUES (x'aa', 3);");
    { auto storage = t.open(); }
    // The old row names no post, and post_id is NOT NULL in the new table, so the row for blob aa
    // is given up and not carried over.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM blobs"), 0);
    EXPECT_EQ(columns(t.path(), "blobs").size(), 9u);
    // The index is on post_id and can be created only once the rebuilt table has that column, so
    // the rebuild has to come before it.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_blobs_post_id'"), 1);
}

TEST(Migration, LegacyHolderTablesAreCopiedOnceThenDropped) {
    TempDb t;
    // The legacy tables hold no times. Copied rows get the clock's value at the open, so it is
    // fixed before that.
    t.set_now(5000);
    raw_exec(t.path(),
             "CREATE TABLE post_upstream (post_id BLOB, peer_node_id BLOB);"
             "CREATE TABLE post_downstream (post_id BLOB, peer_node_id BLOB);"
             "CREATE TABLE blob_upstream (cid BLOB, source_node_id BLOB, source_addresses TEXT);"
             "CREATE TABLE blob_downstream (cid BLOB, peer_node_id BLOB, peer_addresses TEXT);"
             "INSERT INTO post_upstream VALUES (x'50', x'a1');"
             "INSERT INTO post_downstream VALUES (x'50', x'a1'), (x'50', x'b2');"
             "INSERT INTO blob_upstream VALUES (x'c0', x'a1', '[\"10.0.0.1:4433\"]');"
             "INSERT INTO blob_downstream VALUES (x'c0', x'b2', '[]');");
    { auto storage = t.open(); }
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    // hex() makes the binary ids comparable as text, and the ORDER BY fixes the row order that the
    // expected list relies on.
    SQLite::Statement st(raw,
                         "SELECT hex(file_id), hex(peer_id), peer_addresses, last_interaction_ms, direction "
                         "FROM file_holders ORDER BY file_id, peer_id");
    std::vector<std::string> rows;
    while (st.executeStep()) {
        rows.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString() + " " +
                       st.getColumn(2).getString() + " " + st.getColumn(3).getString() + " " +
                       st.getColumn(4).getString());
    }
    // Peer A1 is both upstream and downstream of post 50, but a file and peer pair can have one
    // row only. The upstream entry wins, so it reads "received". Post tables hold no addresses and
    // give "[]"; blob rows keep the text they had.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "50 A1 [] 5000 received",
                        "50 B2 [] 5000 sent",
                        "C0 A1 [\"10.0.0.1:4433\"] 5000 received",
                        "C0 B2 [] 5000 sent",
                    }));
    // Dropping the tables is what makes the copy happen once: a later open finds no source to copy
    // from.
    for (const char* legacy : {"post_upstream", "post_downstream", "blob_upstream", "blob_downstream"}) {
        SQLite::Statement exists(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
        exists.bind(1, legacy);
        exists.executeStep();
        EXPECT_EQ(exists.getColumn(0).getInt(), 0) << legacy;
    }
}

TEST(Migration, HoldersAlreadyPresentStopTheCopyButTheLegacyTablesGo) {
    TempDb t;
    { auto storage = t.open(); }
    raw_exec(t.path(),
             "INSERT INTO file_holders (file_id, peer_id, last_interaction_ms, direction) VALUES (x'01', x'02', 1, 'sent');"
             "CREATE TABLE post_upstream (post_id BLOB, peer_node_id BLOB);"
             "INSERT INTO post_upstream VALUES (x'50', x'a1');");
    { auto storage = t.open(); }
    // One holder row of any file is enough to stop the copy. The pair 50 and a1 is missing from
    // file_holders and still is not added, so the count stays at 1.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM file_holders"), 1);
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'post_upstream'"), 0);
}

TEST(Migration, VersionTwoStepClearsNetworkStateOnlyOnce) {
    TempDb t;
    const char* fill =
        "INSERT INTO reachable_n2 VALUES (x'01', x'02', 1);"
        "INSERT INTO reachable_n3 VALUES (x'01', x'03', 1);"
        "INSERT INTO mesh_peers (node_id, slot_kind, connected_at) VALUES (x'04', 'wide', 1);";
    // A version-0 file that already has the tables and rows.
    {
        // Opening builds every table and sets version 2; putting the version back to 0 then gives
        // a file with the full schema that still has the data step ahead of it.
        auto storage = t.open();
        storage->set_schema_version(0);
    }
    raw_exec(t.path(), fill);
    { auto storage = t.open(); }
    // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM reachable_n2") +
                  raw_int(t.path(), "SELECT COUNT(*) FROM reachable_n3") +
                  raw_int(t.path(), "SELECT COUNT(*) FROM mesh_peers"),
              0);
    EXPECT_EQ(raw_int(t.path(), "PRAGMA user_version"), 2);

    // The same rows go in a second time. This works only because the step removed the first set;
    // otherwise the primary keys would collide and raw_exec would throw.
    raw_exec(t.path(), fill);
    { auto storage = t.open(); }
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM mesh_peers"), 1);
}

TEST(Migration, DeleteRecordsKeyedByPostAloneAreRekeyedWithEveryRowKept) {
    TempDb t;
    raw_exec(t.path(),
             "CREATE TABLE deleted_posts (post_id BLOB PRIMARY KEY, author BLOB NOT NULL, "
             "deleted_at INTEGER NOT NULL, signature BLOB NOT NULL);"
             "INSERT INTO deleted_posts VALUES (x'01', x'a9', 50, x'99'), (x'02', x'a1', 60, x'11');");
    {
        // Under the old key, post_id alone, this insert would fail because post 01 already has a
        // row from author a9. It passes only if the key is now post and author together.
        auto storage = t.open();
        // The author's own record for a post a stranger named first now has its place.
        storage->db().exec("INSERT INTO deleted_posts VALUES (x'01', x'a1', 70, x'11')");
    }
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM deleted_posts"), 3);
    EXPECT_EQ(raw_int(t.path(), "SELECT deleted_at FROM deleted_posts WHERE post_id = x'02' AND author = x'a1'"), 60);
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM pragma_table_info('deleted_posts') WHERE pk > 0"), 2);
    // The name used while rebuilding must be gone afterwards, or it would be in the way of another
    // rebuild.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'deleted_posts_rekeyed'"), 0);
    { auto storage = t.open(); }  // a second open finds nothing to do
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM deleted_posts"), 3);
}

// A failure that makes SQLite roll back the whole open must fail the open and
// leave the version as it was, or the next open would skip the steps for good.
TEST(Migration, ARollbackInTheVersionTwoStepLeavesTheOldVersion) {
    TempDb t;
    {
        auto storage = t.open();
        storage->set_schema_version(0);
    }
    // The mesh_peers row is needed: a row trigger fires only when there is a row to delete.
    // RAISE(ROLLBACK) then ends the whole transaction and not just the DELETE.
    raw_exec(t.path(),
             "INSERT INTO mesh_peers (node_id, slot_kind, connected_at) VALUES (x'04', 'wide', 1);"
             "CREATE TRIGGER gone BEFORE DELETE ON mesh_peers BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END;");
    EXPECT_THROW(t.open(), nimbrel::Error);
    EXPECT_EQ(raw_int(t.path(), "PRAGMA user_version"), 0);

    // A failure that leaves the transaction open is passed over.
    raw_exec(t.path(),
             "DROP TRIGGER gone;"
             "CREATE TRIGGER refused BEFORE DELETE ON mesh_peers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    { auto storage = t.open(); }
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction alive, so the
    // open goes on and the version is written.
    EXPECT_EQ(raw_int(t.path(), "PRAGMA user_version"), 2);
    // The refused DELETE removed nothing. As the version is now 2, later opens will not try it
    // again and the row stays.
    EXPECT_EQ(raw_int(t.path(), "SELECT COUNT(*) FROM mesh_peers"), 1);
}
