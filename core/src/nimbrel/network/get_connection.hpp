// A connection to any node known by its id, for one request or one push:
// its mesh link, else its session, else a direct dial at its locally known
// address, else introductions through up to three relays, each followed by
// a hole punch. Never makes a mesh link and never runs the initial exchange;
// a punched connection is also kept as a session, a dialled one by nobody
// but the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::network {

// Around the whole direct dial (mesh dials get longer).
inline constexpr std::chrono::seconds kDirectDialLimit{5};

// A relay that introduced us to the target and said it had room to carry a
// piped session when the punch after it failed: where a read-only request
// can still go (session_relay.hpp).
struct RelayOffer {
    NodeId relay{};
    protocol::RequestId intro_id{};
};

// get_connection's failure; `relay_offer` is the first such relay, if any.
class PeerUnreachable : public Error {
public:
    PeerUnreachable(const std::string& message, std::optional<RelayOffer> offer)
        : Error(message), relay_offer(offer) {}
    std::optional<RelayOffer> relay_offer;
};

// Fails only with PeerUnreachable: "cannot reach peer {} (no direct path and
// no relay candidates)" or "cannot reach peer {} (direct unreachable, {}
// relay candidates exhausted)".
boost::asio::awaitable<transport::Connection> get_connection(const Outbound& out, NodeId target);

}  // namespace nimbrel::network
