// The node's mesh stream loops: one task per mesh link that accepts the
// peer's one-way and request streams and hands each to the stream handler in
// a task of its own, keeps the link's last-activity counter, and beside that
// sends the 0xE0 keep-alive every 30 s (accepting goes on while it is sent);
// when the link fails it cleans up the peer (unless a newer link replaced it)
// and tries one reconnect, backing off per peer. Every task it starts
// (loops, stream tasks, reconnects) belongs to one set that stop() ends, and
// a stopped node cleans up nothing more.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::connection {

struct MeshLimits {
    std::chrono::milliseconds keepalive_period{30'000};
    // Opening the keep-alive's stream; a link that cannot open one in this
    // time is taken for dead and closed. Writing its byte has the same limit.
    std::chrono::milliseconds keepalive_open{10'000};
    // A request stream's type byte.
    std::chrono::milliseconds request_type{10'000};
    // From the loss of a link to its one reconnect attempt; doubled for each
    // reconnect of the same peer since its last link that lived
    // reconnect_settle, up to reconnect_max_delay.
    std::chrono::milliseconds reconnect_delay{3'000};
    std::chrono::milliseconds reconnect_max_delay{300'000};
    // A link made by a reconnect that dies sooner is not reconnected.
    std::chrono::milliseconds reconnect_settle{60'000};
};

class MeshStreams : public std::enable_shared_from_this<MeshStreams> {
public:
    // `clock` is the manager's clock.
    MeshStreams(boost::asio::any_io_executor executor, ManagerHandle manager, std::shared_ptr<runtime::Clock> clock,
                std::shared_ptr<StreamHandler> handler, MeshLimits limits = {});

    // Starts the stream loop of a link already in the mesh table, with the
    // entry's last-activity counter. False once stopped. A connection that a
    // loop already serves is left to that loop, whichever path asks again.
    bool serve(transport::Connection conn, const NodeId& peer, LastActivity last_activity);

    // Marks a connection as served by a loop; false when one already serves it.
    bool begin_serving(const transport::Connection& conn);
    void end_serving(const transport::Connection& conn);
    // Starts the one reconnect attempt for the lost link `lost`, after its
    // peer's back-off; none (false) for a link a reconnect made that died
    // within reconnect_settle (reconnect.cpp).
    bool start_reconnect(const NodeId& peer, SocketAddr target, const transport::Connection& lost);
    // Notes a link that a reconnect made.
    void reconnected(const NodeId& peer, const transport::Connection& conn);

    // Ends every loop, stream task and reconnect attempt; nothing new starts.
    void stop() { tasks_.stop(); }
    boost::asio::awaitable<void> join() { return tasks_.join(); }
    std::size_t running() const { return tasks_.running(); }

    const ManagerHandle& manager() const { return manager_; }
    runtime::Clock& clock() const { return *clock_; }
    const std::shared_ptr<StreamHandler>& handler() const { return handler_; }
    const MeshLimits& limits() const { return limits_; }
    runtime::TaskSet& tasks() { return tasks_; }

private:
    ManagerHandle manager_;
    std::mutex served_mutex_;
    std::set<std::uint64_t> served_;
    // Per peer: the last link a reconnect made, when, and the reconnects
    // since the peer's last link that lived.
    struct Reconnects {
        std::uint64_t conn_id = 0;
        runtime::Clock::Instant made{};
        std::uint32_t streak = 0;
    };
    std::mutex reconnect_mutex_;
    std::map<NodeId, Reconnects> reconnects_;
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<StreamHandler> handler_;
    MeshLimits limits_;
    runtime::TaskSet tasks_;
};

// One link's loop; returns once the link has failed and the clean-up is done.
boost::asio::awaitable<void> run_mesh_streams(std::shared_ptr<MeshStreams> mesh, transport::Connection conn,
                                              NodeId peer, LastActivity last_activity);

// A request stream: reads its type byte (within the limit) and hands it on.
// Fails, dropping both halves, when the byte does not come or is no known type.
boost::asio::awaitable<void> handle_bi_stream(StreamOrigin origin, transport::BiStream stream,
                                              std::shared_ptr<StreamHandler> handler, runtime::Clock& clock,
                                              std::chrono::milliseconds type_limit);

}  // namespace nimbrel::connection
