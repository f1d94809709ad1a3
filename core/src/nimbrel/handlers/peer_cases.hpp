// The peer, relay and anchor cases of the node's request dispatch, and the
// anchor registration push: what the node answers about itself and its
// neighbours, the introductions and byte pipes it relays, and the anchor's
// referral and probe service. Every case trusts only the peer the transport
// authenticated for the stream; node ids inside a payload are claims.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/handlers/case_table.hpp"
#include "nimbrel/handlers/relay_pipe.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::handlers {

// Anchor probes served at once: one per sending peer, this many in all.
inline constexpr std::size_t kMaxAnchorProbes = 8;
// Hole punches back to introduced requesters running at once: one per
// requester, this many in all.
inline constexpr std::size_t kMaxPunchBacks = 8;

// What the cases share beyond the connection manager. Made once per node.
struct PeerServices {
    explicit PeerServices(boost::asio::any_io_executor executor)
        : tasks(std::make_shared<runtime::TaskSet>(executor, "peer-cases")), executor(std::move(executor)) {}

    // Work a case leaves running after its stream is answered (the punch
    // back to an introduced requester); stopped when the node closes.
    std::shared_ptr<runtime::TaskSet> tasks;
    boost::asio::any_io_executor executor;
    std::shared_ptr<connection::NatFilterProbeSlots> nat_probes =
        std::make_shared<connection::NatFilterProbeSlots>();
    std::shared_ptr<connection::NatFilterProbeSlots> anchor_probes =
        std::make_shared<connection::NatFilterProbeSlots>(kMaxAnchorProbes);
    std::shared_ptr<connection::NatFilterProbeSlots> punch_backs =
        std::make_shared<connection::NatFilterProbeSlots>(kMaxPunchBacks);
    std::shared_ptr<PipeSlots> pipes = std::make_shared<PipeSlots>();
    // The dispatch that serves the one request a piped session carries, at
    // its target end; set once the node's stream handler exists. Unset, a
    // piped session is refused as the target's side of an older node does.
    std::weak_ptr<connection::StreamHandler> piped_dispatch;
};

// Adds the rows: InitialExchange, AddressRequest, SocialCheckin, MeshPrefer,
// NatFilterProbe, TcpPunchRequest, RelayIntroduce, SessionRelay,
// AnchorReferralRequest and AnchorProbeRequest on request streams, and
// AnchorRegister on one-way streams.
void register_peer_cases(CaseTable& table, std::shared_ptr<PeerServices> services);

// The cases themselves, each as its row runs it.
boost::asio::awaitable<void> handle_initial_exchange(RequestCall call);
boost::asio::awaitable<void> handle_address_request(RequestCall call);
boost::asio::awaitable<void> handle_social_checkin(RequestCall call);
boost::asio::awaitable<void> handle_mesh_prefer(RequestCall call);
boost::asio::awaitable<void> handle_nat_filter_probe_case(RequestCall call, std::shared_ptr<PeerServices> services);
boost::asio::awaitable<void> handle_tcp_punch_request(RequestCall call);
boost::asio::awaitable<void> handle_relay_introduce(RequestCall call, std::shared_ptr<PeerServices> services);
boost::asio::awaitable<void> handle_session_relay(RequestCall call, std::shared_ptr<PeerServices> services);
boost::asio::awaitable<void> handle_anchor_referral_request(RequestCall call);
boost::asio::awaitable<void> handle_anchor_probe_request(RequestCall call, std::shared_ptr<PeerServices> services);
boost::asio::awaitable<void> handle_anchor_register_push(PushCall call);

// Enters a connected peer into the referral list (on an anchor only), on the
// locked manager; the caller has checked that the payload names the peer
// that sent it.
boost::asio::awaitable<void> handle_anchor_register(connection::ConnectionManager& m,
                                                    protocol::AnchorRegisterPayload payload);

}  // namespace nimbrel::handlers
