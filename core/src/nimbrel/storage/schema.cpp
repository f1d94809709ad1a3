// The CREATE batch, the column-driven migration steps and the version-2 data step.
#include "nimbrel/storage/schema.hpp"

#include <vector>

#include "nimbrel/storage/post_store.hpp"
#include "nimbrel/storage/schema_sql.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::storage {

namespace {

// The one hook shared by run_guarded and seed_file_holders_from_legacy. As a function-local static
// it is built on first use, so it does not depend on the order in which source files are
// initialised. Until it is set it is an empty std::function, which tests false and is not called.
MigrationFaultHook& fault_hook() {
    static MigrationFaultHook hook;
    return hook;
}

// One column stands as the marker for the whole statement list. If peers.addresses is missing, for
// instance, four columns are added and first_seen is filled from last_seen. This works only
// because the list commits as a unit: once the marker exists, its companions exist too, and the
// step is not run again.
struct ColumnStep {
    const char* table;
    const char* column;                   // looked for; the step runs when it is missing
    std::vector<const char*> statements;  // run together, in one transaction
};

// Column steps in the order they must run. Steps that always run (indexes, seeds,
// legacy drops) are interleaved by migrate() at their positions.
const std::vector<ColumnStep>& steps_before_blobs() {
    // SQLite accepts a new NOT NULL column on an existing table only with a non-null default, so
    // every such column here has one. The double quotes in the default of posts.visibility are
    // part of the stored text, unlike the bare word used for follows. The last step does not
    // extend blobs but replaces it: a table without post_id is dropped with its rows and created
    // empty.
    static const std::vector<ColumnStep> steps = {
        {"posts", "attachments", {"ALTER TABLE posts ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';"}},
        {"follows", "visibility", {"ALTER TABLE follows ADD COLUMN visibility TEXT NOT NULL DEFAULT 'public';"}},
        {"posts", "visibility", {"ALTER TABLE posts ADD COLUMN visibility TEXT NOT NULL DEFAULT '\"Public\"';"}},
        {"posts", "visibility_intent", {"ALTER TABLE posts ADD COLUMN visibility_intent TEXT;"}},
        {"peers",
         "addresses",
         {"ALTER TABLE peers ADD COLUMN addresses TEXT NOT NULL DEFAULT '[]';",
          "ALTER TABLE peers ADD COLUMN introduced_by BLOB;",
          "ALTER TABLE peers ADD COLUMN is_anchor INTEGER NOT NULL DEFAULT 0;",
          "ALTER TABLE peers ADD COLUMN first_seen INTEGER NOT NULL DEFAULT 0;",
          "UPDATE peers SET first_seen = last_seen WHERE first_seen = 0;"}},
        {"profiles", "anchors", {"ALTER TABLE profiles ADD COLUMN anchors TEXT NOT NULL DEFAULT '[]';"}},
        {"peers", "is_wide_peer", {"ALTER TABLE peers ADD COLUMN is_wide_peer INTEGER NOT NULL DEFAULT 0;"}},
        {"profiles", "recent_peers", {"ALTER TABLE profiles ADD COLUMN recent_peers TEXT NOT NULL DEFAULT '[]';"}},
        {"blobs",
         "post_id",
         {"DROP TABLE IF EXISTS blobs;",
          "CREATE TABLE blobs (cid BLOB PRIMARY KEY, post_id BLOB NOT NULL, author BLOB NOT NULL, "
          "size_bytes INTEGER NOT NULL, mime_type TEXT NOT NULL, created_at INTEGER NOT NULL, "
          "stored_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL, "
          "pinned INTEGER NOT NULL DEFAULT 0);"}},
    };
    return steps;
}

const std::vector<ColumnStep>& steps_after_blobs_index() {
    // The pinned step applies only to a blobs table that already had post_id but not pinned; one
    // rebuilt by the earlier list has both and is skipped. The canonical_root_post_id step has to
    // stay in this list, since migrate() indexes that column straight after it.
    static const std::vector<ColumnStep> steps = {
        {"blobs", "pinned", {"ALTER TABLE blobs ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"}},
        {"profiles", "preferred_peers", {"ALTER TABLE profiles ADD COLUMN preferred_peers TEXT NOT NULL DEFAULT '[]';"}},
        {"social_routes", "preferred_tree", {"ALTER TABLE social_routes ADD COLUMN preferred_tree TEXT NOT NULL DEFAULT '[]';"}},
        {"profiles", "public_visible", {"ALTER TABLE profiles ADD COLUMN public_visible INTEGER NOT NULL DEFAULT 1;"}},
        {"profiles", "avatar_cid", {"ALTER TABLE profiles ADD COLUMN avatar_cid BLOB;"}},
        {"peers", "nat_type", {"ALTER TABLE peers ADD COLUMN nat_type TEXT DEFAULT 'unknown';"}},
        {"peers", "nat_mapping", {"ALTER TABLE peers ADD COLUMN nat_mapping TEXT DEFAULT NULL;"}},
        {"peers", "nat_filtering", {"ALTER TABLE peers ADD COLUMN nat_filtering TEXT DEFAULT NULL;"}},
        {"peers",
         "http_capable",
         {"ALTER TABLE peers ADD COLUMN http_capable INTEGER DEFAULT 0;",
          "ALTER TABLE peers ADD COLUMN http_addr TEXT DEFAULT NULL;"}},
        {"reactions", "deleted_at", {"ALTER TABLE reactions ADD COLUMN deleted_at INTEGER DEFAULT NULL;"}},
        {"comments", "deleted_at", {"ALTER TABLE comments ADD COLUMN deleted_at INTEGER DEFAULT NULL;"}},
        {"comments", "ref_post_id", {"ALTER TABLE comments ADD COLUMN ref_post_id BLOB DEFAULT NULL;"}},
        {"group_keys", "canonical_root_post_id", {"ALTER TABLE group_keys ADD COLUMN canonical_root_post_id BLOB DEFAULT NULL;"}},
    };
    return steps;
}

const std::vector<ColumnStep>& steps_after_root_index() {
    // Two steps here add a companion that is not checked for by itself: cache_pressure goes with
    // device_role, and last_check_ms with last_engagement_ms. A further column for one of these
    // tables needs a step of its own, because a database that already has the marker skips the
    // whole list.
    static const std::vector<ColumnStep> steps = {
        {"peers",
         "device_role",
         {"ALTER TABLE peers ADD COLUMN device_role TEXT DEFAULT NULL;",
          "ALTER TABLE peers ADD COLUMN cache_pressure INTEGER DEFAULT NULL;"}},
        {"follows", "last_sync_ms", {"ALTER TABLE follows ADD COLUMN last_sync_ms INTEGER NOT NULL DEFAULT 0;"}},
        {"posts",
         "last_engagement_ms",
         {"ALTER TABLE posts ADD COLUMN last_engagement_ms INTEGER NOT NULL DEFAULT 0;",
          "ALTER TABLE posts ADD COLUMN last_check_ms INTEGER NOT NULL DEFAULT 0;"}},
        {"posts",
         "visibility_changed_ms",
         {"ALTER TABLE posts ADD COLUMN visibility_changed_ms INTEGER NOT NULL DEFAULT 0;"}},
    };
    return steps;
}

// The hook runs before the statement, so a throw from it leaves the statement unexecuted and
// unwinds through the enclosing transaction. A string holding several statements reaches the hook
// once, as a whole.
void run_guarded(Db& db, const char* sql) {
    if (auto& hook = fault_hook()) hook(sql);
    db.exec(sql);
}

}  // namespace

// Replaces the hook for the whole process, not for one store. Passing an empty function turns it
// off again.
void set_migration_fault_hook(MigrationFaultHook hook) { fault_hook() = std::move(hook); }

// Has to run before migrate(). A missing table looks to column_exists like a table without the
// column, and the ALTER TABLE that follows would then fail. Tables that already exist keep their
// old layout here, which is why the column steps are needed at all.
void SchemaStore::init_tables() { db_.exec(kCreateBatch); }

void SchemaStore::set_schema_version(std::int32_t version) {
    // PRAGMA takes no parameters; the value is our own integer, never outside text.
    db_.exec("PRAGMA user_version = " + std::to_string(version));
}

// SQLite reports 0 for a database whose user_version was never set, so a new file reads as version
// 0 here.
std::uint32_t SchemaStore::schema_version() {
    auto st = db_.prepare("PRAGMA user_version");
    if (!st.step()) throw Error("user_version returned no row");
    std::int64_t v = st.int64(0);
    // Checked before the cast, which would wrap: -1 would become 4294967295, and migrate_data
    // would take that for a version past 2 and skip its step.
    if (v < 0) throw Error("negative schema version: " + std::to_string(v));
    return static_cast<std::uint32_t>(v);
}

bool SchemaStore::table_exists(std::string_view table) {
    auto st = db_.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
    st.bind(1, table);
    st.step();
    return st.int64(0) > 0;
}

bool SchemaStore::column_exists(std::string_view table, std::string_view column) {
    auto st = db_.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2");
    st.bind(1, table).bind(2, column);
    st.step();
    return st.int64(0) > 0;
}

// Column steps run in three groups because the two indexes between them need columns that an older
// layout gains only in the group before. The table rebuild and the copies from older tables come
// last, when every column is in place. On a database that is already current the column checks all
// pass and no ALTER TABLE runs.
void SchemaStore::migrate() {
    auto run_steps = [&](const std::vector<ColumnStep>& steps) {
        for (const auto& step : steps) {
            // Asked just before each step rather than once up front, so a step sees what the
            // earlier ones did. A blobs table rebuilt with pinned in place makes the later pinned
            // step a no-op.
            if (column_exists(step.table, step.column)) continue;
            db_.transaction([&] {
                for (const char* sql : step.statements) run_guarded(db_, sql);
            });
        }
    };
    // The whole upgrade commits once; each step is also its own savepoint, so a
    // failure leaves no step half done and the next open starts over cleanly.
    db_.transaction([&] {
    run_steps(steps_before_blobs());
    // Kept out of the CREATE batch: on a blobs table without post_id the index would fail there,
    // before any step could add the column.
    run_guarded(db_, "CREATE INDEX IF NOT EXISTS idx_blobs_post_id ON blobs(post_id);");
    run_steps(steps_after_blobs_index());
    // Like the blobs index, this one can be made only after the preceding group has added its
    // column to an older group_keys.
    run_guarded(db_, "CREATE INDEX IF NOT EXISTS idx_group_keys_root ON group_keys(canonical_root_post_id);");
    run_steps(steps_after_root_index());
    rekey_delete_records();
    // Copy and drop together: a copy cut short would otherwise be taken as done.
    db_.transaction([&] {
        seed_file_holders_from_legacy();
        run_guarded(db_,
                    "DROP TABLE IF EXISTS blob_upstream; DROP TABLE IF EXISTS blob_downstream; "
                    "DROP TABLE IF EXISTS post_upstream; DROP TABLE IF EXISTS post_downstream;");
    });
    // Placed after all the column steps, so the posts table has its full set of columns,
    // visibility among them, when the recipients are seeded.
    PostStore(db_).seed_post_recipients_from_posts();
    });
}

void SchemaStore::rekey_delete_records() {
    // Keyed by post id alone, the first record of anyone shut out the author's own.
    {
        // The pk field is 0 for a column outside the primary key and otherwise its position in the
        // key, counted from 1. In the current layout author is second, so pk is 2 and the method
        // returns; in the old one it is 0 and the rebuild goes ahead. No row at all means there is
        // no author column to build a key on. The inner block ends this query before the DROP
        // TABLE below, which SQLite refuses while a read is still open on the connection.
        auto st = db_.prepare("SELECT pk FROM pragma_table_info('deleted_posts') WHERE name = 'author'");
        if (!st.step() || st.int64(0) > 0) return;
    }
    // SQLite cannot change the primary key of an existing table, so the rows move to a new table
    // that then takes over the name. The copy cannot clash on the new key: post ids were unique by
    // themselves before, so pairs of post id and author are too. Because the four statements share
    // a savepoint, a failure also removes the half-filled table, and the plain CREATE TABLE does
    // not trip over it on the next attempt.
    db_.transaction([&] {
        run_guarded(db_,
                    "CREATE TABLE deleted_posts_rekeyed (post_id BLOB NOT NULL, author BLOB NOT NULL, "
                    "deleted_at INTEGER NOT NULL, signature BLOB NOT NULL, PRIMARY KEY (post_id, author));");
        run_guarded(db_,
                    "INSERT INTO deleted_posts_rekeyed (post_id, author, deleted_at, signature) "
                    "SELECT post_id, author, deleted_at, signature FROM deleted_posts;");
        run_guarded(db_, "DROP TABLE deleted_posts;");
        run_guarded(db_, "ALTER TABLE deleted_posts_rekeyed RENAME TO deleted_posts;");
    });
}

void SchemaStore::seed_file_holders_from_legacy() {
    {
        auto count = db_.prepare("SELECT COUNT(*) FROM file_holders");
        count.step();
        // A single existing holder row is enough to skip the whole copy. This keeps later opens
        // from stamping old holders with a new time.
        if (count.int64(0) > 0) return;
    }
    // Read once, so all copied rows share one last_interaction_ms: the time of the migration, not
    // of any real contact.
    const std::uint64_t now = db_.now_ms();
    struct Source {
        const char* table;
        const char* sql;
    };
    // The order decides who wins. INSERT OR IGNORE keeps the first row for a (file_id, peer_id)
    // pair, so a peer found in both post_upstream and post_downstream for one post ends up as
    // 'received'. The post tables supply an empty address list, while the blob tables carry their
    // stored addresses over.
    static const Source kSources[] = {
        {"post_upstream",
         "INSERT OR IGNORE INTO file_holders (file_id, peer_id, peer_addresses, last_interaction_ms, direction) "
         "SELECT post_id, peer_node_id, '[]', ?1, 'received' FROM post_upstream"},
        {"post_downstream",
         "INSERT OR IGNORE INTO file_holders (file_id, peer_id, peer_addresses, last_interaction_ms, direction) "
         "SELECT post_id, peer_node_id, '[]', ?1, 'sent' FROM post_downstream"},
        {"blob_upstream",
         "INSERT OR IGNORE INTO file_holders (file_id, peer_id, peer_addresses, last_interaction_ms, direction) "
         "SELECT cid, source_node_id, source_addresses, ?1, 'received' FROM blob_upstream"},
        {"blob_downstream",
         "INSERT OR IGNORE INTO file_holders (file_id, peer_id, peer_addresses, last_interaction_ms, direction) "
         "SELECT cid, peer_node_id, peer_addresses, ?1, 'sent' FROM blob_downstream"},
    };
    for (const auto& source : kSources) {
        // The CREATE batch does not make these tables, so a new database has none of them, and
        // preparing a SELECT on a missing table would fail.
        if (!table_exists(source.table)) continue;
        // The hook is called by hand because run_guarded executes plain text and cannot bind the
        // time that this statement takes as ?1.
        if (auto& hook = fault_hook()) hook(source.sql);
        auto st = db_.prepare(source.sql);
        st.bind(1, now);
        st.exec();
    }
}

// Expects the version read before the new one is written. Versions 0 and 1 run the step and 2 or
// higher returns at once; passing the already updated version would mean the rows are never
// cleared.
void SchemaStore::migrate_data(std::uint32_t old_version) {
    if (old_version >= 2) return;
    util::logger("storage")->info("Schema v2: clearing stale network state for fresh discovery");
    try {
        // The three deletes succeed or fail together. If the last one fails, the rows removed by
        // the first two come back, so the tables are never left partly cleared.
        db_.transaction([&] {
            run_guarded(db_, "DELETE FROM reachable_n2; DELETE FROM reachable_n3; DELETE FROM mesh_peers;");
        });
    } catch (const Error&) {
        // Clearing is a courtesy to discovery; a failure must not block the open.
        // But when SQLite has rolled back the whole open transaction, going on
        // would commit the new version alone, without the steps it stands for.
        if (!db_.in_transaction()) throw;
        util::logger("storage")->warn("Schema v2: stale network state not cleared");
    }
}

}  // namespace nimbrel::storage
