// The accept loop, the connection tasks and the ephemeral stream loop.
#include "nimbrel/network/inbound.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "nimbrel/network/addresses.hpp"
#include "nimbrel/network/mesh_upgrade.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
using activity::ActivityCategory;
using activity::ActivityLevel;

namespace {

// Turns connection attempts into tasks of the network. An attempt must pass a back-off check and
// then a slot check before a serving task is spawned for its handshake. That task writes the
// outcome to the failure table the accept loop consults for later attempts, and keeps its slot
// until it ends. Streams of an accepted connection go to tasks of their own, except an
// InitialExchange, which is handled inline because its result decides whether the mesh stream loop
// takes the connection over. Catches around a wait rethrow cancellation, so that closing the
// network is not taken for a peer's failure.
auto log() { return util::logger("network"); }

// Truncates toward zero: 999 ms counts as 0, so a back-off of 1 s lasts until a full second has
// passed.
std::int64_t whole_seconds(runtime::Clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Has no exit of its own: it ends when its task is cancelled. With a 60 s period and a 300 s
// expiry, an idle entry lives up to about 360 s.
asio::awaitable<void> prune_accept_failures(std::shared_ptr<runtime::Clock> clock,
                                            std::shared_ptr<FailedAccepts> failed) {
    for (;;) {
        failed->prune(clock->now());
        auto sleeping = clock->sleep(kAcceptPruneEvery);
        co_await std::move(sleeping);
    }
}

asio::awaitable<void> serve_uni(std::shared_ptr<Network> net, connection::StreamOrigin origin,
                                transport::RecvStream stream) {
    // Copied first, because origin is moved into the handler and the catch below still needs the
    // id for its log line.
    const NodeId peer = origin.peer;
    try {
        auto handling = net->stream_handler->handle_uni(std::move(origin), transport::to_protocol(std::move(stream)));
        co_await std::move(handling);
    } catch (const std::exception& e) {
        // Any other error ends just this stream; the connection and its other streams go on.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Uni-stream handler failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

asio::awaitable<void> serve_bi(std::shared_ptr<Network> net, connection::StreamOrigin origin,
                               protocol::BiStream stream, protocol::MessageType type) {
    const NodeId peer = origin.peer;
    try {
        auto handling = net->stream_handler->handle_bi(std::move(origin), std::move(stream), type);
        co_await std::move(handling);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Bi-stream handler failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

// The handshake, the peer's record, then the connection served to its end.
asio::awaitable<void> serve_incoming_connection(std::shared_ptr<Network> net, transport::Incoming incoming,
                                                SocketAddr remote, std::shared_ptr<FailedAccepts> failed,
                                                [[maybe_unused]] InboundSlots::Slot slot) {
    // The slot parameter is never read. It lives in this coroutine's frame, so its destructor
    // gives the place back however the task ends: return, exception or cancellation.
    transport::Connection conn;
    std::optional<std::string> error;
    try {
        auto accepting = incoming.accept();
        conn = co_await std::move(accepting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        error = e.what();
    }
    if (error) {
        // Keyed by IP without the port, so a retry from another port adds to the same count. The
        // first three failures are logged; from the fourth on they are only counted, which keeps a
        // failing address from filling the log.
        const auto failures = failed->record_failure(remote.address(), net->clock->now());
        if (failures < 4)
            log()->warn("Failed to accept connection error={} addr={} failures={}", *error,
                        remote.address().to_string(), failures);
        co_return;
    }
    // One success wipes the address's count, so only failures without a success between them build
    // up a back-off.
    failed->clear(remote.address());
    const NodeId peer = conn.remote_node_id();
    const std::string peer_hex = types::id_to_hex(peer);

    if (net->storage) {
        auto getting = net->storage->network_state();
        auto db = co_await std::move(getting);
        // The row is best effort: a failed upsert is dropped and the connection is served anyway.
        try {
            db->upsert_peer(peer, std::vector<SocketAddr>{remote}, std::nullopt);
        } catch (const std::exception&) {
        }
    }
    log()->info("Accepted connection (ephemeral) remote={} addr={}", peer_hex, util::socket_address_text(remote));
    net->log_activity(ActivityLevel::Info, ActivityCategory::Connection,
                      fmt::format("Incoming connection from {}", peer_hex.substr(0, 8)), peer);
    log()->info("Starting incoming connection handler loop peer={}", peer_hex);
    auto handling = handle_incoming_connection(net, std::move(conn), remote, peer);
    co_await std::move(handling);
}

}  // namespace

// The early return also keeps the unsigned subtraction from wrapping. 3 failures give 1 << 0 = 1
// s, 6 give 8 s, and 11 or more give 256 s, since the cap of 8 bounds the shift for large counts.
std::chrono::seconds accept_backoff(std::uint32_t failures) {
    if (failures < 3) return std::chrono::seconds(0);
    return std::chrono::seconds(1u << std::min<std::uint32_t>(failures - 3, 8));
}

// With 5 failures the back-off is 4 s: an attempt 3.9 s after the last failure is refused, one at
// 4.0 s goes through. A refused attempt is not recorded as a failure, so retrying early does not
// lengthen the wait.
bool FailedAccepts::in_backoff(const asio::ip::address& ip, runtime::Clock::Instant now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ip);
    if (it == entries_.end() || it->second.failures < 3) return false;
    return whole_seconds(now - it->second.last_failure) < accept_backoff(it->second.failures).count();
}

std::uint32_t FailedAccepts::record_failure(const asio::ip::address& ip, runtime::Clock::Instant now) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[ip];
    // Saturates, because a wrap to 0 would lift the back-off. An address without an entry starts
    // from 0, so its first failure returns 1.
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.last_failure = now;
    return entry.failures;
}

void FailedAccepts::clear(const asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    entries_.erase(ip);
}

// The expiry of 300 s is longer than the longest back-off of 256 s, so pruning cannot end a
// back-off early. Keep that order when changing either value.
void FailedAccepts::prune(runtime::Clock::Instant now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) {
        return whole_seconds(now - kv.second.last_failure) >= kAcceptFailureExpiry.count();
    });
}

// Returns a copy, so the caller holds nothing inside the map once the lock is gone.
std::optional<FailedAccepts::Entry> FailedAccepts::get(const asio::ip::address& ip) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ip);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t FailedAccepts::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

InboundSlots::Slot::~Slot() {
    // A moved-from slot has no owner and gives nothing back. The test must come before the lock:
    // try_take destroys such an emptied temporary while it still holds this same non-recursive
    // mutex.
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->per_ip_.find(ip_);
    // Erasing at zero keeps the map to addresses with live connections. The lock is released
    // before the owner_ member is destroyed, so the mutex outlives its guard even when this slot
    // is the last owner.
    if (it != owner_->per_ip_.end() && --it->second == 0) owner_->per_ip_.erase(it);
    --owner_->held_;
}

// Both limits are checked and both counts raised under one lock, so parallel callers cannot
// overshoot. The total comes first, so a full table adds no map entry. The object must be owned by
// a shared_ptr, since each slot keeps its owner alive.
std::optional<InboundSlots::Slot> InboundSlots::try_take(const asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    if (held_ >= total_) return std::nullopt;
    auto& count = per_ip_[ip];
    if (count >= per_address_) return std::nullopt;
    ++count;
    ++held_;
    return Slot(shared_from_this(), ip);
}

std::size_t InboundSlots::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool start_accept_loop(const std::shared_ptr<Network>& net) { return net->spawn(run_accept_loop(net)); }

asio::awaitable<void> run_accept_loop(std::shared_ptr<Network> net, std::shared_ptr<FailedAccepts> failed) {
    log()->info("Accepting incoming connections (v3 ephemeral)...");
    if (!failed) failed = std::make_shared<FailedAccepts>();
    auto slots = std::make_shared<InboundSlots>(net->settings.max_inbound_per_address, net->settings.max_inbound);
    // Shares the table with this loop and the serving tasks; without it, addresses that fail and
    // never return would stay in the map.
    net->spawn(prune_accept_failures(net->clock, failed));
    for (;;) {
        transport::Incoming incoming;
        bool closed = false;
        try {
            auto accepting = net->endpoint.accept();
            incoming = co_await std::move(accepting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            closed = true;  // the endpoint was closed
        }
        if (closed) co_return;
        // This one form of the address keys both the back-off and the slots and is passed on to
        // the serving task, so failures are recorded under the key checked here.
        const SocketAddr remote = canonical_remote(incoming.remote_address());
        // Checked before a slot is taken, so an address in back-off uses up none of the places.
        if (failed->in_backoff(remote.address(), net->clock->now())) {
            incoming.refuse();
            continue;
        }
        auto slot = slots->try_take(remote.address());
        if (!slot) {
            log()->debug("Refused incoming connection: too many connections addr={} held={}",
                         remote.address().to_string(), slots->held());
            incoming.refuse();
            continue;
        }
        // The handshake runs in the new task, so a slow peer does not hold up the next accept.
        net->spawn(serve_incoming_connection(net, std::move(incoming), remote, failed, std::move(*slot)));
    }
}

asio::awaitable<void> handle_incoming_connection(std::shared_ptr<Network> net, transport::Connection conn,
                                                 SocketAddr remote, NodeId peer) {
    const std::string peer_hex = types::id_to_hex(peer);
    const auto type_limit = net->settings.mesh_limits.request_type;
    bool upgraded = false;
    // Left in two ways: by break when the connection has ended, or with upgraded set once the mesh
    // exchange has succeeded.
    while (!upgraded) {
        std::optional<std::variant<transport::RecvStream, transport::BiStream>> next;
        try {
            auto accepting = conn.accept_any();
            next.emplace(co_await std::move(accepting));
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
        if (!next) break;  // closed by either side, lost or timed out

        connection::StreamOrigin origin{net->conn_mgr, peer, conn};
        if (auto* uni = std::get_if<transport::RecvStream>(&*next)) {
            net->spawn(serve_uni(net, std::move(origin), std::move(*uni)));
            continue;
        }
        log()->info("Accepted bi-stream from peer peer={}", peer_hex);
        auto bi = transport::to_protocol(std::move(std::get<transport::BiStream>(*next)));
        // The type is read here and not in a task, because an InitialExchange has to be handled by
        // this loop itself.
        std::optional<protocol::MessageType> type;
        try {
            // A peer that opens a request and says nothing must not stall the
            // connection's other streams for longer than this.
            auto reading = runtime::with_timeout(*net->clock, type_limit, protocol::read_message_type(*bi.recv),
                                                 "request type timed out");
            type = co_await std::move(reading);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Failed to read message type peer={} error={}", peer_hex, e.what());
        }
        // A stream whose type could not be read is dropped alone; the loop goes on to the
        // connection's next stream.
        if (!type) continue;
        if (*type == protocol::MessageType::InitialExchange) {
            log()->info("Received InitialExchange bi-stream, attempting mesh upgrade peer={}", peer_hex);
            // A refused or failed upgrade returns false, and the loop goes on serving ephemeral
            // streams; the peer may ask again on a later stream.
            auto upgrading = try_mesh_upgrade(*net, conn, peer, remote, std::move(bi));
            upgraded = co_await std::move(upgrading);
            continue;
        }
        net->spawn(serve_bi(net, std::move(origin), std::move(bi), *type));
    }

    if (!upgraded) {
        log()->debug("Ephemeral connection closed peer={}", peer_hex);
        co_return;
    }
    // The mesh loop needs a counter to write to. When the manager has none for this peer, a fresh
    // one starting at 0 stands in, so the pointer passed on is never null.
    auto asking = net->conn_handle.get_peer_last_activity(peer);
    auto counter = co_await std::move(asking);
    connection::LastActivity last_activity =
        counter && *counter ? *counter : std::make_shared<std::atomic<std::uint64_t>>(0);
    auto serving = connection::run_mesh_streams(net->mesh, std::move(conn), peer, std::move(last_activity));
    co_await std::move(serving);
}

}  // namespace nimbrel::network
