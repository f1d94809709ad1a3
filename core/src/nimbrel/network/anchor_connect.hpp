// The node's first steps toward an anchor: a link to it (a mesh link when
// the anchor has room, else a session), and a request for referrals to
// other peers registered with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::network {

inline constexpr std::uint64_t kAnchorReferralResponseMax = 4096;
// From opening the request stream to the end of the reply.
inline constexpr std::chrono::seconds kAnchorReferralLimit{10};

// Succeeds at once when the anchor has a mesh link or a session; otherwise
// a mesh link, or on a refusal ("mesh refused" in the error) a second dial
// kept as a direct session. Other failures come back unchanged.
boost::asio::awaitable<void> connect_to_anchor(const Outbound& out, NodeId anchor, transport::EndpointAddr address);

// Every IP socket address of the endpoint's current address, as text, in
// the endpoint's order.
std::vector<std::string> referral_request_addresses(const transport::EndpointAddr& current);

// The anchor's referrals as received (possibly none). Fails with "anchor
// peer not connected (mesh or session)", "actor dropped", "expected
// AnchorReferralResponse, got {}", the framing error of a reply over 4096
// bytes, "anchor referral request timed out" after 10 s, or a stream or
// JSON error.
boost::asio::awaitable<std::vector<protocol::AnchorReferral>> request_anchor_referrals(const Outbound& out,
                                                                                      NodeId anchor);

}  // namespace nimbrel::network
