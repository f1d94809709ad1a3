// A node's QUIC endpoint: one UDP socket per address family serving inbound
// and outbound connections alike, dials by node id and address list, and the
// stream of incoming attempts, each of which may be refused before its
// handshake. Copies share the endpoint; it closes when the last copy, and
// the last connection made through it, are gone, or earlier by close().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/transport/config.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/discovery.hpp"
#include "nimbrel/protocol/endpoint_addr.hpp"
#include "nimbrel/transport/keys.hpp"

namespace nimbrel::transport {

namespace detail {
struct EndpointHandle;
struct IncomingState;
}

// What a dial needs: the node id the peer must prove, and where to try it
// (tried in the set's order).
using EndpointAddr = protocol::EndpointAddr;

// How one dial runs.
struct DialOptions {
    // How long the handshake may take; none: the endpoint's handshake_timeout.
    // A caller that races its own deadline sets this no shorter, so that its
    // deadline is what ends the dial.
    std::optional<std::chrono::milliseconds> handshake_timeout;
};

// A dial over several addresses tries them in list order, this far apart,
// and no more of them than this.
inline constexpr std::chrono::milliseconds kDialStagger{250};
inline constexpr std::size_t kMaxDialAddresses = 8;

// What the endpoint is busy with, for admission decisions above it.
struct AttemptCounts {
    std::size_t incoming_waiting = 0;      // not yet accepted or refused
    std::size_t incoming_handshaking = 0;  // accepted, handshake running
    std::size_t outgoing_handshaking = 0;  // our dials, handshake running
    std::size_t connections = 0;           // every connection the endpoint still keeps
};

class Incoming {
public:
    Incoming() = default;
    Incoming(std::shared_ptr<detail::EndpointHandle> ep, std::shared_ptr<detail::IncomingState> st);
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();  // refuses the attempt when neither accept nor refuse was called

    explicit operator bool() const { return state_ != nullptr; }
    const UdpEndpoint& remote_address() const;

    // Runs the handshake; fails with the reason when it does not complete.
    boost::asio::awaitable<Connection> accept();
    // Answers with a refusal; the dialler's connect fails at once.
    void refuse();

private:
    std::shared_ptr<detail::EndpointHandle> ep_;
    std::shared_ptr<detail::IncomingState> state_;
};

class Endpoint {
public:
    Endpoint() = default;
    // Binds at once; fails with the socket's error for a bad or busy address.
    static Endpoint bind(const boost::asio::any_io_executor& ex, EndpointConfig config);
    // A throw-away endpoint with a fresh key on ports the system chooses.
    static Endpoint bind_temporary(const boost::asio::any_io_executor& ex);

    explicit operator bool() const { return handle_ != nullptr; }
    const NodeId& node_id() const;
    // The local addresses of the sockets, as bound (possibly unspecified).
    const std::vector<UdpEndpoint>& bound_sockets() const;
    // The addresses peers can dial: each interface address times the port,
    // link-local addresses left out.
    std::vector<UdpEndpoint> direct_addresses() const;
    EndpointAddr addr() const;

    // Dials the addresses kDialStagger apart (the next one at once when
    // every attempt so far failed), at most kMaxDialAddresses of them; the
    // first handshake to complete wins. Fails with the reason of the first
    // attempt when none does. A cancelled dial leaves nothing behind: its
    // attempts send one close each and are gone.
    boost::asio::awaitable<Connection> connect(EndpointAddr target, std::string alpn = kAlpn,
                                               DialOptions options = {});
    boost::asio::awaitable<Connection> connect(EndpointAddr target, DialOptions options) {
        return connect(std::move(target), kAlpn, options);
    }
    boost::asio::awaitable<AttemptCounts> attempt_counts() const;
    // The next incoming attempt; fails with "endpoint closed" once closed.
    boost::asio::awaitable<Incoming> accept();
    // Closes every connection (code 0) and the sockets.
    boost::asio::awaitable<void> close();

    // Peers heard on the local network (empty with discovery off).
    boost::asio::awaitable<std::vector<DiscoveredPeer>> discovered_peers() const;
    // The next newly heard peer; fails with "discovery is off" without discovery.
    boost::asio::awaitable<DiscoveredPeer> next_discovered() const;

private:
    std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace nimbrel::transport
