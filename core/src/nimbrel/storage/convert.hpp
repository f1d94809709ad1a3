// Row conversions shared by every table area: id BLOBs of exactly 32 bytes,
// JSON lists of hexadecimal node ids, and the sealing of seeds at rest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

// Exactly 32 bytes, else "invalid node id length: <n>".
types::NodeId blob_to_nodeid(std::span<const std::uint8_t> bytes);
// Exactly 32 bytes, else "invalid post id length: <n>".
types::PostId blob_to_postid(std::span<const std::uint8_t> bytes);
// Exactly 32 bytes, else nothing (for readers that skip malformed rows).
std::optional<std::array<std::uint8_t, 32>> blob_to_id32(std::span<const std::uint8_t> bytes);

// A JSON array of 64-digit hexadecimal ids; bad entries are skipped, text that
// is not an array of strings reads as the empty list. Never fails.
std::vector<types::NodeId> parse_anchors_json(std::string_view text);
// The compact JSON array of 64 lowercase hexadecimal digits per id.
std::string node_ids_to_json(std::span<const types::NodeId> ids);

// Seeds are stored sealed under the user's data-protection key. A plain
// 32-byte value written before sealing existed is read unchanged.
std::vector<std::uint8_t> seal_seed(Db& db, std::span<const std::uint8_t> seed, std::string_view purpose);
std::vector<std::uint8_t> unseal_seed(Db& db, std::span<const std::uint8_t> stored, std::string_view purpose);

inline constexpr std::string_view kGroupSeedPurpose = "nimbrel/group-seed";
inline constexpr std::string_view kPostingSeedPurpose = "nimbrel/posting-identity-seed";

// A known value sealed under the key that sealed this database's seeds, kept
// in settings (hex) and written with the first seal. A lost or exchanged key
// would otherwise be replaced in silence and every sealed seed read as invalid.
inline constexpr std::string_view kProtectionCheckSetting = "data_protection_check";
// At open: fails with "data protection key does not open this database's
// sealed seeds" when the check value, or (in a file from before the check)
// an already sealed seed, does not open; such a file gains its check value.
void verify_data_protection(Db& db);

}  // namespace nimbrel::storage
