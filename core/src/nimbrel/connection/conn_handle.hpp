// ConnHandle: how the rest of the node talks to the connection actor. Copies
// are cheap and share one command queue (256 commands) and three small cells
// of their own (HTTP flag, HTTP address, device role) that the actor never
// reads. Requests wait for room and for the answer; when no answer can come
// (the actor stopped or dropped the command) they return their failure
// value, or fail with "actor dropped" when their answer is a result.
// Notifications never wait: a full or closed queue drops them silently.
// Requests take their arguments by value, so a request created now and
// awaited later (co_spawn) holds no reference into its caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/conn_command.hpp"
#include "nimbrel/connection/connection_actor.hpp"
#include "nimbrel/runtime/channel.hpp"

namespace nimbrel::connection {

class ConnHandle {
public:
    explicit ConnHandle(runtime::Sender<ConnCommand> cmd_tx);

    // ----- shared state of the copies; nothing is sent -----
    void set_device_role(types::DeviceRole role);
    std::optional<types::DeviceRole> device_role() const;
    // The flag is stored before the address.
    void set_http_info(bool capable, std::optional<std::string> addr);
    bool is_http_capable() const { return http_capable_flag_->load(); }
    std::optional<std::string> http_addr() const;

    // ----- requests -----
    boost::asio::awaitable<bool> is_connected(NodeId peer);
    boost::asio::awaitable<std::size_t> connection_count();
    boost::asio::awaitable<std::vector<NodeId>> connected_peers();
    boost::asio::awaitable<std::vector<ConnectionInfo>> connection_info();
    boost::asio::awaitable<std::optional<transport::Connection>> get_connection(NodeId peer);
    boost::asio::awaitable<std::optional<transport::Connection>> get_any_connection(NodeId peer);
    boost::asio::awaitable<std::vector<MeshLink>> get_connection_map();
    boost::asio::awaitable<NodeId> our_node_id();
    boost::asio::awaitable<types::NatProfile> our_nat_profile();
    boost::asio::awaitable<types::NatType> nat_type();
    boost::asio::awaitable<types::NatFiltering> nat_filtering();
    boost::asio::awaitable<bool> has_session(NodeId peer);
    boost::asio::awaitable<bool> is_connected_or_session(NodeId peer);
    boost::asio::awaitable<std::vector<NodeId>> session_peer_ids();
    boost::asio::awaitable<std::size_t> available_local_slots();
    boost::asio::awaitable<bool> is_likely_unreachable(NodeId peer);
    // An empty endpoint when no answer can come.
    boost::asio::awaitable<transport::Endpoint> endpoint();
    boost::asio::awaitable<std::optional<std::string>> build_anchor_advertised_addr();
    boost::asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(NodeId peer);
    boost::asio::awaitable<std::optional<types::PeerWithAddress>> pick_random_redirect_peer(NodeId refused);
    boost::asio::awaitable<bool> probe_due();
    boost::asio::awaitable<std::vector<ScoredCandidate>> score_n2_candidates();
    boost::asio::awaitable<std::optional<LastActivity>> get_peer_last_activity(NodeId peer);
    boost::asio::awaitable<bool> accept_connection(NodeId peer, transport::Connection conn,
                                                   std::optional<SocketAddr> remote_addr);
    // These two fail with "register_connection timed out (10s)" (or
    // "disconnect_peer ...") when the actor's step on the manager did not
    // complete; the caller then undoes what it started.
    boost::asio::awaitable<void> register_connection(NodeId peer, transport::Connection conn,
                                                     PeerSlotKind slot_kind, std::vector<SocketAddr> addresses);
    boost::asio::awaitable<void> disconnect_peer(NodeId peer);
    boost::asio::awaitable<void> add_session(NodeId peer, transport::Connection conn,
                                             SessionReachMethod method, std::optional<SocketAddr> remote_addr);
    boost::asio::awaitable<void> touch_session(NodeId peer);
    // Return once queued (at once when the queue is closed).
    boost::asio::awaitable<void> set_growth_tx(runtime::SignalSender tx);
    boost::asio::awaitable<void> set_recovery_tx(runtime::SignalSender tx);
    boost::asio::awaitable<DiffSnapshot> get_diff_data();
    boost::asio::awaitable<std::vector<RelayCandidate>> find_relays_for(NodeId target);
    boost::asio::awaitable<std::optional<SocketAddr>> upnp_external_addr();
    boost::asio::awaitable<std::optional<SocketAddr>> observed_external_addr();

    // Results: the value, or nimbrel::Error with the work's text or "actor dropped".
    boost::asio::awaitable<std::vector<NodeId>> rebalance_slots();
    boost::asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId target);
    boost::asio::awaitable<std::optional<types::WormResult>> content_search(NodeId target,
                                                                            std::optional<types::PostId> post_id,
                                                                            std::optional<types::BlobId> blob_id);
    boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(NodeId holder,
                                                                          types::PostId post_id);
    boost::asio::awaitable<std::optional<std::string>> resolve_address(NodeId target);
    boost::asio::awaitable<PullSyncStats> pull_from_peer(NodeId peer);
    boost::asio::awaitable<std::uint64_t> fetch_engagement_from_peer(NodeId peer);
    boost::asio::awaitable<bool> initiate_anchor_probe();
    boost::asio::awaitable<std::optional<std::string>> tcp_punch(NodeId holder, std::string browser_ip,
                                                                 types::PostId post_id);

    // ----- notifications -----
    void mark_reachable(NodeId peer);
    void mark_unreachable(NodeId peer);
    void set_nat_filtering(types::NatFiltering filtering);
    void add_sticky_n1(NodeId peer, std::uint64_t lifetime_ms);
    void notify_growth();
    void notify_recovery();
    void log_activity(activity::ActivityLevel level, activity::ActivityCategory category, std::string message,
                      std::optional<NodeId> peer = std::nullopt);
    void touch_session_if_exists(NodeId peer);

private:
    template <class T>
    struct Cell {
        mutable std::mutex mutex;
        T value{};
    };

    // Queues the command `build(reply sender)` and waits for its answer:
    // none when no answer came.
    template <class T, class Build>
    boost::asio::awaitable<std::optional<T>> ask(Build build);
    // The same for a result: the answer or its error, else "actor dropped".
    template <class T, class Build>
    boost::asio::awaitable<T> ask_result(Build build);
    void offer(ConnCommand command);

    runtime::Sender<ConnCommand> cmd_tx_;
    std::shared_ptr<std::atomic<bool>> http_capable_flag_;
    std::shared_ptr<Cell<std::optional<std::string>>> http_addr_cell_;
    std::shared_ptr<Cell<std::optional<types::DeviceRole>>> device_role_cell_;
};

// A new command queue with the actor running on it (on a strand of
// `executor`), and the first handle of that queue.
ConnHandle start_connection_actor(const boost::asio::any_io_executor& executor, ManagerHandle manager,
                                  std::shared_ptr<ActorServices> services, std::shared_ptr<runtime::Clock> clock,
                                  ActorLimits limits = {});

}  // namespace nimbrel::connection
