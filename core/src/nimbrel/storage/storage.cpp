// Opening one connection: the journal and durability pragmas, and on
// connection 0 the schema sequence.
#include "nimbrel/storage/storage.hpp"

#include <sqlite3.h>

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/schema_sql.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::storage {

namespace {

// Puts the connection in WAL mode and answers whether it is in it now (a file
// system without shared memory, or a read-only file, can refuse).
bool enter_wal(Db& db) {
    auto st = db.prepare("PRAGMA journal_mode=WAL;");
    return st.step() && st.type(0) == SQLITE_TEXT && st.text(0) == "wal";
}

// Set outside any transaction: SQLite refuses to change it inside one. It
// holds for this connection only, for every later commit on it.
void set_durability(Db& db, Durability durability, bool wal) {
    db.exec(durability == Durability::NetworkState && wal ? "PRAGMA synchronous=NORMAL;"
                                                          : "PRAGMA synchronous=FULL;");
}

}  // namespace

std::unique_ptr<Storage> Storage::open(const std::filesystem::path& path,
                                       const OpenOptions& options) {
    std::unique_ptr<Storage> storage(new Storage(path.string(), options));
    Db& db = storage->db();
    set_durability(db, Durability::Full, enter_wal(db));
    // One write transaction for the whole sequence: a new file costs one commit
    // instead of one per statement, and an interrupted open leaves nothing half done.
    bool upgraded = db.transaction([&] {
        const std::uint32_t old_version = storage->schema_version();
        storage->init_tables();
        storage->migrate();
        verify_data_protection(db);
        if (old_version >= static_cast<std::uint32_t>(kSchemaVersion)) return false;
        storage->migrate_data(old_version);
        storage->set_schema_version(kSchemaVersion);
        return true;
    });
    if (upgraded) util::logger("storage")->info("Database schema upgraded");
    return storage;
}

std::unique_ptr<Storage> Storage::open_secondary(const std::filesystem::path& path,
                                                 const OpenOptions& options, Durability durability) {
    std::unique_ptr<Storage> storage(new Storage(path.string(), options));
    Db& db = storage->db();
    const bool wal = enter_wal(db);
    db.exec("PRAGMA busy_timeout=5000;");
    set_durability(db, durability, wal);
    return storage;
}

}  // namespace nimbrel::storage
