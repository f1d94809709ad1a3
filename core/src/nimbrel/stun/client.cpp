/*
 * Finds out how a NAT maps one UDP socket by asking two STUN servers in turn and comparing their
 * answers. Each query resolves the server to an IPv4 address, sends one request with a random
 * transaction id, then reads the socket under a time limit until a datagram with that id arrives.
 * Failures become an empty result and a log line, so detection goes on with whatever answers it
 * has, while cancellation passes through to the caller. The two queries share one socket and must
 * run one after the other.
 */
#include "nimbrel/stun/client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/stun/message.hpp"
#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::stun {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

auto log() { return util::logger("stun"); }

std::string endpoint_text(const std::optional<udp::endpoint>& ep) {
    if (!ep) return "none";
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    if (ep->address().is_v6()) return "[" + ep->address().to_string() + "]:" + std::to_string(ep->port());
    return ep->address().to_string() + ":" + std::to_string(ep->port());
}

// The first IPv4 address of `server`, none when it has none. Throws on a
// resolver error (or a text without a usable port).
asio::awaitable<std::optional<udp::endpoint>> resolve_v4(std::string_view server) {
    auto colon = server.rfind(':');
    if (colon == std::string_view::npos) throw Error("missing port");
    std::string host(server.substr(0, colon));
    std::string port(server.substr(colon + 1));
    boost::system::error_code ec;
    auto literal = asio::ip::make_address_v4(host, ec);
    // An IPv4 literal takes this path and needs no resolver, so its port must be numeric; for any
    // other host the port text goes to the resolver as it is.
    if (!ec) {
        unsigned long n = 0;
        try {
            std::size_t used = 0;
            n = std::stoul(port, &used);
            // stoul stops at the first non-digit, so the count of characters used catches trailing
            // text: "3478x" parses as 3478 with 4 of 5 characters used and is refused.
            if (used != port.size() || n > 65535) throw Error("invalid port");
        } catch (const std::logic_error&) {
            throw Error("invalid port");
        }
        co_return udp::endpoint(literal, static_cast<std::uint16_t>(n));
    }
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    for (const auto& entry : results) {
        // IPv6 results are skipped because the detection socket is opened for IPv4 only.
        if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
    }
    co_return std::nullopt;
}

// A STUN message of the transaction `id`: the magic cookie and the id in
// its header.
bool of_transaction(std::span<const std::uint8_t> datagram, const TransactionId& id) {
    constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};
    // The size check comes first because the comparisons below read up to byte 19. The top two
    // bits of the first byte are zero in every STUN message.
    if (datagram.size() < 20 || (datagram[0] & 0xC0) != 0) return false;
    return std::equal(kCookie.begin(), kCookie.end(), datagram.begin() + 4) &&
           std::equal(id.begin(), id.end(), datagram.begin() + 8);
}

// Reads datagrams until one belongs to the request `id` names, and gives
// its mapped address (none for an answer without one). A stray datagram
// (another transaction, no STUN at all) is passed over.
asio::awaitable<std::optional<udp::endpoint>> receive_answer(udp::socket& socket, TransactionId id) {
    std::array<std::uint8_t, 256> buffer{};
    // The loop has no limit of its own; stun_query bounds it with a timeout. A datagram with the
    // right id ends it even if parsing finds no address, as with an error response.
    for (;;) {
        udp::endpoint sender;  // not examined: the transaction id decides
        auto n = co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
        const std::span<const std::uint8_t> datagram(buffer.data(), n);
        if (of_transaction(datagram, id)) co_return parse_xor_mapped_address(datagram, id);
    }
}

}  // namespace

asio::awaitable<std::optional<udp::endpoint>> stun_query(udp::socket& socket, std::string_view server,
                                                         runtime::Clock& clock, std::chrono::milliseconds limit) {
    std::optional<udp::endpoint> target;
    try {
        target = co_await resolve_v4(server);
    } catch (const std::exception& e) {
        // Cancellation must not be turned into an empty answer, or the caller would carry on with
        // work that was meant to stop. The send and receive handlers below keep the same rule.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("STUN DNS resolution failed: server={} error={}", server, e.what());
        co_return std::nullopt;
    }
    if (!target) co_return std::nullopt;

    auto request = build_binding_request();
    // The id is read back from the request bytes, so the receive loop matches exactly what was
    // sent.
    auto id = transaction_id_of(request);
    try {
        co_await socket.async_send_to(asio::buffer(request), *target, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("STUN send failed: server={} error={}", server, e.code().message());
        co_return std::nullopt;
    }

    // Two levels of optional: the outer one is empty when the time ran out, the inner one when an
    // answer came without a usable address.
    std::optional<std::optional<udp::endpoint>> got;
    try {
        // The limit covers only the wait for the answer; name resolution and sending come before
        // it and are not counted.
        auto limited = runtime::timeout(clock, limit, receive_answer(socket, id));
        got = co_await std::move(limited);
    } catch (const boost::system::system_error& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("STUN recv failed: server={} error={}", server, e.code().message());
        co_return std::nullopt;
    }
    if (!got) {
        log()->debug("STUN query timed out (3s): server={}", server);
        co_return std::nullopt;
    }
    co_return *got;
}

asio::awaitable<NatClass> detect_nat_type(std::uint16_t local_port, const StunConfig& config,
                                          runtime::Clock& clock) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) util::close_on_exec(socket.native_handle());
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // A failed open skips the bind, so ec still holds the first error here. The default NatClass
    // returned is Unknown for both type and mapping.
    if (ec) {
        log()->warn("Failed to bind UDP socket for STUN: error={}", ec.message());
        co_return NatClass{};
    }
    std::optional<std::uint16_t> own_port;
    auto local = socket.local_endpoint(ec);
    // If the port can't be read it stays empty, and classification can then give Easy but not
    // Public.
    if (!ec) own_port = local.port();

    // The second query starts only after the first has ended. Each receive loop drops datagrams of
    // other transactions, so two loops on this socket could discard each other's answers. A late
    // answer to the first query is dropped by the second in the same way. Both must use this
    // socket, since the comparison is about how one local port is mapped.
    auto q1 = stun_query(socket, config.servers[0], clock, config.query_timeout);
    auto mapped1 = co_await std::move(q1);
    auto q2 = stun_query(socket, config.servers[1], clock, config.query_timeout);
    auto mapped2 = co_await std::move(q2);

    auto result = classify_nat(own_port, mapped1, mapped2);
    if (mapped1 && mapped2) {
        log()->debug("STUN results: server1={} mapped1={} server2={} mapped2={} local_port={}", config.servers[0],
                     endpoint_text(mapped1), config.servers[1], endpoint_text(mapped2), local_port);
    } else if (mapped1 || mapped2) {
        log()->debug("Only one STUN server responded, assuming Easy: mapped={}",
                     endpoint_text(mapped1 ? mapped1 : mapped2));
    } else {
        log()->warn("Both STUN servers unreachable, NAT type unknown");
    }
    // Reusing ec keeps a close error from throwing; the result is already decided.
    socket.close(ec);
    co_return result;
}

}  // namespace nimbrel::stun
