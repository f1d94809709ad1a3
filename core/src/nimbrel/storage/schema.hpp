// Creation and upgrade of the identity database's schema. Every open runs the
// CREATE batch and every column check; a step that changes several columns
// runs in one transaction, so an interrupted upgrade is finished by the next open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "nimbrel/storage/db.hpp"

namespace nimbrel::storage {

class SchemaStore {
public:
    explicit SchemaStore(Db& db) : db_(db) {}

    // The CREATE batch: every table and the indexes on columns every layout has.
    void init_tables();
    void set_schema_version(std::int32_t version);
    // user_version read as unsigned; a negative stored value fails.
    std::uint32_t schema_version();

    // Brings the columns of any earlier layout to the current ones; runs on every open.
    void migrate();
    void seed_file_holders_from_legacy();
    // Rebuilds an old deleted_posts keyed by post id alone with the key
    // (post id, author), carrying every row over; one savepoint.
    void rekey_delete_records();
    // The version-2 data step: clears network state older versions kept. Its
    // own failure is logged and passed over, unless it ended the transaction.
    void migrate_data(std::uint32_t old_version);

    bool table_exists(std::string_view table);
    bool column_exists(std::string_view table, std::string_view column);

private:
    Db& db_;
};

// Test seam for fault injection: called with each statement a migration step is
// about to run; a throw there behaves like a failing statement.
using MigrationFaultHook = std::function<void(std::string_view sql)>;
void set_migration_fault_hook(MigrationFaultHook hook);

}  // namespace nimbrel::storage
