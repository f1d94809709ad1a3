// Opening a database: the full schema and version on a new file, nothing changed
// by a second open, settings, and failures that must stop the open.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "nimbrel/util/log.hpp"
#include "temp_db.hpp"

using nimbrel::storage::Storage;
using nimbrel::storage::testing::TempDb;

namespace {

// Every table with its columns in their final order: "name type notnull default pk".
const std::map<std::string, std::vector<std::string>>& expected_tables() {
    static const std::map<std::string, std::vector<std::string>> tables = {
        {"posts",
         {"id BLOB 0 - 1", "author BLOB 1 - 0", "content TEXT 1 - 0", "attachments TEXT 1 '[]' 0",
          "timestamp_ms INTEGER 1 - 0", "visibility TEXT 1 '\"Public\"' 0", "visibility_intent TEXT 0 - 0",
          "last_engagement_ms INTEGER 1 0 0", "last_check_ms INTEGER 1 0 0",
          "visibility_changed_ms INTEGER 1 0 0"}},
        {"peers",
         {"node_id BLOB 0 - 1", "addresses TEXT 1 '[]' 0", "last_seen INTEGER 1 - 0",
          "introduced_by BLOB 0 - 0", "is_anchor INTEGER 1 0 0", "first_seen INTEGER 1 0 0",
          "is_wide_peer INTEGER 1 0 0", "nat_type TEXT 0 'unknown' 0", "nat_mapping TEXT 0 NULL 0",
          "nat_filtering TEXT 0 NULL 0", "http_capable INTEGER 0 0 0", "http_addr TEXT 0 NULL 0",
          "device_role TEXT 0 NULL 0", "cache_pressure INTEGER 0 NULL 0"}},
        {"follows",
         {"node_id BLOB 0 - 1", "visibility TEXT 1 'public' 0", "last_sync_ms INTEGER 1 0 0"}},
        {"profiles",
         {"node_id BLOB 0 - 1", "display_name TEXT 1 - 0", "bio TEXT 1 '' 0", "updated_at INTEGER 1 - 0",
          "anchors TEXT 1 '[]' 0", "recent_peers TEXT 1 '[]' 0", "preferred_peers TEXT 1 '[]' 0",
          "public_visible INTEGER 1 1 0", "avatar_cid BLOB 0 - 0"}},
        {"circles", {"name TEXT 0 - 1", "created_at INTEGER 1 - 0"}},
        {"circle_members", {"circle_name TEXT 1 - 1", "node_id BLOB 1 - 2", "added_at INTEGER 1 - 0"}},
        {"deleted_posts",
         {"post_id BLOB 1 - 1", "author BLOB 1 - 2", "deleted_at INTEGER 1 - 0", "signature BLOB 1 - 0"}},
        {"post_replicas", {"post_id BLOB 1 - 1", "node_id BLOB 1 - 2", "last_confirmed_ms INTEGER 1 - 0"}},
        {"peer_neighbors",
         {"peer_id BLOB 1 - 1", "neighbor_id BLOB 1 - 2", "is_anchor INTEGER 1 0 0", "reported_at INTEGER 1 - 0"}},
        {"worm_cooldowns", {"target_id BLOB 0 - 1", "failed_at INTEGER 1 - 0"}},
        {"reachable_n2",
         {"reporter_node_id BLOB 1 - 1", "reachable_node_id BLOB 1 - 2", "updated_at INTEGER 1 - 0"}},
        {"reachable_n3",
         {"reporter_node_id BLOB 1 - 1", "reachable_node_id BLOB 1 - 2", "updated_at INTEGER 1 - 0"}},
        {"mesh_peers",
         {"node_id BLOB 1 - 1", "slot_kind TEXT 1 - 0", "priority INTEGER 1 0 0", "connected_at INTEGER 1 - 0",
          "last_diff_seq INTEGER 1 0 0"}},
        {"social_routes",
         {"node_id BLOB 1 - 1", "addresses TEXT 1 '[]' 0", "peer_addresses TEXT 1 '[]' 0", "relation TEXT 1 - 0",
          "status TEXT 1 'online' 0", "last_connected_ms INTEGER 1 0 0", "last_seen_ms INTEGER 1 0 0",
          "reach_method TEXT 1 'direct' 0", "preferred_tree TEXT 1 '[]' 0"}},
        {"reconnect_watchers",
         {"target_node_id BLOB 1 - 1", "watcher_node_id BLOB 1 - 2", "added_at INTEGER 1 - 0"}},
        {"blobs",
         {"cid BLOB 0 - 1", "post_id BLOB 1 - 0", "author BLOB 1 - 0", "size_bytes INTEGER 1 - 0",
          "mime_type TEXT 1 - 0", "created_at INTEGER 1 - 0", "stored_at INTEGER 1 - 0",
          "last_accessed_at INTEGER 1 - 0", "pinned INTEGER 1 0 0"}},
        {"cdn_manifests",
         {"cid BLOB 0 - 1", "manifest_json TEXT 1 - 0", "author BLOB 1 - 0", "updated_at INTEGER 1 - 0"}},
        {"group_keys",
         {"group_id BLOB 0 - 1", "circle_name TEXT 1 - 0", "epoch INTEGER 1 1 0", "group_public_key BLOB 1 - 0",
          "group_seed BLOB 0 - 0", "admin BLOB 1 - 0", "created_at INTEGER 1 - 0",
          "canonical_root_post_id BLOB 0 - 0"}},
        {"group_member_keys",
         {"group_id BLOB 1 - 1", "member BLOB 1 - 2", "epoch INTEGER 1 - 3", "wrapped_group_key BLOB 1 - 0"}},
        {"group_seeds", {"group_id BLOB 1 - 1", "epoch INTEGER 1 - 2", "group_seed BLOB 1 - 0"}},
        {"relay_cooldowns", {"target_id BLOB 0 - 1", "failed_at INTEGER 1 - 0"}},
        {"preferred_peers", {"node_id BLOB 0 - 1", "agreed_at INTEGER 1 - 0"}},
        {"circle_profiles",
         {"author BLOB 1 - 1", "circle_name TEXT 1 - 2", "display_name TEXT 1 '' 0", "bio TEXT 1 '' 0",
          "avatar_cid BLOB 0 - 0", "updated_at INTEGER 1 - 0", "encrypted_payload TEXT 0 - 0",
          "wrapped_cek BLOB 0 - 0", "group_id BLOB 0 - 0", "epoch INTEGER 0 - 0"}},
        {"known_anchors",
         {"node_id BLOB 1 - 1", "addresses TEXT 1 '[]' 0", "last_seen_ms INTEGER 1 - 0",
          "success_count INTEGER 1 0 0"}},
        {"blob_headers",
         {"post_id BLOB 0 - 1", "author BLOB 1 - 0", "header_json TEXT 1 - 0", "updated_at INTEGER 1 - 0"}},
        {"reactions",
         {"reactor BLOB 1 - 1", "post_id BLOB 1 - 2", "emoji TEXT 1 - 3", "timestamp_ms INTEGER 1 - 0",
          "encrypted_payload TEXT 0 - 0", "deleted_at INTEGER 0 NULL 0"}},
        {"comments",
         {"author BLOB 1 - 1", "post_id BLOB 1 - 2", "content TEXT 1 - 0", "timestamp_ms INTEGER 1 - 3",
          "signature BLOB 1 - 0", "ref_post_id BLOB 0 - 0", "deleted_at INTEGER 0 NULL 0"}},
        {"comment_policies", {"post_id BLOB 0 - 1", "policy_json TEXT 1 - 0"}},
        {"thread_meta", {"post_id BLOB 0 - 1", "parent_post_id BLOB 1 - 0"}},
        {"settings", {"key TEXT 0 - 1", "value TEXT 1 - 0"}},
        {"post_hosts", {"post_id BLOB 1 - 1", "host TEXT 1 - 2", "last_seen_ms INTEGER 1 - 0"}},
        {"seen_engagement",
         {"post_id BLOB 0 - 1", "seen_react_count INTEGER 1 0 0", "seen_comment_count INTEGER 1 0 0",
          "updated_at INTEGER 1 0 0"}},
        {"seen_messages", {"partner_id BLOB 0 - 1", "last_read_ms INTEGER 1 0 0"}},
        {"file_holders",
         {"file_id BLOB 1 - 1", "peer_id BLOB 1 - 2", "peer_addresses TEXT 1 '[]' 0",
          "last_interaction_ms INTEGER 1 - 0", "direction TEXT 1 - 0"}},
        {"post_recipients", {"post_id BLOB 1 - 1", "recipient BLOB 1 - 2"}},
        {"posting_identities",
         {"node_id BLOB 0 - 1", "secret_seed BLOB 1 - 0", "display_name TEXT 1 '' 0", "created_at INTEGER 1 - 0"}},
        {"followed_personas", {"node_id BLOB 0 - 1", "persona_id BLOB 1 - 0", "recorded_ms INTEGER 1 - 0"}},
    };
    return tables;
}

// index name -> "table: col [DESC], ..."
const std::map<std::string, std::string>& expected_indexes() {
    // The map is compared whole, so an extra index fails the test as much as a missing one, and so
    // does another column order or direction.
    static const std::map<std::string, std::string> indexes = {
        {"idx_peer_neighbors_neighbor", "peer_neighbors: neighbor_id"},
        {"idx_n2_reachable", "reachable_n2: reachable_node_id"},
        {"idx_n3_reachable", "reachable_n3: reachable_node_id"},
        {"idx_blobs_post_id", "blobs: post_id"},
        {"idx_posts_author", "posts: author"},
        {"idx_posts_timestamp", "posts: timestamp_ms DESC"},
        {"idx_cdn_manifests_author", "cdn_manifests: author"},
        {"idx_group_keys_circle", "group_keys: circle_name"},
        {"idx_group_keys_root", "group_keys: canonical_root_post_id"},
        {"idx_reactions_post", "reactions: post_id"},
        {"idx_comments_post", "comments: post_id"},
        {"idx_thread_meta_parent", "thread_meta: parent_post_id"},
        {"idx_file_holders_recency", "file_holders: file_id, last_interaction_ms DESC"},
        {"idx_post_recipients_recipient", "post_recipients: recipient"},
        {"idx_n2_updated", "reachable_n2: updated_at"},
        {"idx_n3_updated", "reachable_n3: updated_at"},
        {"idx_reconnect_watchers_added", "reconnect_watchers: added_at"},
        {"idx_followed_personas_persona", "followed_personas: persona_id"},
    };
    return indexes;
}

// Builds the same text form as expected_tables from the live database, so that a difference shows
// up as a readable column line.
std::map<std::string, std::vector<std::string>> actual_tables(SQLite::Database& db) {
    std::map<std::string, std::vector<std::string>> out;
    // SQLite's own tables, such as sqlite_sequence, are left out, as they are not part of the
    // schema under test.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    while (tables.executeStep()) {
        std::string name = tables.getColumn(0).getString();
        SQLite::Statement cols(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
        cols.bind(1, name);
        auto& list = out[name];
        while (cols.executeStep()) {
            // A default comes back as SQL text or as a real NULL when none was declared; the dash
            // keeps the second apart from a declared NULL.
            std::string dflt = cols.getColumn(3).isNull() ? "-" : cols.getColumn(3).getString();
            list.push_back(cols.getColumn(0).getString() + " " + cols.getColumn(1).getString() + " " +
                           cols.getColumn(2).getString() + " " + dflt + " " + cols.getColumn(4).getString());
        }
    }
    return out;
}

std::map<std::string, std::string> actual_indexes(SQLite::Database& db) {
    std::map<std::string, std::string> out;
    // Indexes that SQLite makes by itself for primary keys have no SQL text. Filtering on it
    // leaves those made with CREATE INDEX.
    SQLite::Statement idx(db,
                          "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
    while (idx.executeStep()) {
        std::string name = idx.getColumn(0).getString();
        std::string text = idx.getColumn(1).getString() + ":";
        // index_xinfo is used because index_info does not give the sort direction. It also lists
        // columns that are stored but not part of the key, such as the rowid, and key = 1 removes
        // them.
        SQLite::Statement cols(db, "SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
        cols.bind(1, name);
        bool first = true;
        while (cols.executeStep()) {
            // The first column follows the colon after a space and later ones after a comma, which
            // gives for example "file_holders: file_id, last_interaction_ms DESC".
            text += first ? " " : ", ";
            first = false;
            text += cols.getColumn(0).getString();
            if (cols.getColumn(1).getInt() == 1) text += " DESC";
        }
        out[name] = text;
    }
    return out;
}

// Takes in automatic indexes as well, with empty text in place of their missing SQL. Sorting by
// type and name makes two dumps comparable even if the rows are stored in another order.
std::string schema_dump(const std::filesystem::path& path) {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    std::string dump;
    SQLite::Statement st(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (st.executeStep()) {
        dump += st.getColumn(0).getString() + "|" + st.getColumn(1).getString() + "|" +
                (st.getColumn(2).isNull() ? "" : st.getColumn(2).getString()) + "\n";
    }
    return dump;
}

}  // namespace

TEST(Schema, NewFileOpensToTheFullSchemaAtVersionTwo) {
    TempDb t;
    auto storage = t.open();
    EXPECT_EQ(storage->schema_version(), 2u);

    // A second connection reads the file while Storage still has it open, so the checks see what
    // is committed and not the state of that one connection.
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    auto tables = actual_tables(raw);
    // The loop below finds missing or changed tables but would pass over an extra one; the count
    // closes that gap. A new table needs a change here and in expected_tables.
    EXPECT_EQ(tables.size(), 37u);
    for (const auto& [name, columns] : expected_tables()) {
        // Has to stop the test before the next line, where operator[] would add an empty entry for
        // a missing table.
        ASSERT_TRUE(tables.count(name)) << name;
        EXPECT_EQ(tables[name], columns) << name;
    }
    EXPECT_EQ(actual_indexes(raw), expected_indexes());

    // WAL mode is recorded in the file itself, so this connection reports it though it never set
    // it.
    SQLite::Statement mode(raw, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.executeStep());
    EXPECT_EQ(mode.getColumn(0).getString(), "wal");
}

TEST(Schema, ReopeningChangesNothing) {
    TempDb t;
    { auto storage = t.open(); }
    // Taken after the storage has closed, so the dump holds everything the first open did.
    const std::string before = schema_dump(t.path());
    {
        auto storage = t.open();
        EXPECT_EQ(storage->schema_version(), 2u);
    }
    // The stored SQL is compared as text. A table rebuilt under the same name with another
    // definition would therefore show, even if the version stayed at 2.
    EXPECT_EQ(schema_dump(t.path()), before);
}

TEST(Schema, UpgradeIsLoggedOnlyOnTheFirstOpen) {
    auto log = nimbrel::util::logger("storage");
    // Keeps the last 64 messages in memory. The two opens must log fewer lines than that in total,
    // or the one being counted could be pushed out.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log->sinks().push_back(sink);
    // Counts over both opens and is never reset, so the expected value stays at 1 after the
    // second. The payload is compared with its length because it need not end in a zero byte.
    auto upgrades = [&] {
        int n = 0;
        for (const auto& line : sink->last_raw()) {
            n += std::string_view(line.payload.data(), line.payload.size()) == "Database schema upgraded";
        }
        return n;
    };
    TempDb t;
    { auto storage = t.open(); }
    EXPECT_EQ(upgrades(), 1);
    { auto storage = t.open(); }
    EXPECT_EQ(upgrades(), 1);
    // Takes off the sink pushed above, which is the last in the list. The logger is shared by
    // name, so a sink left on it would go on collecting messages from later tests.
    log->sinks().pop_back();
}

TEST(Schema, SecondaryConnectionsSeeTheSchemaAndRunNoSchemaWork) {
    TempDb t;
    auto primary = t.open();
    // The primary comes first because it creates the schema; a secondary relies on finding the
    // tables there.
    auto secondary = Storage::open_secondary(t.path(), t.options());
    primary->set_setting("k", "v");
    EXPECT_EQ(secondary->get_setting("k"), "v");

    // A secondary on an empty file creates nothing.
    TempDb other;
    // No primary has opened this file, so any table found in it would have been made by the
    // secondary.
    auto bare = Storage::open_secondary(other.path(), other.options());
    EXPECT_FALSE(bare->table_exists("posts"));
}

TEST(Schema, KeepsTablesItDoesNotDefine) {
    TempDb t;
    {
        SQLite::Database raw(t.path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The table has a row as well, so dropping it and creating it again would be noticed, not
        // just dropping it.
        raw.exec("CREATE TABLE audience (node_id BLOB PRIMARY KEY, x TEXT); INSERT INTO audience VALUES (x'01', 'kept');");
    }
    auto storage = t.open();
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT x FROM audience").getString(), "kept");
}

TEST(Schema, RefusesNegativeVersionAndBadPath) {
    TempDb t;
    {
        SQLite::Database raw(t.path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // user_version is a signed 32-bit number in SQLite, so a file can hold -1. The open has to
        // fail on it and not convert it to some unsigned version.
        raw.exec("PRAGMA user_version = -1");
    }
    EXPECT_THROW(t.open(), nimbrel::Error);

    std::string bad = (t.dir() / "a").string();
    // Added as a single character because appending a literal stops at its first zero byte. SQLite
    // takes paths as C strings and would see only the part ending in "a", so another file would be
    // opened than the one named.
    bad.push_back('\0');
    bad += "b.db";
    EXPECT_THROW(Storage::open(bad, t.options()), nimbrel::Error);
}

TEST(Settings, MissingKeyIsNothingAndSecondWriteReplaces) {
    TempDb t;
    auto storage = t.open();
    // A key never written gives nullopt, which a caller can tell from a key stored with empty
    // text.
    EXPECT_EQ(storage->get_setting("cache_size_bytes"), std::nullopt);
    storage->set_setting("cache_size_bytes", "1");
    storage->set_setting("cache_size_bytes", "2");
    EXPECT_EQ(storage->get_setting("cache_size_bytes"), "2");
    SQLite::Database raw(t.path().string(), SQLite::OPEN_READONLY);
    // The value alone would not show whether the first row is still there; the count proves that
    // it was replaced.
    EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM settings").getInt(), 1);
}

TEST(Transactions, ExceptionRollsBackEveryRowAndNestedSavepointsWork) {
    TempDb t;
    auto storage = t.open();
    // The exception comes after two writes, so the test shows that both go and not only the
    // latest. It also has to reach the caller: a swallowed one would look like a commit.
    EXPECT_THROW(storage->transaction([&] {
        storage->set_setting("a", "1");
        storage->set_setting("b", "2");
        throw nimbrel::Error("stop");
    }),
                 nimbrel::Error);
    EXPECT_EQ(storage->get_setting("a"), std::nullopt);
    // A transaction left open would silently take in later writes, which would be lost if it never
    // committed.
    EXPECT_FALSE(storage->db().in_transaction());

    storage->transaction([&] {
        storage->set_setting("outer", "1");
        // The inner exception is caught inside the outer body, so the outer transaction goes on.
        // Only the inner savepoint is undone; letting the exception through would roll back
        // "outer" too.
        EXPECT_THROW(storage->transaction([&] {
            storage->set_setting("inner", "1");
            throw nimbrel::Error("inner fails");
        }),
                     nimbrel::Error);
        // The value returned by the body is passed on by transaction. This inner call follows a
        // failed one, so it also shows that the rollback left the outer transaction usable.
        int n = storage->transaction([&] {
            storage->set_setting("inner2", "1");
            return 7;
        });
        EXPECT_EQ(n, 7);
    });
    // Read after the outer commit: "outer" and "inner2" are kept, and "inner" stays undone
    // although the transaction around it succeeded.
    EXPECT_EQ(storage->get_setting("outer"), "1");
    EXPECT_EQ(storage->get_setting("inner"), std::nullopt);
    EXPECT_EQ(storage->get_setting("inner2"), "1");
}
