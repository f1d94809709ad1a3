// The move of an older version's flat layout (one identity's key, database
// and blobs directly in the data folder) into the per-identity layout. The
// key file moves last and nothing is renamed over an existing entry, so a
// migration cut short is finished by the next start.
#pragma once

#include <cstdint>
#include <filesystem>

namespace nimbrel::identity {

// Does nothing when base_dir holds no `identity.key`. Otherwise moves the
// database files, `bootstrap.json` and `blobs` into the identity's folder,
// writes its meta.json (named by the id's first 12 hex digits, both times
// `now_ms`) and `active_identity`, then moves `identity.key`. Fails with
// "invalid legacy identity.key" for a key that is not 32 bytes and with
// "cannot migrate {name}: it exists in the identity folder too" when an entry
// to move is already in the identity's folder.
void migrate_legacy_layout(const std::filesystem::path& base_dir, std::uint64_t now_ms);

}  // namespace nimbrel::identity
