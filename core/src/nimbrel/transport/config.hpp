// Settings of an endpoint and of the connections it makes, with the values a
// node runs with. Tests shorten the timeouts and point discovery at loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/transport/udp_socket.hpp"

namespace nimbrel::transport {

inline constexpr const char* kAlpn = "nimbrel/3";

struct DiscoveryConfig {
    // Where announcements are sent and heard. The default is a site-local
    // multicast group of our own; tests use loopback unicast addresses.
    UdpEndpoint listen{boost::asio::ip::make_address("0.0.0.0"), 47731};
    std::vector<UdpEndpoint> announce_to{
        UdpEndpoint{boost::asio::ip::make_address("239.255.77.31"), 47731}};
    bool join_multicast = true;
    std::chrono::milliseconds interval{5000};
    // A peer not heard from for this long is forgotten.
    std::chrono::milliseconds expiry{30000};
    // Peers kept at most; beyond, new ids are ignored until others expire
    // (first come, so a flood of forged ids cannot push out real peers).
    std::size_t max_peers = 256;
};

struct EndpointConfig {
    explicit EndpointConfig(SecretKey k) : key(std::move(k)) {}

    SecretKey key;
    std::vector<std::string> alpns{kAlpn};
    // Empty: the unspecified IPv4 and IPv6 addresses, port 0.
    std::vector<UdpEndpoint> bind;

    std::chrono::milliseconds handshake_timeout{10000};
    // Above the 30 s keep-alive the mesh sends on its links.
    std::chrono::milliseconds idle_timeout{45000};
    // PINGs that keep NAT bindings open; zero for none.
    std::chrono::milliseconds keep_alive{15000};

    std::size_t max_udp_payload = 1452;
    // Send max_udp_payload from the first packet (loopback benchmarks only).
    bool jumbo_datagrams = false;

    std::uint64_t stream_window = 8 * 1024 * 1024;
    std::uint64_t max_stream_window = 64 * 1024 * 1024;
    std::uint64_t connection_window = 16 * 1024 * 1024;
    std::uint64_t max_connection_window = 96 * 1024 * 1024;
    // Streams the peer may have open at once, of each kind. A mesh link
    // carries tens of requests and pushes at a time; a peer that opens more
    // waits for the ones we have taken to end.
    std::uint64_t max_concurrent_bidi_streams = 256;
    std::uint64_t max_concurrent_uni_streams = 256;
    // Bytes that frames still being read may hold, per connection; they also
    // count against frame_budget_process (the process-wide budget when null).
    std::size_t frame_budget_per_connection = 64 * 1024 * 1024;
    std::shared_ptr<runtime::ByteBudget> frame_budget_process;
    // Data a writer may queue on one stream beyond what the peer acknowledged.
    std::size_t stream_send_buffer = 8 * 1024 * 1024;

    // Incoming attempts waiting for accept(); later ones are refused.
    std::size_t max_pending_incoming = 256;
    // Admission of incoming handshakes (attempts waiting for accept() or
    // handshaking). From retry_threshold of them, or retry_per_source from
    // one address, a client first proves its address with a Retry, so that
    // forged packets cost no state; proven ones are refused ("busy") from
    // max_handshakes, or max_handshakes_per_source from one address.
    // Accepted attempts that ended before their handshake finished count
    // toward the two Retry thresholds (not the refusals) for one
    // handshake_timeout after, as if they still held their slots.
    std::size_t retry_threshold = 64;
    std::size_t retry_per_source = 32;
    std::size_t max_handshakes = 256;
    std::size_t max_handshakes_per_source = 96;
    // Stateless resets answering packets of unknown connections, per second.
    std::size_t stateless_resets_per_second = 100;

    // Local-network discovery; none = off.
    std::optional<DiscoveryConfig> discovery;

    // The clock of every timer and timestamp of the transport; none: real
    // time. A virtual clock runs handshake and idle limits in tests, with
    // the io_context driven by the clock (datagrams still move for real).
    std::shared_ptr<runtime::Clock> clock;

    // Test hooks: a shim under every socket, and a client that offers no certificate.
    std::shared_ptr<LinkShim> shim;
    bool present_certificate = true;
};

}  // namespace nimbrel::transport
