// The anchor's check of its own advertised address from outside: a mesh
// peer (the reporter) asks one of its neighbours that is no mesh peer of ours
// (the witness) to open a fresh connection to that address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::connection {

inline constexpr std::chrono::seconds kAnchorProbeLimit{20};
inline constexpr std::uint64_t kAnchorProbeResultMax = 4096;

// This node's publicly routable endpoint addresses in the endpoint's order,
// with the UPnP external address first unless it is already listed.
std::vector<std::string> probe_candidate_addresses(const std::vector<SocketAddr>& endpoint_addrs,
                                                   const std::optional<SocketAddr>& upnp_external_addr);

// Picks the witness and its reporter, the advertised address and a fresh
// probe id on the locked manager (the database is taken under the lock).
// None without a witness whose reporter is a mesh peer, without an
// advertised address (always when not an anchor) or on a database error.
boost::asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager& manager);

// The request on a new stream of the reporter's connection, without the
// manager, within kAnchorProbeLimit (running out reports unreachable).
boost::asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(runtime::Clock& clock, AnchorProbeData data);
// The same on a stream already opened.
boost::asio::awaitable<AnchorProbeOutcome> run_anchor_probe_on(runtime::Clock& clock, protocol::BiStream stream,
                                                               protocol::AnchorProbeRequestPayload request);

protocol::AnchorProbeRequestPayload anchor_probe_request(const AnchorProbeData& data);

}  // namespace nimbrel::connection
