// Hexadecimal text of 32-byte identifiers.
#include "nimbrel/types/ids.hpp"

#include "nimbrel/util/hex.hpp"

namespace nimbrel::types {

std::string id_to_hex(const Id32& id) { return util::hex_encode(id); }

std::optional<Id32> id_from_hex(std::string_view text) { return util::hex_decode_array<32>(text); }

}  // namespace nimbrel::types
