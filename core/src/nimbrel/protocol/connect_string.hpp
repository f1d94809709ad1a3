// Node ids typed as hexadecimal text and connect strings ("<node id>" or
// "<node id>@<host>:<port>"), as users enter them and the bootstrap and
// anchor files hold them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "nimbrel/protocol/endpoint_addr.hpp"

namespace nimbrel::protocol {

// Exactly 64 hexadecimal digits of either case. Errors: "Odd number of
// digits", "Invalid character '{}' at position {}", "expected 32 bytes, got
// {}". Does not check that the bytes are a valid public key.
NodeIdBytes parse_node_id_hex(std::string_view text);

// Host name lookup: every address the name resolves to; throws nimbrel::Error
// with the resolver's text when the lookup fails.
using HostResolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// The system resolver (getaddrinfo, both families). Blocks the calling
// thread until the lookup ends.
std::vector<boost::asio::ip::address> resolve_host_system(const std::string& host);

// Parses a connect string. The node id part is decoded as by
// parse_node_id_hex and must be a valid Ed25519 key ("invalid ed25519 public
// key: not a curve point"); the part after the first '@' is a literal socket
// address or host:port, resolved with `resolver`. Errors besides those:
// "invalid socket address", "invalid port value", "could not resolve
// address: {}" and the resolver's own. Blocks while the resolver runs.
EndpointAddr parse_connect_string(std::string_view text, const HostResolver& resolver = resolve_host_system);

// The same for a task on the run time: the text is checked at once, and a
// name lookup, the one blocking step, runs on `blocking_pool` (the executor
// of the blocking thread pool) while the task waits; it resumes on its own
// executor. Literal addresses and bare node ids never touch the pool.
boost::asio::awaitable<EndpointAddr> parse_connect_string(std::string text,
                                                          boost::asio::any_io_executor blocking_pool,
                                                          HostResolver resolver = resolve_host_system);

}  // namespace nimbrel::protocol
