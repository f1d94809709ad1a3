// Local-network discovery of our own: every few seconds a small datagram
// naming our node id and QUIC port goes to a multicast group (or, in tests,
// to loopback addresses); what others announce is kept as a table of peers.
// Announcements are not trusted beyond being a hint: a dial to a discovered
// address still has to prove the node id in its handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "nimbrel/transport/config.hpp"
#include "nimbrel/transport/keys.hpp"

namespace nimbrel::transport {

struct DiscoveredPeer {
    NodeId node_id{};
    UdpEndpoint address;
    std::chrono::steady_clock::time_point last_seen;
};

// The wire form: "NMBRLD1\0", the node id, the port (big-endian).
std::vector<std::uint8_t> encode_announcement(const NodeId& id, std::uint16_t port);
std::optional<std::pair<NodeId, std::uint16_t>> decode_announcement(std::span<const std::uint8_t> data);

class Discovery : public std::enable_shared_from_this<Discovery> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // Binds the listening socket at once; fails with the socket's error.
    Discovery(const Strand& strand, DiscoveryConfig config, NodeId self, std::uint16_t port);

    void start();
    void stop();

    // Strand only.
    std::vector<DiscoveredPeer> peers() const;
    std::vector<UdpEndpoint> addresses_of(const NodeId& id) const;
    boost::asio::awaitable<DiscoveredPeer> next();

private:
    boost::asio::awaitable<void> listen_loop();
    boost::asio::awaitable<void> announce_loop();
    void heard(const NodeId& id, const UdpEndpoint& addr);
    void expire();

    Strand strand_;
    DiscoveryConfig config_;
    NodeId self_;
    std::uint16_t port_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer announce_timer_;
    boost::asio::steady_timer news_signal_;
    std::map<NodeId, DiscoveredPeer> peers_;
    std::deque<DiscoveredPeer> news_;
    bool stopped_ = false;
};

}  // namespace nimbrel::transport
