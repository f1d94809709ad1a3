// Node id text and connect strings. Parsing is split around the one step
// that may block, the name lookup, so that the task form can hand that step
// to the blocking pool and do everything else where it runs.
#include "nimbrel/protocol/connect_string.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrel/crypto/point_check.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;

// A connect string checked up to its name lookup: the result so far, and the
// host still to look up (with the port and the address part as typed).
struct Parsed {
    EndpointAddr result;
    std::optional<std::string> host;
    std::uint16_t port = 0;
    std::string_view address;
};

Parsed parse_until_lookup(std::string_view text) {
    const auto at = text.find('@');
    Parsed p;
    p.result.node_id = parse_node_id_hex(text.substr(0, at));
    if (!crypto::is_valid_ed25519_public_key(p.result.node_id))
        throw Error("invalid ed25519 public key: not a curve point");
    if (at == std::string_view::npos) return p;

    p.address = text.substr(at + 1);
    if (const auto literal = util::parse_socket_address(p.address)) {
        p.result.direct_addresses.insert(*literal);
        return p;
    }
    const auto colon = p.address.rfind(':');
    if (colon == std::string_view::npos) throw Error("invalid socket address");
    const auto port = util::parse_port(p.address.substr(colon + 1));
    if (!port) throw Error("invalid port value");
    p.port = *port;
    p.host.emplace(p.address.substr(0, colon));
    return p;
}

EndpointAddr with_resolved(Parsed p, const std::vector<asio::ip::address>& resolved) {
    if (resolved.empty()) throw Error(fmt::format("could not resolve address: {}", p.address));
    for (const auto& ip : resolved) p.result.direct_addresses.insert({ip, p.port});
    return std::move(p.result);
}

}  // namespace

NodeIdBytes parse_node_id_hex(std::string_view text) {
    const auto bytes = util::hex_decode_or_fail(text);
    if (bytes.size() != 32) throw Error(fmt::format("expected 32 bytes, got {}", bytes.size()));
    NodeIdBytes id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

std::vector<asio::ip::address> resolve_host_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw Error(fmt::format("failed to look up {}: {}", host, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    return out;
}

EndpointAddr parse_connect_string(std::string_view text, const HostResolver& resolver) {
    Parsed p = parse_until_lookup(text);
    if (!p.host) return std::move(p.result);
    const auto resolved = resolver(*p.host);
    return with_resolved(std::move(p), resolved);
}

asio::awaitable<EndpointAddr> parse_connect_string(std::string text, asio::any_io_executor blocking_pool,
                                                   HostResolver resolver) {
    Parsed p = parse_until_lookup(text);  // p.address views `text`, which this frame keeps
    if (!p.host) co_return std::move(p.result);
    auto lookup = [resolver = std::move(resolver), host = *p.host]() -> asio::awaitable<std::vector<asio::ip::address>> {
        co_return resolver(host);
    };
    // A named object, not a temporary, inside the co_await: GCC 12 destroys
    // such temporaries too early.
    const auto resolved = co_await asio::co_spawn(blocking_pool, std::move(lookup), asio::use_awaitable);
    co_return with_resolved(std::move(p), resolved);
}

}  // namespace nimbrel::protocol
