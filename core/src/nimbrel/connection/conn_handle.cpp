// The handle's requests (one reply channel each, a waiting send, the
// answer or the failure value), its notifications and its shared cells.
#include "nimbrel/connection/conn_handle.hpp"

#include <string_view>
#include <utility>

#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using C = ConnCommand;

// The cells are allocated here, once per constructed handle, and copies share them through the
// pointers. A second handle built from the same sender would get fresh cells of its own, so code
// that must see the same role and HTTP state has to copy an existing handle.
ConnHandle::ConnHandle(runtime::Sender<ConnCommand> cmd_tx)
    : cmd_tx_(std::move(cmd_tx)),
      http_capable_flag_(std::make_shared<std::atomic<bool>>(false)),
      http_addr_cell_(std::make_shared<Cell<std::optional<std::string>>>()),
      device_role_cell_(std::make_shared<Cell<std::optional<types::DeviceRole>>>()) {}

// Writes the shared cell directly, without going through the command queue, so the new role is
// visible to other copies as soon as the lock is released.
void ConnHandle::set_device_role(types::DeviceRole role) {
    std::lock_guard lock(device_role_cell_->mutex);
    device_role_cell_->value = role;
}

// Empty until some copy has called set_device_role, since the cell starts without a value.
std::optional<types::DeviceRole> ConnHandle::device_role() const {
    std::lock_guard lock(device_role_cell_->mutex);
    // The copy is made while the lock is held, so the caller keeps no reference into the shared
    // cell.
    return device_role_cell_->value;
}

// The flag and the address are two separate updates. A reader on another thread can therefore see
// is_http_capable() return true while http_addr() still gives the previous address, and must not
// treat the two as one snapshot.
void ConnHandle::set_http_info(bool capable, std::optional<std::string> addr) {
    http_capable_flag_->store(capable);
    // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released first and the old string is freed afterwards.
    std::optional<std::string> old;  // freed outside the lock
    std::lock_guard lock(http_addr_cell_->mutex);
    // Passing no address clears the stored one, because the whole optional is replaced.
    old = std::exchange(http_addr_cell_->value, std::move(addr));
}

// Returns a copy, so a later set_http_info does not change a string the caller already holds.
std::optional<std::string> ConnHandle::http_addr() const {
    std::lock_guard lock(http_addr_cell_->mutex);
    return http_addr_cell_->value;
}

// Makes a one-shot channel, lets build wrap its sender in a command, queues that command and waits
// on the receiver. The outer optional says whether an answer came; the value inside is the answer
// itself, which may be an empty optional of its own.
template <class T, class Build>
asio::awaitable<std::optional<T>> ConnHandle::ask(Build build) {
    auto channel = runtime::make_oneshot<T>();
    auto rx = std::move(channel.second);
    // build holds references to the parameters of the request method that called ask. They are
    // still alive here because that coroutine is suspended on this one, and build runs just once,
    // so it may move them out.
    ConnCommand command(build(std::move(channel.first)));
    // A closed queue drops the command, and with it the reply's sender.
    auto sending = cmd_tx_.send(std::move(command));
    // Suspends while the queue is full. The outcome of the send is not examined: if the command
    // was dropped, its reply sender is gone too and the receive below ends with an error.
    co_await std::move(sending);
    std::optional<T> answer;
    // Covers just the receive, so an error thrown by the send would still reach the caller.
    try {
        auto receiving = rx.receive();
        // The outer optional becomes engaged even when T is an optional that is empty: an answered
        // "no such connection" arrives as an engaged answer holding an empty value.
        answer.emplace(co_await std::move(receiving));
    } catch (const Error&) {
        // Only "actor dropped": these commands carry no error of their own.
    }
    // Still empty if the receive threw; the request method then substitutes its failure value.
    co_return answer;
}

// Takes the same path as ask but catches nothing, so the caller can tell a failed command from an
// empty answer.
template <class T, class Build>
asio::awaitable<T> ConnHandle::ask_result(Build build) {
    auto channel = runtime::make_oneshot<T>();
    auto rx = std::move(channel.second);
    ConnCommand command(build(std::move(channel.first)));
    auto sending = cmd_tx_.send(std::move(command));
    co_await std::move(sending);
    auto receiving = rx.receive();
    // Throws the error the actor put on the channel, or "actor dropped" if the sender went away
    // unanswered.
    co_return co_await std::move(receiving);
}

// An ordinary function, not a coroutine, so it can be called where nothing can be awaited. A
// dropped command is not reported, which is why it is used only for commands without a reply.
void ConnHandle::offer(ConnCommand command) { cmd_tx_.try_send(std::move(command)); }

// A request whose failure value is `failure`.
#define NIMBREL_ASK(T, failure, ...)                                                     \
    auto asking = ask<T>([&](Reply<T> reply) { return __VA_ARGS__; });                   \
    auto answer = co_await std::move(asking);                                            \
    co_return answer ? std::move(*answer) : (failure)

// The macro builds the command in a lambda whose parameter is called reply, so the command text
// must use that name. It also declares the locals asking and answer, which allows one use per
// function. Here false means either that the actor said no or that it gave no answer.
asio::awaitable<bool> ConnHandle::is_connected(NodeId peer) {
    NIMBREL_ASK(bool, false, C::IsConnected{peer, std::move(reply)});
}
// Zero is also the failure value, so it does not prove that the actor is running with no
// connections.
asio::awaitable<std::size_t> ConnHandle::connection_count() {
    NIMBREL_ASK(std::size_t, 0, C::ConnectionCount{std::move(reply)});
}
asio::awaitable<std::vector<NodeId>> ConnHandle::connected_peers() {
    NIMBREL_ASK(std::vector<NodeId>, std::vector<NodeId>{}, C::ConnectedPeers{std::move(reply)});
}
asio::awaitable<std::vector<ConnectionInfo>> ConnHandle::connection_info() {
    NIMBREL_ASK(std::vector<ConnectionInfo>, std::vector<ConnectionInfo>{}, C::ConnectionInfo{std::move(reply)});
}
// An empty answer and no answer both come back as an empty optional; the caller cannot separate
// them.
asio::awaitable<std::optional<transport::Connection>> ConnHandle::get_connection(NodeId peer) {
    using T = std::optional<transport::Connection>;
    NIMBREL_ASK(T, T{}, C::GetConnection{peer, std::move(reply)});
}
asio::awaitable<std::optional<transport::Connection>> ConnHandle::get_any_connection(NodeId peer) {
    using T = std::optional<transport::Connection>;
    NIMBREL_ASK(T, T{}, C::GetAnyConnection{peer, std::move(reply)});
}
asio::awaitable<std::vector<MeshLink>> ConnHandle::get_connection_map() {
    NIMBREL_ASK(std::vector<MeshLink>, std::vector<MeshLink>{}, C::GetConnectionMap{std::move(reply)});
}
// Without an answer this is a default NodeId, which has the same type as a real id, so nothing in
// the result marks the failure.
asio::awaitable<NodeId> ConnHandle::our_node_id() { NIMBREL_ASK(NodeId, NodeId{}, C::OurNodeId{std::move(reply)}); }
// The failure profile needs its extra parentheses: braces do not shield the comma inside them from
// the preprocessor, which would split it into two macro arguments.
asio::awaitable<types::NatProfile> ConnHandle::our_nat_profile() {
    // The mapping of the failure value is "eim", not "unknown".
    NIMBREL_ASK(types::NatProfile, (types::NatProfile{types::NatMapping::Eim, types::NatFiltering::Unknown}),
                C::OurNatProfile{std::move(reply)});
}
asio::awaitable<types::NatType> ConnHandle::nat_type() {
    NIMBREL_ASK(types::NatType, types::NatType::Unknown, C::NatType{std::move(reply)});
}
asio::awaitable<types::NatFiltering> ConnHandle::nat_filtering() {
    NIMBREL_ASK(types::NatFiltering, types::NatFiltering::Unknown, C::NatFiltering{std::move(reply)});
}
asio::awaitable<bool> ConnHandle::has_session(NodeId peer) {
    NIMBREL_ASK(bool, false, C::HasSession{peer, std::move(reply)});
}
asio::awaitable<bool> ConnHandle::is_connected_or_session(NodeId peer) {
    NIMBREL_ASK(bool, false, C::IsConnectedOrSession{peer, std::move(reply)});
}
asio::awaitable<std::vector<NodeId>> ConnHandle::session_peer_ids() {
    NIMBREL_ASK(std::vector<NodeId>, std::vector<NodeId>{}, C::SessionPeerIds{std::move(reply)});
}
// With no actor to answer, no slot is reported as available.
asio::awaitable<std::size_t> ConnHandle::available_local_slots() {
    NIMBREL_ASK(std::size_t, 0, C::AvailableLocalSlots{std::move(reply)});
}
// Without an answer the peer is not reported as likely unreachable, so a stopped actor does not
// rule peers out.
asio::awaitable<bool> ConnHandle::is_likely_unreachable(NodeId peer) {
    NIMBREL_ASK(bool, false, C::IsLikelyUnreachable{peer, std::move(reply)});
}
asio::awaitable<transport::Endpoint> ConnHandle::endpoint() {
    NIMBREL_ASK(transport::Endpoint, transport::Endpoint{}, C::Endpoint{std::move(reply)});
}
asio::awaitable<std::optional<std::string>> ConnHandle::build_anchor_advertised_addr() {
    using T = std::optional<std::string>;
    NIMBREL_ASK(T, T{}, C::BuildAnchorAdvertisedAddr{std::move(reply)});
}
asio::awaitable<std::optional<transport::EndpointAddr>> ConnHandle::resolve_peer_addr_local(NodeId peer) {
    using T = std::optional<transport::EndpointAddr>;
    NIMBREL_ASK(T, T{}, C::ResolvePeerAddrLocal{peer, std::move(reply)});
}
asio::awaitable<std::optional<types::PeerWithAddress>> ConnHandle::pick_random_redirect_peer(NodeId refused) {
    using T = std::optional<types::PeerWithAddress>;
    NIMBREL_ASK(T, T{}, C::PickRandomRedirectPeer{refused, std::move(reply)});
}
// A stopped actor gives false, so its absence does not make a probe look due.
asio::awaitable<bool> ConnHandle::probe_due() { NIMBREL_ASK(bool, false, C::ProbeDue{std::move(reply)}); }
asio::awaitable<std::vector<ScoredCandidate>> ConnHandle::score_n2_candidates() {
    using T = std::vector<ScoredCandidate>;
    NIMBREL_ASK(T, T{}, C::ScoreN2Candidates{std::move(reply)});
}
asio::awaitable<std::optional<LastActivity>> ConnHandle::get_peer_last_activity(NodeId peer) {
    using T = std::optional<LastActivity>;
    NIMBREL_ASK(T, T{}, C::GetPeerLastActivity{peer, std::move(reply)});
}
// The connection is moved into the command. If the queue is closed it is dropped along with the
// command, and the caller sees only false.
asio::awaitable<bool> ConnHandle::accept_connection(NodeId peer, transport::Connection conn,
                                                    std::optional<SocketAddr> remote_addr) {
    NIMBREL_ASK(bool, false, C::AcceptConnection{peer, std::move(conn), remote_addr, std::move(reply)});
}
asio::awaitable<std::vector<RelayCandidate>> ConnHandle::find_relays_for(NodeId target) {
    using T = std::vector<RelayCandidate>;
    NIMBREL_ASK(T, T{}, C::FindRelaysFor{target, std::move(reply)});
}
asio::awaitable<std::optional<SocketAddr>> ConnHandle::upnp_external_addr() {
    using T = std::optional<SocketAddr>;
    NIMBREL_ASK(T, T{}, C::UpnpExternalAddr{std::move(reply)});
}
asio::awaitable<std::optional<SocketAddr>> ConnHandle::observed_external_addr() {
    using T = std::optional<SocketAddr>;
    NIMBREL_ASK(T, T{}, C::ObservedExternalAddr{std::move(reply)});
}
// A default snapshot stands for no answer and carries no mark that says so.
asio::awaitable<DiffSnapshot> ConnHandle::get_diff_data() {
    NIMBREL_ASK(DiffSnapshot, DiffSnapshot{}, C::GetDiffData{std::move(reply)});
}

#undef NIMBREL_ASK

// Requests that answer nothing but "served".
#define NIMBREL_SERVED(...)                                                   \
    auto asking = ask<Done>([&](Reply<Done> reply) { return __VA_ARGS__; }); \
    co_await std::move(asking)

// These two pass on a step that did not complete; an actor that is gone
// still counts as served, as for the other commands.
#define NIMBREL_STEP(...)                                                              \
    try {                                                                              \
        auto asking = ask_result<Done>([&](Reply<Done> reply) { return __VA_ARGS__; }); \
        co_await std::move(asking);                                                    \
    } catch (const Error& e) {                                                         \
        if (std::string_view(e.what()) != runtime::kActorDropped) throw;               \
    }

// Waits with ask_result so that a failed step reaches the caller. The error text decides:
// "register_connection timed out (10s)" is thrown again, while the text of runtime::kActorDropped
// is swallowed and the request returns normally. A normal return therefore does not prove that the
// peer was registered.
asio::awaitable<void> ConnHandle::register_connection(NodeId peer, transport::Connection conn,
                                                      PeerSlotKind slot_kind, std::vector<SocketAddr> addresses) {
    // Fields are filled in the order of the struct, so addresses go before slot_kind although the
    // parameters come the other way round.
    NIMBREL_STEP(C::RegisterConnection{peer, std::move(conn), std::move(addresses), slot_kind, std::move(reply)});
}
// Follows the same error rule as register_connection: a step that failed throws, an actor that is
// gone counts as served.
asio::awaitable<void> ConnHandle::disconnect_peer(NodeId peer) {
    NIMBREL_STEP(C::DisconnectPeer{peer, std::move(reply)});
}

#undef NIMBREL_STEP
// Goes through ask, which swallows an error on the reply channel, and then ignores whether an
// answer came. Unlike register_connection, it therefore returns normally even if the actor
// reported a failure.
asio::awaitable<void> ConnHandle::add_session(NodeId peer, transport::Connection conn,
                                              SessionReachMethod method, std::optional<SocketAddr> remote_addr) {
    NIMBREL_SERVED(C::AddSession{peer, std::move(conn), remote_addr, method, std::move(reply)});
}
// Returns after the actor has answered or can no longer answer; touch_session_if_exists is the
// form that does not wait.
asio::awaitable<void> ConnHandle::touch_session(NodeId peer) {
    NIMBREL_SERVED(C::TouchSession{peer, std::move(reply)});
}

#undef NIMBREL_SERVED

// Uses the waiting send instead of offer, so a full queue delays the signal sender rather than
// losing it. There is no reply, so on return the actor may not have handled the command yet.
asio::awaitable<void> ConnHandle::set_growth_tx(runtime::SignalSender tx) {
    auto sending = cmd_tx_.send(ConnCommand(C::SetGrowthTx{std::move(tx)}));
    co_await std::move(sending);
}
asio::awaitable<void> ConnHandle::set_recovery_tx(runtime::SignalSender tx) {
    auto sending = cmd_tx_.send(ConnCommand(C::SetRecoveryTx{std::move(tx)}));
    co_await std::move(sending);
}

// Requests whose answer is a result.
#define NIMBREL_RESULT(T, ...)                                                 \
    auto asking = ask_result<T>([&](Reply<T> reply) { return __VA_ARGS__; }); \
    co_return co_await std::move(asking)

// An empty vector is an answer from the actor. When the actor is gone this throws, unlike
// connected_peers, which returns an empty vector in that case.
asio::awaitable<std::vector<NodeId>> ConnHandle::rebalance_slots() {
    NIMBREL_RESULT(std::vector<NodeId>, C::RebalanceSlots{std::move(reply)});
}
// Empty means the actor answered without a result; a failed lookup throws instead.
asio::awaitable<std::optional<types::WormResult>> ConnHandle::worm_lookup(NodeId target) {
    using T = std::optional<types::WormResult>;
    NIMBREL_RESULT(T, C::WormLookup{target, std::move(reply)});
}
// Both ids are passed on as given, with no check here that one of them is set.
asio::awaitable<std::optional<types::WormResult>> ConnHandle::content_search(NodeId target,
                                                                             std::optional<types::PostId> post_id,
                                                                             std::optional<types::BlobId> blob_id) {
    using T = std::optional<types::WormResult>;
    NIMBREL_RESULT(T, C::ContentSearch{target, post_id, blob_id, std::move(reply)});
}
// The caller has to handle two outcomes without a post: an empty optional as the answer, and an
// exception when the fetch failed or the actor is gone.
asio::awaitable<std::optional<protocol::SyncPost>> ConnHandle::post_fetch(NodeId holder,
                                                                           types::PostId post_id) {
    using T = std::optional<protocol::SyncPost>;
    NIMBREL_RESULT(T, C::PostFetch{holder, post_id, std::move(reply)});
}
asio::awaitable<std::optional<std::string>> ConnHandle::resolve_address(NodeId target) {
    using T = std::optional<std::string>;
    NIMBREL_RESULT(T, C::ResolveAddress{target, std::move(reply)});
}
// Never substitutes zero counters for a failure, so PullSyncStats{0, 0} means a pull that
// completed and brought nothing new.
asio::awaitable<PullSyncStats> ConnHandle::pull_from_peer(NodeId peer) {
    NIMBREL_RESULT(PullSyncStats, C::PullFromPeer{peer, std::move(reply)});
}
asio::awaitable<std::uint64_t> ConnHandle::fetch_engagement_from_peer(NodeId peer) {
    NIMBREL_RESULT(std::uint64_t, C::FetchEngagementFromPeer{peer, std::move(reply)});
}
// Both true and false are answers from the actor; a failed probe command throws.
asio::awaitable<bool> ConnHandle::initiate_anchor_probe() {
    NIMBREL_RESULT(bool, C::InitiateAnchorProbe{std::move(reply)});
}
// Takes the address by value and moves it into the command, so an awaiting caller need not keep
// its own string alive.
asio::awaitable<std::optional<std::string>> ConnHandle::tcp_punch(NodeId holder, std::string browser_ip,
                                                                  types::PostId post_id) {
    using T = std::optional<std::string>;
    NIMBREL_RESULT(T, C::TcpPunch{holder, std::move(browser_ip), post_id, std::move(reply)});
}

#undef NIMBREL_RESULT

// The nested command converts implicitly to ConnCommand on the way into offer. The call returns at
// once, before the actor has acted on it, so a request made right afterwards must not rely on the
// mark having been queued.
void ConnHandle::mark_reachable(NodeId peer) { offer(C::MarkReachable{peer}); }
void ConnHandle::mark_unreachable(NodeId peer) { offer(C::MarkUnreachable{peer}); }
void ConnHandle::set_nat_filtering(types::NatFiltering filtering) { offer(C::SetNatFiltering{filtering}); }
// The lifetime is a duration in milliseconds and is passed on unchanged.
void ConnHandle::add_sticky_n1(NodeId peer, std::uint64_t lifetime_ms) {
    offer(C::AddStickyN1{peer, lifetime_ms});
}
void ConnHandle::notify_growth() { offer(C::NotifyGrowth{}); }
void ConnHandle::notify_recovery() { offer(C::NotifyRecovery{}); }
// The message is moved into the command, so an entry that finds no room in the queue is lost
// together with its text.
void ConnHandle::log_activity(activity::ActivityLevel level, activity::ActivityCategory category,
                              std::string message, std::optional<NodeId> peer) {
    offer(C::LogActivity{level, category, std::move(message), peer});
}
// Suits callers that cannot await or do not need to know that the touch was served.
void ConnHandle::touch_session_if_exists(NodeId peer) { offer(C::TouchSessionIfExists{peer}); }

// Splits one new channel between its two users: the receiving half goes to the actor and the
// sending half to the returned handle. Further handles should be copies of that one, so that they
// share its queue and its cells.
ConnHandle start_connection_actor(const asio::any_io_executor& executor, ManagerHandle manager,
                                  std::shared_ptr<ActorServices> services, std::shared_ptr<runtime::Clock> clock,
                                  ActorLimits limits) {
    // The queue is bounded: once kCommandQueueCapacity commands are waiting, requests suspend in
    // send while notifications from offer are dropped.
    auto channel = runtime::make_channel<ConnCommand>(kCommandQueueCapacity);
    // The actor takes the receiver, so nothing else can read commands from this queue. Commands
    // sent before the actor first runs wait in the channel.
    ConnectionActor::spawn(executor, std::move(manager), std::move(channel.second), std::move(services),
                           std::move(clock), limits);
    // No sender is kept back here, so the returned handle and its copies hold the sending side.
    return ConnHandle(std::move(channel.first));
}

}  // namespace nimbrel::connection
