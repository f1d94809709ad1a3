// Connect strings through the node's resolver and blocking pool.
#include "nimbrel/node/resolve.hpp"

#include <utility>

#include "nimbrel/node/node.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<protocol::EndpointAddr> resolve_connect_string(const Node& node, std::string text) {
    const auto at = text.find('@');
    // Everything after the first '@' must parse as a socket address to count as literal; otherwise
    // it is taken for a host name that may block.
    const bool literal =
        at == std::string::npos || util::parse_socket_address(std::string_view(text).substr(at + 1)).has_value();
    protocol::HostResolver resolver = node.resolver ? node.resolver : protocol::HostResolver(protocol::resolve_host_system);
    if (literal || !node.blocking_pool) co_return protocol::parse_connect_string(text, resolver);
    // The closure owns the text and resolver, so the work on the pool does not depend on this
    // coroutine's copies.
    auto resolving = node.blocking_pool->run(
        [text = std::move(text), resolver = std::move(resolver)] { return protocol::parse_connect_string(text, resolver); });
    co_return co_await std::move(resolving);
}

}  // namespace nimbrel::node
