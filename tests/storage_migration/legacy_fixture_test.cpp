// Opening a database written before the schema was versioned (legacy_v0.db,
// built by make_legacy_fixture.py, lacking every column a step adds): it
// reaches the current schema with its rows kept, the legacy holder tables
// copied, its delete records rekeyed and network state cleared; an open that
// fails part way leaves the file as it was, and the next open finishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nimbrel/storage/schema.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/kill_rounds.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

const std::filesystem::path kFixture =
    std::filesystem::path(NIMBREL_TEST_DATA_DIR).parent_path() / "storage_migration" / "legacy_v0.db";

std::string cell_text(const SQLite::Column& c) {
    if (c.isNull()) return "NULL";
    if (c.isInteger()) return std::to_string(c.getInt64());
    if (c.isBlob()) {
        static const char* digits = "0123456789abcdef";
        std::string out = "x'";
        const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
        for (int i = 0; i < c.getBytes(); ++i) {
            out += digits[p[i] >> 4];
            out += digits[p[i] & 15];
        }
        return out + "'";
    }
    return "'" + c.getString() + "'";
}

std::vector<std::string> rows(const std::filesystem::path& path, const std::string& sql,
                              const std::string& parameter = {}) {
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, sql);
    if (!parameter.empty()) st.bind(1, parameter);
    std::vector<std::string> out;
    while (st.executeStep()) {
        std::string line;
        for (int i = 0; i < st.getColumnCount(); ++i) line += (i ? " " : "") + cell_text(st.getColumn(i));
        out.push_back(line);
    }
    return out;
}

std::string quoted(const std::string& identifier) {
    std::string out = "\"";
    for (char ch : identifier) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

std::vector<std::string> table_names(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (auto& row : rows(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        out.push_back(row.substr(1, row.size() - 2));
    }
    return out;
}

// Every table's definition and rows, sorted: equal dumps mean equal contents.
std::vector<std::string> dump(const std::filesystem::path& path) {
    std::vector<std::string> out = rows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& table : table_names(path)) {
        auto content = rows(path, "SELECT * FROM " + quoted(table));
        std::sort(content.begin(), content.end());
        for (auto& line : content) out.push_back(table + ": " + line);
    }
    out.push_back("version " + rows(path, "PRAGMA user_version").at(0));
    return out;
}

// Per table, its columns with type, NOT NULL, default and key position, as a
// set: an upgraded table appends columns in its own order. A default of NULL
// written out and no default at all are the same column.
std::map<std::string, std::set<std::string>> columns(const std::filesystem::path& path) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& table : table_names(path)) {
        for (auto line : rows(path,
                              "SELECT name, type, \"notnull\", COALESCE(NULLIF(dflt_value, 'NULL'), ''), pk "
                              "FROM pragma_table_info(?1)",
                              table)) {
            out[table].insert(line);
        }
    }
    return out;
}

std::string hex(const types::Id32& id) {
    std::string out = "x'" + types::id_to_hex(id) + "'";
    return out;
}

void copy_fixture(const TempDb& t) {
    ASSERT_TRUE(std::filesystem::exists(kFixture)) << kFixture;
    std::filesystem::copy_file(kFixture, t.path());
}

struct HookReset {
    ~HookReset() { set_migration_fault_hook(nullptr); }
};

constexpr std::uint64_t kOpenTime = 7000;

// Everything an upgraded fixture must show.
void expect_upgraded(TempDb& t) {
    const auto& path = t.path();

    // The schema of a new database, plus the tables nothing drops.
    TempDb fresh;
    { auto s = fresh.open(); }
    auto want = columns(fresh.path());
    auto got = columns(path);
    for (const char* kept : {"audience", "persistent_peers", "routing_peers"}) {
        EXPECT_EQ(got.erase(kept), 1u) << kept;
    }
    EXPECT_EQ(got, want);
    const char* index_sql = "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name";
    EXPECT_EQ(rows(path, index_sql), rows(fresh.path(), index_sql));
    EXPECT_EQ(rows(path, "PRAGMA user_version"), (std::vector<std::string>{"2"}));

    // Holders copied from the four legacy tables, the first source deciding the direction.
    const std::string t0 = std::to_string(kOpenTime);
    std::vector<std::string> holders = {
        hex(post(1)) + " " + hex(node(41)) + " '[]' " + t0 + " 'received'",
        hex(post(1)) + " " + hex(node(42)) + " '[]' " + t0 + " 'sent'",
        hex(blob(1)) + " " + hex(node(41)) + " '[\"10.0.0.1:4433\"]' " + t0 + " 'received'",
        hex(blob(1)) + " " + hex(node(42)) + " '[]' " + t0 + " 'sent'",
    };
    for (int i = 1; i <= 6; ++i) holders.push_back(hex(post(2)) + " " + hex(node(50 + i)) + " '[]' " + t0 + " 'sent'");
    std::sort(holders.begin(), holders.end());
    EXPECT_EQ(rows(path, "SELECT file_id, peer_id, peer_addresses, last_interaction_ms, direction FROM file_holders "
                         "ORDER BY 1, 2"),
              holders);
    const auto tables = table_names(path);
    for (const char* legacy : {"post_upstream", "post_downstream", "blob_upstream", "blob_downstream"}) {
        EXPECT_EQ(std::count(tables.begin(), tables.end(), legacy), 0) << legacy;
    }

    // Posts from before visibility are public: no readers to index.
    EXPECT_TRUE(rows(path, "SELECT post_id FROM post_recipients").empty());
    EXPECT_EQ(rows(path, "SELECT attachments, visibility, visibility_changed_ms FROM posts WHERE timestamp_ms = 1000"),
              (std::vector<std::string>{"'[]' '\"Public\"' 0"}));
    // The stranger's delete record is carried over under the new key.
    EXPECT_EQ(rows(path, "SELECT post_id, author, deleted_at FROM deleted_posts"),
              (std::vector<std::string>{hex(post(9)) + " " + hex(node(66)) + " 4500"}));

    // Rows kept with their new columns at the defaults.
    EXPECT_EQ(rows(path, "SELECT last_seen, first_seen, addresses, is_anchor, nat_type FROM peers ORDER BY last_seen"),
              (std::vector<std::string>{"1111 1111 '[]' 0 'unknown'", "2222 2222 '[]' 0 'unknown'"}));
    EXPECT_EQ(rows(path, "SELECT visibility, last_sync_ms FROM follows"), (std::vector<std::string>{"'public' 0"}));
    EXPECT_EQ(rows(path, "SELECT display_name, anchors, public_visible, avatar_cid FROM profiles"),
              (std::vector<std::string>{"'Bob' '[]' 1 NULL"}));
    EXPECT_EQ(rows(path, "SELECT COUNT(*), SUM(visibility_intent IS NULL), SUM(last_engagement_ms) FROM posts"),
              (std::vector<std::string>{"4 4 0"}));
    EXPECT_EQ(rows(path, "SELECT deleted_at FROM reactions"), (std::vector<std::string>{"NULL"}));
    EXPECT_EQ(rows(path, "SELECT deleted_at, ref_post_id FROM comments"), (std::vector<std::string>{"NULL NULL"}));
    EXPECT_EQ(rows(path, "SELECT preferred_tree FROM social_routes"), (std::vector<std::string>{"'[]'"}));
    EXPECT_EQ(rows(path, "SELECT canonical_root_post_id FROM group_keys"), (std::vector<std::string>{"NULL"}));
    EXPECT_EQ(rows(path, "SELECT status FROM audience"), (std::vector<std::string>{"'approved'"}));
    // The first blobs layout cannot be carried over; its rows are gone (the files stay on disk).
    EXPECT_EQ(rows(path, "SELECT COUNT(*) FROM blobs"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(rows(path, "SELECT (SELECT COUNT(*) FROM reachable_n2) + (SELECT COUNT(*) FROM reachable_n3) + "
                         "(SELECT COUNT(*) FROM mesh_peers)"),
              (std::vector<std::string>{"0"}));
}

}  // namespace

TEST(LegacyFixture, IsTheOldLayout) {
    ASSERT_TRUE(std::filesystem::exists(kFixture)) << kFixture;
    auto tables = table_names(kFixture);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "file_holders"), 0);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "post_upstream"), 1);
    // Without even the columns of the first steps, so that every step runs.
    EXPECT_EQ(rows(kFixture, "SELECT name FROM pragma_table_info('posts') ORDER BY cid"),
              (std::vector<std::string>{"'id'", "'author'", "'content'", "'timestamp_ms'"}));
    EXPECT_EQ(rows(kFixture, "SELECT name FROM pragma_table_info('follows')"), (std::vector<std::string>{"'node_id'"}));
    EXPECT_EQ(rows(kFixture, "SELECT COUNT(*) FROM pragma_table_info('deleted_posts') WHERE pk > 0"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(rows(kFixture, "PRAGMA user_version"), (std::vector<std::string>{"0"}));
}

TEST(LegacyFixture, UpgradesToTheCurrentSchemaWithHoldersCopiedAndReadersSeeded) {
    TempDb t;
    copy_fixture(t);
    t.set_now(kOpenTime);
    auto storage = t.open();
    expect_upgraded(t);

    // The upgraded file works through the storage operations.
    EXPECT_EQ(storage->get_file_holder_count(post(2)), 6u);
    t.set_now(kOpenTime + 1);
    storage->touch_file_holder(post(2), node(70), {}, HolderDirection::Received);
    EXPECT_EQ(storage->get_file_holder_count(post(2)), 5u);  // the first touch trims the copied holders
    EXPECT_EQ(storage->get_file_holders(post(2)).front().peer, node(70));
    storage.reset();

    // A later open changes nothing.
    auto before = dump(t.path());
    t.set_now(kOpenTime + 50);
    { auto again = t.open(); }
    EXPECT_EQ(dump(t.path()), before);
}

TEST(LegacyFixture, OpenFailingPartWayLeavesTheFileUnchangedAndTheNextOpenFinishes) {
    struct Fault {
        const char* at;  // a statement of the upgrade that fails the first time it runs
    };
    const Fault faults[] = {
        {"ADD COLUMN attachments"},             // the first step
        {"ADD COLUMN introduced_by"},           // inside a step that adds several columns
        {"ADD COLUMN cache_pressure"},          // a later step that adds several columns
        {"FROM blob_downstream"},               // the last legacy holder copy
        {"DROP TABLE IF EXISTS blob_upstream"}, // the legacy drop after the copy
        {"DROP TABLE deleted_posts"},           // inside the rekeying of delete records
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.at);
        TempDb t;
        copy_fixture(t);
        auto original = dump(t.path());
        t.set_now(kOpenTime);

        HookReset reset;
        int fired = 0;
        set_migration_fault_hook([&](std::string_view sql) {
            if (sql.find(fault.at) != std::string_view::npos && fired++ == 0) throw Error("disk I/O error");
        });
        try {
            t.open();
            ADD_FAILURE() << "open succeeded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "disk I/O error");
        }
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(dump(t.path()), original);

        { auto storage = t.open(); }
        expect_upgraded(t);
    }
}

// The upgrade killed with SIGKILL at one of its statements leaves the file as
// it was, and the next open finishes it. The child stops at the chosen
// statement and is killed there, so each round hits a known point; CI takes
// the first, a middle and the last, the bench script every statement.
TEST(LegacyFixture, AnUpgradeKilledAtAnyStatementLeavesTheFileWhole) {
    HookReset reset;
    std::size_t statements = 0;
    {
        TempDb t;
        copy_fixture(t);
        set_migration_fault_hook([&](std::string_view) { ++statements; });
        t.open();
        set_migration_fault_hook(nullptr);
    }
    ASSERT_GT(statements, 10u);
    std::vector<std::size_t> points = {1, statements / 2, statements};
    const int rounds = kill_rounds(0);
    if (rounds > 0) {
        points.clear();
        for (std::size_t k = 1; k <= statements && points.size() < static_cast<std::size_t>(rounds); ++k) {
            points.push_back(k);
        }
    }
    for (std::size_t point : points) {
        SCOPED_TRACE(point);
        TempDb t;
        copy_fixture(t);
        const auto original = dump(t.path());
        t.set_now(kOpenTime);
        auto reported = run_and_kill(
            [&](const auto& report) {
                std::size_t seen = 0;
                set_migration_fault_hook([&](std::string_view) {
                    if (++seen < point) return;
                    report(static_cast<std::uint32_t>(seen));
                    for (;;) ::pause();  // killed here, in the middle of the open's transaction
                });
                t.open();
            },
            1);
        ASSERT_EQ(reported, std::vector<std::uint32_t>{static_cast<std::uint32_t>(point)});
        {
            // A writer first, so that the interrupted write-ahead log is rolled back.
            SQLite::Database recover(t.path().string(), SQLite::OPEN_READWRITE);
        }
        EXPECT_EQ(dump(t.path()), original);
        { auto storage = t.open(); }
        expect_upgraded(t);
    }
}
