// The mesh stream loop (an accept loop and a keep-alive loop side by side),
// its stream tasks and the clean-up after a lost link.
#include "nimbrel/connection/stream_loop.hpp"

#include <exception>
#include <random>
#include <tuple>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("connection"); }

using Accepted = std::variant<transport::RecvStream, transport::BiStream>;

bool first_kind_polled_is_uni() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::bernoulli_distribution(0.5)(rng);
}

asio::awaitable<void> send_keepalive_byte(std::unique_ptr<protocol::SendStream> stream) {
    auto writing = protocol::write_keepalive(*stream);
    co_await std::move(writing);
    auto finishing = stream->finish();
    co_await std::move(finishing);
}

// Sends one keep-alive. False when no stream could be opened in time: the
// link is then taken for dead (a timed-out open also closes it).
asio::awaitable<bool> keepalive(MeshStreams& mesh, transport::Connection& conn) {
    std::optional<transport::SendStream> stream;
    bool failed = false;
    try {
        auto opening = runtime::timeout(mesh.clock(), mesh.limits().keepalive_open, conn.open_uni());
        auto opened = co_await std::move(opening);
        if (opened) stream = std::move(*opened);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        failed = true;
    }
    if (!stream) {
        if (!failed) conn.close(0, "keep-alive timed out");
        co_return false;
    }
    try {
        // A failed or stalled write is not acted on: the next tick tries again.
        auto writing = runtime::timeout(mesh.clock(), mesh.limits().keepalive_open,
                                        send_keepalive_byte(transport::to_protocol(std::move(*stream))));
        co_await std::move(writing);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    co_return true;
}

asio::awaitable<void> serve_uni(std::shared_ptr<MeshStreams> mesh, StreamOrigin origin, transport::RecvStream stream) {
    const NodeId peer = origin.peer;
    try {
        auto handling = mesh->handler()->handle_uni(std::move(origin), transport::to_protocol(std::move(stream)));
        co_await std::move(handling);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Uni-stream handler failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

asio::awaitable<void> serve_bi(std::shared_ptr<MeshStreams> mesh, StreamOrigin origin, transport::BiStream stream) {
    const NodeId peer = origin.peer;
    try {
        auto handling = handle_bi_stream(std::move(origin), std::move(stream), mesh->handler(), mesh->clock(),
                                         mesh->limits().request_type);
        co_await std::move(handling);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Bi-stream handler failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

// Where to try the lost peer again: its record's first address, else its
// route's. Read failures count as no address.
asio::awaitable<std::optional<SocketAddr>> reconnect_target(ConnectionManager& m, const NodeId& peer) {
    if (!m.storage) co_return std::nullopt;
    auto getting = m.storage->get();
    auto db = co_await std::move(getting);
    auto record = or_empty([&] { return db->get_peer_record(peer); });
    if (record && !record->addresses.empty()) co_return record->addresses.front();
    auto route = or_empty([&] { return db->get_social_route(peer); });
    if (route && !route->addresses.empty()) co_return route->addresses.front();
    co_return std::nullopt;
}

asio::awaitable<void> clean_up(std::shared_ptr<MeshStreams> mesh, const transport::Connection& conn,
                               const NodeId& peer) {
    std::optional<SocketAddr> target;
    {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        auto it = m->connections.find(peer);
        if (it == m->connections.end() || !it->second.conn || it->second.conn.stable_id() != conn.stable_id()) {
            log()->debug("Skipping disconnect — connection was replaced by reconnect peer={}", types::id_to_hex(peer));
            co_return;
        }
        auto finding = reconnect_target(*m, peer);
        target = co_await std::move(finding);
        auto disconnecting = disconnect_peer(*m, peer);
        co_await std::move(disconnecting);
    }
    if (target && mesh->start_reconnect(peer, *target, conn)) {
        // The attempt wakes the growth loop if it fails.
    } else {
        auto locking = mesh->manager()->lock();
        auto m = co_await std::move(locking);
        m->notify_growth();
    }
}

}  // namespace

MeshStreams::MeshStreams(asio::any_io_executor executor, ManagerHandle manager, std::shared_ptr<runtime::Clock> clock,
                         std::shared_ptr<StreamHandler> handler, MeshLimits limits)
    : manager_(std::move(manager)),
      clock_(std::move(clock)),
      handler_(std::move(handler)),
      limits_(limits),
      tasks_(std::move(executor), "mesh") {}

bool MeshStreams::serve(transport::Connection conn, const NodeId& peer, LastActivity last_activity) {
    return tasks_.spawn(run_mesh_streams(shared_from_this(), std::move(conn), peer, std::move(last_activity)));
}

asio::awaitable<void> handle_bi_stream(StreamOrigin origin, transport::BiStream stream,
                                       std::shared_ptr<StreamHandler> handler, runtime::Clock& clock,
                                       std::chrono::milliseconds type_limit) {
    auto bi = transport::to_protocol(std::move(stream));
    auto reading = runtime::with_timeout(clock, type_limit, protocol::read_message_type(*bi.recv),
                                         "request type timed out");
    const protocol::MessageType type = co_await std::move(reading);
    auto handling = handler->handle_bi(std::move(origin), std::move(bi), type);
    co_await std::move(handling);
}

namespace {

// Takes the peer's streams as they come and hands each to a task of its
// own. Returns when an accept fails (the link has ended). The accept is
// never raced against anything else, so no stream taken is ever dropped.
asio::awaitable<void> accept_streams(std::shared_ptr<MeshStreams> mesh, transport::Connection conn, NodeId peer,
                                     LastActivity last_activity) {
    for (;;) {
        std::optional<Accepted> accepted;
        try {
            auto accepting = conn.accept_any();
            accepted = co_await std::move(accepting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            // One accept takes either kind, so a lost link fails both at
            // once; the kinds are polled in a random order, and the failure
            // is reported for the one that came first.
            if (first_kind_polled_is_uni()) {
                log()->debug("accept_uni failed, peer disconnected peer={} error={}", types::id_to_hex(peer), e.what());
            } else {
                log()->debug("accept_bi failed, peer disconnected peer={} error={}", types::id_to_hex(peer), e.what());
            }
            co_return;
        }
        last_activity->store(mesh->clock().now_ms(), std::memory_order_relaxed);
        StreamOrigin origin{mesh->manager(), peer, conn};
        if (auto* uni = std::get_if<transport::RecvStream>(&*accepted)) {
            mesh->tasks().spawn(serve_uni(mesh, std::move(origin), std::move(*uni)));
        } else {
            mesh->tasks().spawn(serve_bi(mesh, std::move(origin), std::get<transport::BiStream>(std::move(*accepted))));
        }
    }
}

// Sends the keep-alive every period, the first one period from now.
// Returns when no keep-alive stream could be opened.
asio::awaitable<void> keep_alive(std::shared_ptr<MeshStreams> mesh, transport::Connection conn, NodeId peer,
                                 LastActivity last_activity) {
    runtime::Interval timer(mesh->clock(), mesh->limits().keepalive_period, runtime::MissedTicks::skip);
    for (bool first = true;; first = false) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        if (first) continue;  // the first tick is due at once
        auto sending = keepalive(*mesh, conn);
        bool sent = co_await std::move(sending);
        if (!sent) {
            log()->debug("Keepalive send failed, peer disconnected peer={}", types::id_to_hex(peer));
            co_return;
        }
        last_activity->store(mesh->clock().now_ms(), std::memory_order_relaxed);
    }
}

}  // namespace

bool MeshStreams::begin_serving(const transport::Connection& conn) {
    std::lock_guard lock(served_mutex_);
    return served_.insert(conn.stable_id()).second;
}

void MeshStreams::end_serving(const transport::Connection& conn) {
    std::lock_guard lock(served_mutex_);
    served_.erase(conn.stable_id());
}

asio::awaitable<void> run_mesh_streams(std::shared_ptr<MeshStreams> mesh, transport::Connection conn, NodeId peer,
                                       LastActivity last_activity) {
    // Two loops on one connection would split its streams and clean the
    // link up twice: the first loop keeps it.
    if (!mesh->begin_serving(conn)) co_return;
    struct Served {
        MeshStreams& mesh;
        const transport::Connection& conn;
        ~Served() { mesh.end_serving(conn); }
    } served{*mesh, conn};
    {
        // Whichever ends first ends the link; the other is cancelled.
        auto ex = co_await asio::this_coro::executor;
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(ex, accept_streams(mesh, conn, peer, last_activity), asio::deferred),
            asio::co_spawn(ex, keep_alive(mesh, conn, peer, last_activity), asio::deferred));
        auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto result = co_await std::move(waiting);
        std::exception_ptr accept_error = std::get<1>(result);
        std::exception_ptr keepalive_error = std::get<2>(result);
        // Both cancelled: the node is stopping, and cleans up nothing more.
        if (accept_error && keepalive_error) std::rethrow_exception(accept_error);
    }
    auto cleaning = clean_up(mesh, conn, peer);
    co_await std::move(cleaning);
}

}  // namespace nimbrel::connection
