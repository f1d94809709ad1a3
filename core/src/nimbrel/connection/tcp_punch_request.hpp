// Asking a post's holder to punch a TCP path towards a browser: find or make
// a connection to the holder, one TcpPunchRequest, and the holder's HTTP
// address from its TcpPunchResult when the punch was attempted.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"

namespace nimbrel::connection {

class ActorServices;

inline constexpr std::size_t kTcpPunchReplyMax = 4096;

// Awaited by the actor without the manager's lock (it locks only to look the
// holder's connection up). Fails with "No address for punch target",
// "Invalid endpoint ID", "payload too large: N bytes (max 4096)", a time-out,
// or the transport's and the reader's errors.
boost::asio::awaitable<std::optional<std::string>> tcp_punch_exchange(const ManagerHandle& manager,
                                                                      ActorServices& services, const NodeId& holder,
                                                                      std::string browser_ip,
                                                                      const types::PostId& post_id);

}  // namespace nimbrel::connection
