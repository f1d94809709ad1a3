// Opening one connection: the pragmas, and on connection 0 the schema sequence.
#include "nimbrel/storage/storage.hpp"

#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/schema_sql.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::storage {

std::unique_ptr<Storage> Storage::open(const std::filesystem::path& path,
                                       const OpenOptions& options) {
    std::unique_ptr<Storage> storage(new Storage(path.string(), options));
    Db& db = storage->db();
    {
        auto st = db.prepare("PRAGMA journal_mode=WAL;");
        st.step();  // the pragma's result row (the mode now in force) is not needed
    }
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
                                                 const OpenOptions& options) {
    std::unique_ptr<Storage> storage(new Storage(path.string(), options));
    storage->db().exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;");
    return storage;
}

}  // namespace nimbrel::storage
