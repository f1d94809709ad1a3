// Column forms shared by the network-state areas: address lists and id lists
// as compact JSON, checked id reads, saturating age cut-offs, and a hash set
// of node ids for the in-memory set work.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/net_types.hpp"

namespace nimbrel::storage {

struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const noexcept;
};
using NodeIdSet = std::unordered_set<NodeId, NodeIdHash>;

// The standard address text (address_text.hpp) for the node's socket-address type.
std::string socket_addr_text(const SocketAddr& address);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

namespace net {

// now minus age as a signed 64-bit value, saturating instead of wrapping, so
// that a huge age gives a cut-off before every row, never one after them.
std::int64_t cutoff_ms(std::uint64_t now_ms, std::uint64_t age_ms);

// A BLOB of exactly 32 bytes, else "invalid node id length: {}"; another
// storage class fails with the database layer's column type error.
NodeId read_node_id(const Stmt& row, int col);
std::optional<NodeId> read_optional_node_id(const Stmt& row, int col);

// Address lists: a compact JSON array of address texts; reading never fails
// (not an array of strings gives nothing, unparsable strings are skipped).
std::string address_list_json(const std::vector<SocketAddr>& addresses);
std::vector<SocketAddr> read_address_list(std::string_view json);

// A JSON array of strings, or nothing when the text is not one.
std::optional<std::vector<std::string>> read_string_array(std::string_view json);
std::string string_array_json(const std::vector<std::string>& strings);

}  // namespace net
}  // namespace nimbrel::storage
