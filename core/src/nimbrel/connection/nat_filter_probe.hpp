// How this node's NAT filters unsolicited traffic, asked of an anchor: the
// anchor dials back from a temporary endpoint with a fresh key on a port the
// requester never sent to; getting through within 2 s means `open`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/peer_slots.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

inline constexpr std::uint64_t kNatFilterProbeMax = 256;
inline constexpr std::chrono::seconds kNatFilterReplyLimit{10};
inline constexpr std::chrono::seconds kNatFilterDialLimit{2};
// Probes the anchor side runs at once, over all requesters.
inline constexpr std::size_t kMaxNatFilterProbes = 8;

// Requester: over the existing mesh link or session to `anchor`, asks for a
// probe and hands the verdict to the manager. Fails with "no connection to
// anchor", a stream error, a wrong reply or, 10 s after the stream was asked
// for, "NAT filter probe response timed out after 10s"; the verdict is then
// unchanged.
boost::asio::awaitable<types::NatFiltering> request_nat_filter_probe(runtime::Clock& clock, ConnHandle& handle,
                                                                     const types::NodeId& anchor);
// The exchange on a stream already opened: the anchor's `reachable`.
boost::asio::awaitable<bool> request_nat_filter_probe_on(runtime::Clock& clock, protocol::BiStream stream,
                                                         const types::NodeId& our_node_id);

// Anchor: probes in flight, one per requester and kMaxNatFilterProbes in all.
// Shared by every stream handler of the node.
class NatFilterProbeSlots : public PeerSlots {
public:
    explicit NatFilterProbeSlots(std::size_t limit = kMaxNatFilterProbes) : PeerSlots(limit) {}
};

// Anchor: answers one probe request on `send`. Without an observed address
// the answer is `false` at once and nothing is probed; over the limits the
// stream is reset unanswered, so the requester's filtering stays unknown.
// Fails only when the answer cannot be written or finished.
boost::asio::awaitable<void> handle_nat_filter_probe(const boost::asio::any_io_executor& executor,
                                                     runtime::Clock& clock, protocol::SendStream& send,
                                                     const types::NodeId& requester,
                                                     std::optional<types::SocketAddr> observed,
                                                     const std::shared_ptr<NatFilterProbeSlots>& slots);

// The same for a request as it arrived: only a request that names the
// authenticated peer of its connection is probed; one naming another node
// (a probe of someone else's address) is answered false at once.
boost::asio::awaitable<void> handle_nat_filter_probe(const boost::asio::any_io_executor& executor,
                                                     runtime::Clock& clock, protocol::SendStream& send,
                                                     const protocol::NatFilterProbePayload& request,
                                                     const types::NodeId& authenticated_peer,
                                                     std::optional<types::SocketAddr> observed,
                                                     const std::shared_ptr<NatFilterProbeSlots>& slots);

// One dial to `requester` at `observed` from a temporary endpoint, within
// 2 s; the endpoint is closed before returning. Fails when it cannot bind or
// the id is no valid public key.
boost::asio::awaitable<bool> probe_from_different_port(const boost::asio::any_io_executor& executor,
                                                       runtime::Clock& clock, types::SocketAddr observed,
                                                       const types::NodeId& requester);

}  // namespace nimbrel::connection
