#include "nimbrel/identity/legacy_migration.hpp"

#include <array>
#include <string>
#include <string_view>

#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/staged_folder.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity {

namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("identity"); }

// Everything of the flat layout but the key, in the order they move.
constexpr std::array<std::string_view, 5> kMovedFirst = {"nimbrel.db", "nimbrel.db-wal", "nimbrel.db-shm",
                                                         "bootstrap.json", "blobs"};

void move_entry(const fs::path& base_dir, const fs::path& folder, std::string_view name) {
    const fs::path from = base_dir / name;
    if (!entry_exists(from)) return;
    if (!rename_without_replacing(from, folder / name)) {
        throw Error("cannot migrate " + std::string(name) + ": it exists in the identity folder too");
    }
}

}  // namespace

void migrate_legacy_layout(const fs::path& base_dir, std::uint64_t now_ms) {
    const fs::path key_path = base_dir / kKeyFile;
    if (!entry_exists(key_path)) return;
    log()->info("Migrating legacy flat layout to per-identity directories");
    const NodeId id = id_of_key_file(key_path, "invalid legacy identity.key");
    const fs::path folder = identity_dir(base_dir, id);
    util::make_private_folder(base_dir / kIdentitiesFolder);
    util::make_private_folder(folder);

    for (std::string_view name : kMovedFirst) move_entry(base_dir, folder, name);
    util::sync_folder(folder);
    util::sync_folder(base_dir);
    write_meta(folder, types::IdentityMeta{short_id(id), now_ms, now_ms});
    write_active_identity(base_dir, id);
    // Last: while the key is still in the data folder, the next start
    // migrates again and finishes what this one began.
    move_entry(base_dir, folder, kKeyFile);
    util::sync_folder(folder);
    util::sync_folder(base_dir);
    log()->info("Legacy migration complete identity={}", types::id_to_hex(id));
}

}  // namespace nimbrel::identity
