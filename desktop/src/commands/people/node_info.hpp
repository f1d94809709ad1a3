// The connect string this node shows for itself: its id, "@" and the first
// address it knows of, or the bare id when it knows none.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::desktop::commands::people {

// The address comes from, in this order: the network's HTTP address text,
// the first address of our own peer record, the first of the endpoint's
// addresses (IPv4 before IPv6, then by address, then by port).
std::string connect_string_for(const types::NodeId& own, const std::optional<std::string>& http_addr,
                               const std::optional<types::SocketAddr>& recorded,
                               const std::set<types::SocketAddr>& endpoint);

}  // namespace nimbrel::desktop::commands::people
