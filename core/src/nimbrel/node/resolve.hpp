// Connect strings the node is given (the bootstrap and anchor files, the
// user's connect, referrals) become endpoint addresses here, and only here:
// the text is checked on the caller's task, and a host-name lookup, the one
// blocking step, goes through the node's resolver on its blocking pool.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/connect_string.hpp"

namespace nimbrel::node {

class Node;

// "<node id>" or "<node id>@<address or host>:<port>", with the errors of
// protocol::parse_connect_string. Literal addresses and bare node ids never
// touch the blocking pool.
boost::asio::awaitable<protocol::EndpointAddr> resolve_connect_string(const Node& node, std::string text);

}  // namespace nimbrel::node
