// A long-lived mesh link to a peer: the dial, the registration in a local
// slot, the initial exchange and, once the peer accepts, the link's stream
// loop. The address dialled is stored only once the dial has made a
// connection, and then added to the peer's stored addresses, never put in
// their place, so a dead address leaves what was stored as it was. A refusal
// withdraws the registration and closes the link, remembers the peer it
// redirects to for the growth loop (never dialled from here) and fails with
// "mesh refused: slots full"; a peer reporting our identity active elsewhere
// raises the network's duplicate flag and keeps the link.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::network {

inline constexpr const char* kMeshRefused = "mesh refused: slots full";

// The whole call, its dial (15 s), registration and exchange (10 s) together.
inline constexpr std::chrono::seconds kConnectToPeerLimit{30};
inline constexpr const char* kConnectToPeerTimedOut = "connect to peer timed out (30s)";

// Succeeds at once for our own id or a peer already linked. Fails with the
// dial's error ("connect timed out (15s)" after 15 s), the exchange's error
// ("initial exchange timed out" after 10 s), kMeshRefused, or, when the steps
// together pass kConnectToPeerLimit, kConnectToPeerTimedOut (the link is then
// withdrawn and closed).
boost::asio::awaitable<void> connect_to_peer(const Outbound& out, NodeId peer, transport::EndpointAddr address);

// What a refusal's redirect gives: the peer to remember and its parsed
// addresses a peer can be at (is_punchable_address; loopback ones only when
// `on_loopback`), at most 16, the first ones; or none when the id is not 64
// hexadecimal digits or is `ours`.
struct RedirectPeer {
    NodeId id{};
    std::vector<SocketAddr> addresses;
};
std::optional<RedirectPeer> parse_redirect(const types::PeerWithAddress& redirect, const NodeId& ours,
                                           bool on_loopback = true);

// Stores a refusal's redirect peer and wakes the growth loop. The refusing
// node chooses the redirect, so it never replaces what is stored: a peer not
// known yet is stored with the redirect's addresses, a known one keeps its
// own and gains only those new to it, up to 16 in all. A redirect without a
// usable address leaves the stored ones as they were. Storage errors are
// dropped.
boost::asio::awaitable<void> remember_redirect(const Outbound& out, const std::optional<types::PeerWithAddress>& redirect);

// Withdraws the peer's mesh registration if it still holds `conn` (a newer
// link of the same peer is left alone).
boost::asio::awaitable<void> withdraw_registration(const Outbound& out, const NodeId& peer,
                                                   const transport::Connection& conn);

}  // namespace nimbrel::network
