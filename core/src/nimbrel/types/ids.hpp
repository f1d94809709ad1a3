// The 32-byte identifiers every record carries: node ids (Ed25519 public
// keys), post ids, blob ids and group ids (BLAKE3 hashes). In JSON records
// they are arrays of 32 integers; in text and commands 64 lowercase hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::types {

using Id32 = std::array<std::uint8_t, 32>;
using NodeId = Id32;
using PostId = Id32;
using BlobId = Id32;
using GroupId = Id32;

// 64 lowercase hexadecimal digits.
std::string id_to_hex(const Id32& id);
// Exactly 64 hexadecimal digits (either case), else nullopt.
std::optional<Id32> id_from_hex(std::string_view text);

}  // namespace nimbrel::types
