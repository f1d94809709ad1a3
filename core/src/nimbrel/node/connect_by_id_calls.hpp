// Every call the connect cascade and its relay stage make of the network
// front, the connection actor and the database, behind one small interface:
// the cascade's own logic (connect_by_id.cpp, relay_stage.cpp) decides, and
// this is all it may do. The node's implementation goes to the real network;
// tests give one that records the calls and answers from a script.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/relays.hpp"
#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::node {

class Node;

using types::NodeId;

// A target reached only through a relay's pipe: the relay that carries it
// and the stream the target accepted, good for one read-only request.
// Nothing else stands for the target: a later request asks the relay for a
// pipe of its own.
struct RelayedPipe {
    network::RelayOffer offer;
    protocol::BiStream pipe;
};

// How a cascade that succeeded left the target: linked (a mesh link or a
// session, `relayed` empty), or behind a relay's pipe.
struct Reached {
    std::optional<RelayedPipe> relayed;
};

class ConnectCalls {
public:
    virtual ~ConnectCalls() = default;

    virtual runtime::Clock& clock() = 0;

    // ----- the connection actor; a missing answer is false or empty -----
    virtual boost::asio::awaitable<bool> is_connected(NodeId peer) = 0;
    virtual boost::asio::awaitable<bool> has_session(NodeId peer) = 0;
    virtual boost::asio::awaitable<bool> is_likely_unreachable(NodeId peer) = 0;
    // An address text of the node, none, or an error.
    virtual boost::asio::awaitable<std::optional<std::string>> resolve_address(NodeId target) = 0;
    virtual boost::asio::awaitable<std::vector<connection::RelayCandidate>> find_relays_for(NodeId target) = 0;
    virtual boost::asio::awaitable<types::NatProfile> our_nat_profile() = 0;
    virtual boost::asio::awaitable<void> add_session(NodeId peer, transport::Connection conn,
                                                     types::SessionReachMethod method) = 0;
    virtual void mark_unreachable(NodeId peer) = 0;
    virtual void mark_reachable(NodeId peer) = 0;

    // ----- the database, one pooled connection per call -----
    // Fails with the database's error.
    virtual boost::asio::awaitable<std::optional<types::SocialRouteEntry>> get_social_route(NodeId target) = 0;
    // Fails with the database's error.
    virtual boost::asio::awaitable<bool> is_relay_cooldown(NodeId target, std::uint64_t window_ms) = 0;
    virtual boost::asio::awaitable<types::NatProfile> get_peer_nat_profile(NodeId target) = 0;
    // Fails with the database's error.
    virtual boost::asio::awaitable<void> record_relay_miss(NodeId target) = 0;

    // ----- the network front -----
    // "<64 hex>@<address text>" or a bare id, with the connect string's errors.
    virtual boost::asio::awaitable<transport::EndpointAddr> parse_connect_string(std::string text) = 0;
    virtual boost::asio::awaitable<void> connect_to_peer(NodeId peer, transport::EndpointAddr addr) = 0;
    virtual boost::asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(NodeId target) = 0;
    virtual boost::asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId target) = 0;
    virtual boost::asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce(NodeId relay,
                                                                                              NodeId target,
                                                                                              std::uint8_t ttl) = 0;
    // A connection to the target through both NATs, or none.
    virtual boost::asio::awaitable<std::optional<transport::Connection>> hole_punch(
        NodeId target, std::vector<std::string> addresses, types::NatProfile own, types::NatProfile theirs) = 0;
    // The relay's pipe to the target, once the target accepted it; fails
    // with the refusal's reason, "relay peer disconnected" or "session relay
    // timed out".
    virtual boost::asio::awaitable<protocol::BiStream> open_session_relay(NodeId relay, NodeId target,
                                                                          protocol::RequestId intro_id) = 0;
};

// The calls as the node makes them: through its network front, its
// connection handle and its storage pool.
std::shared_ptr<ConnectCalls> node_connect_calls(std::shared_ptr<Node> node);

}  // namespace nimbrel::node
