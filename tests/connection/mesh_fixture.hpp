// Nodes for the mesh-link tests, all in one process: each has its own
// database, a QUIC endpoint on 127.0.0.1 (real time, on a small pool), a
// manager on the shared virtual clock, and mesh stream loops on the test's
// io_context whose handler records what arrives and answers address
// requests as the test says. Teardown stops every node's tasks and fails
// the test if one is left.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/util/log.hpp"
#include "storage/temp_db.hpp"
#include "transport/support.hpp"

namespace nimbrel::connection::test {

namespace asio = boost::asio;
namespace tt = transport::test;
using namespace std::chrono_literals;

// Sets up nodes in one process and drives them from the test's thread. Sockets work on net in real
// time, while managers and stream loops run on io, which turns only while a helper such as run or
// drive_until is driving it. A test adds nodes, connects them, then registers and serves each end;
// link does the last steps in one call. Registration comes before serving, because a loop is given
// the activity counter of its table entry. real_sleep waits in real time, for handlers that must
// not depend on the virtual clock.
inline asio::awaitable<void> real_sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto waiting = t.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
}

// Records the streams a node is handed and answers requests.
class RecordingHandler final : public StreamHandler {
public:
    explicit RecordingHandler(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

    std::vector<protocol::MessageType> uni_types;
    std::vector<protocol::SocialAddressUpdatePayload> address_updates;
    std::vector<protocol::MessageType> bi_types;
    std::vector<NodeId> address_requests;  // targets asked for
    // The address to answer for a target; none: never answer.
    std::function<std::optional<std::optional<std::string>>(const NodeId&)> answer = [](const NodeId&) {
        // By default a request is answered at once with no address: the outer optional is filled
        // and the inner one is empty.
        return std::optional<std::optional<std::string>>(std::optional<std::string>{});
    };
    // PullSyncRequest streams: held until two are being served at once (or
    // 5 s of real time), then answered with one byte.
    int active = 0;
    int most_active = 0;

    asio::awaitable<void> handle_uni(StreamOrigin, std::unique_ptr<protocol::RecvStream> stream) override {
        // A one-way stream arrives with its type still unread, so the type is taken off before the
        // payload. In handle_bi the caller has already done this.
        auto typing = protocol::read_message_type(*stream);
        auto type = co_await std::move(typing);
        uni_types.push_back(type);
        if (type == protocol::MessageType::SocialAddressUpdate) {
            auto reading = protocol::read_payload<protocol::SocialAddressUpdatePayload>(*stream, 1 << 20);
            address_updates.push_back(co_await std::move(reading));
        }
    }

    asio::awaitable<void> handle_bi(StreamOrigin, protocol::BiStream stream, protocol::MessageType type) override {
        bi_types.push_back(type);
        if (type == protocol::MessageType::AddressRequest) {
            auto reading = protocol::read_payload<protocol::AddressRequestPayload>(*stream.recv, 1 << 20);
            auto request = co_await std::move(reading);
            address_requests.push_back(request.target);
            auto reply = answer(request.target);
            if (!reply) {
                // Sleeping on the virtual clock keeps the stream open and silent, so a time limit
                // on the asking side can run out first.
                auto waiting = clock_->sleep(24h);
                co_await std::move(waiting);
                co_return;
            }
            const protocol::AddressResponsePayload response{request.target, *reply, std::nullopt, {}};
            auto writing =
                protocol::write_typed_message(*stream.send, protocol::MessageType::AddressResponse, response);
            co_await std::move(writing);
            // Finishing the send side tells the reader that no more bytes will follow.
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
        } else if (type == protocol::MessageType::PullSyncRequest) {
            ++active;
            most_active = std::max(most_active, active);
            // most_active is tested too because active can drop again before a waiting stream
            // looks. The first stream waits at 1, the second raises both counters to 2, answers
            // and lowers active to 1; the first then leaves the loop only because most_active has
            // stayed at 2.
            for (int i = 0; i < 5000 && active < 2 && most_active < 2; ++i) {
                auto napping = real_sleep(1ms);
                co_await std::move(napping);
            }
            const std::uint8_t byte = 1;
            auto writing = stream.send->write_all({&byte, 1});
            co_await std::move(writing);
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
            --active;
        }
    }

private:
    std::shared_ptr<runtime::Clock> clock_;
};

struct Node {
    Node(asio::io_context& io, tt::Pool& net, std::shared_ptr<runtime::VirtualClock> clock,
         std::function<void(transport::EndpointConfig&)> tune = {}) {
        auto options = temp.options();
        // The database takes its time from the same virtual clock as the manager, so stored times
        // and the manager's agree.
        options.clock = storage::clock_fn(clock);
        pool = storage::StoragePool::open(temp.path(), options);
        auto config = tt::loopback_config();
        // A test's changes have to be made before bind, which takes the configuration over.
        if (tune) tune(config);
        endpoint = transport::Endpoint::bind(net.io.get_executor(), std::move(config));
        // The id is that of the bound endpoint, so the manager's configuration can be filled in
        // only after bind.
        id = endpoint.node_id();
        ConnectionManager::Config c;
        c.endpoint = endpoint;
        c.storage = pool;
        c.our_node_id = id;
        c.network_key_id = id;
        c.activity_log = activity_log = std::make_shared<activity::ActivityLog>(clock);
        c.clock = clock;
        manager = make_manager(std::move(c));
        handler = std::make_shared<RecordingHandler>(clock);
        mesh = std::make_shared<MeshStreams>(io.get_executor(), manager, clock, handler);
        accepts = std::make_unique<runtime::TaskSet>(io.get_executor(), "accepts");
        auto [gtx, grx] = runtime::make_signal();
        auto [rtx, rrx] = runtime::make_signal();
        growth = std::move(grx);
        recovery = std::move(rrx);
        // The senders are kept here until add_node gives them to the manager, which needs its lock
        // and so cannot be done in a constructor.
        growth_tx = std::move(gtx);
        recovery_tx = std::move(rtx);
    }

    SocketAddr addr() const { return endpoint.bound_sockets().front(); }
    transport::EndpointAddr dial_addr() const { return tt::addr_of(endpoint); }
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        for (const auto& e : activity_log->entries()) out.push_back(e.message);
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folder, declared first, outlasts
    // the pool that has its database there.
    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    transport::Endpoint endpoint;
    NodeId id{};
    std::shared_ptr<activity::ActivityLog> activity_log;
    ManagerHandle manager;
    std::shared_ptr<RecordingHandler> handler;
    std::shared_ptr<MeshStreams> mesh;
    std::unique_ptr<runtime::TaskSet> accepts;
    runtime::SignalSender growth_tx, recovery_tx;
    runtime::SignalReceiver growth, recovery;
};

class MeshTest : public ::testing::Test {
protected:
    tt::Pool net{2};
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    // A deque keeps references to its elements valid when it grows at the end. Tests hold a Node&
    // from one add_node call across the next, and running tasks hold pointers to nodes.
    std::deque<Node> nodes;
    // The sink keeps the last 256 lines, so logged cannot find anything older than that.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);

    void SetUp() override {
        auto logger = util::logger("connection");
        // The logger is looked up by name and outlives the test, so TearDown has to take this sink
        // out again.
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::trace);
    }

    void TearDown() override {
        for (auto& n : nodes) {
            // Stopping only asks the tasks to end. They do so when io runs, which is why the wait
            // below drives it until both counts are zero for every node.
            n.mesh->stop();
            n.accepts->stop();
        }
        bool ended = drive_until([&] {
            for (auto& n : nodes) {
                if (n.mesh->running() != 0 || n.accepts->running() != 0) return false;
            }
            return true;
        });
        EXPECT_TRUE(ended) << "a mesh task was left running";
        for (auto& n : nodes) {
            // Endpoints are closed last, after the wait for the tasks that use their connections.
            // The lambda has its own copy of the endpoint.
            net.run([ep = n.endpoint]() mutable -> asio::awaitable<void> { co_await ep.close(); }());
        }
        auto& sinks = util::logger("connection")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    Node& add_node(std::function<void(transport::EndpointConfig&)> tune = {}) {
        auto& n = nodes.emplace_back(io, net, clock, std::move(tune));
        run([&]() -> asio::awaitable<void> {
            auto m = co_await n.manager->lock();
            m->set_growth_tx(n.growth_tx);
            m->set_recovery_tx(n.recovery_tx);
        }());
        return n;
    }

    // Log lines written so far that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // An io_context that has run out of work counts as stopped, and run_for would return
            // at once without this call.
            io.restart();
            // The short real-time run lets completions from the network threads come in; the clock
            // then works off what they made ready.
            io.run_for(2ms);
            clock->run_until_idle();
        }
        return true;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            // v holds a result only when there was no exception, so it is left alone otherwise.
            if (!e) value = std::move(v);
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        // The exception is thrown again on the test's thread, where the test can catch it or fail
        // by it.
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(asio::awaitable<void> task) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        if (error) std::rethrow_exception(error);
    }

    // A connection from `a` to `b`, seen from both ends.
    std::pair<transport::Connection, transport::Connection> connect(Node& a, Node& b) {
        return net.run([&]() -> asio::awaitable<std::pair<transport::Connection, transport::Connection>> {
            using namespace boost::asio::experimental::awaitable_operators;
            // Both sides have to run at the same time, since the dial needs the other end to
            // answer. If one side fails, the other is cancelled and the exception comes out of
            // net.run.
            auto both = co_await (a.endpoint.connect(b.dial_addr()) && tt::accept_one(b.endpoint));
            co_return std::pair{std::get<0>(both), std::get<1>(both)};
        }());
    }

    // Registers `conn` on `at` as its mesh link to `peer` and starts its loop.
    void register_and_serve(Node& at, const NodeId& peer, transport::Connection conn, std::vector<SocketAddr> addresses,
                            PeerSlotKind kind = PeerSlotKind::Local) {
        LastActivity counter;
        run([&]() -> asio::awaitable<void> {
            auto m = co_await at.manager->lock();
            co_await register_connection(*m, peer, conn, addresses, kind);
            // The counter is read under the same lock as the registration, so no other link to
            // this peer can have replaced the entry in between.
            counter = m->connections.at(peer).last_activity;
        }());
        ASSERT_TRUE(at.mesh->serve(conn, peer, counter));
    }

    // A mesh link between `a` and `b`, served on both ends. `a` records b's
    // address; `b` takes the link as inbound without one, so that only `a`
    // would try to reconnect.
    std::pair<transport::Connection, transport::Connection> link(Node& a, Node& b,
                                                                 PeerSlotKind kind = PeerSlotKind::Local) {
        auto [ab, ba] = connect(a, b);
        register_and_serve(a, b.id, ab, {b.addr()}, kind);
        // kind applies to a's entry only; b's is Local by default.
        register_and_serve(b, a.id, ba, {});
        return {ab, ba};
    }

    // `at` takes every incoming connection into its mesh (an inbound link,
    // no address recorded) and serves it.
    void accept_into_mesh(Node& at) {
        // The node is passed as an argument, not captured. Arguments are copied into the
        // coroutine's frame, while captures would be lost with the temporary lambda as soon as
        // this statement ended.
        at.accepts->spawn([](Node* n) -> asio::awaitable<void> {
            // The loop has no exit of its own. It runs until accepts is stopped in TearDown or an
            // accept throws.
            for (;;) {
                auto incoming = co_await n->endpoint.accept();
                auto conn = co_await incoming.accept();
                LastActivity counter;
                {
                    // The block releases the manager before the stream loop is started.
                    auto m = co_await n->manager->lock();
                    co_await register_connection(*m, conn.remote_node_id(), conn, {}, PeerSlotKind::Local);
                    counter = m->connections.at(conn.remote_node_id()).last_activity;
                }
                n->mesh->serve(conn, conn.remote_node_id(), counter);
            }
        }(&at));
    }

    // f runs while the database is held, and its return type selects the matching run, so a
    // function that returns nothing works as well.
    template <class F>
    auto with_db(Node& n, F f) {
        return run([&]() -> asio::awaitable<decltype(f(std::declval<storage::Storage&>()))> {
            auto db = co_await n.pool->get();
            co_return f(*db);
        }());
    }

    // f is a plain function with no point to suspend at, so nothing else on io can change the
    // manager between its first and last step.
    template <class F>
    auto with_manager(Node& n, F f) {
        return run([&]() -> asio::awaitable<decltype(f(std::declval<ConnectionManager&>()))> {
            auto m = co_await n.manager->lock();
            co_return f(*m);
        }());
    }
};

}  // namespace nimbrel::connection::test
