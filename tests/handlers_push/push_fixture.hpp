// Nodes for the push tests, all in one process: each has its own database and
// blob folder, a QUIC endpoint on 127.0.0.1 (real time, on a small pool), a
// manager on the shared virtual clock, and mesh stream loops on the test's
// io_context that hand every stream to the node's own dispatch with the push
// cases registered (or to a scripted handler, for a fake peer). Time stands
// still unless a test advances it, so no limit runs out on a slow machine.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/handlers/push_cases.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/log.hpp"
#include "storage/temp_db.hpp"
#include "tee_handler.hpp"
#include "transport/support.hpp"

namespace nimbrel::handlers::push_test {

namespace asio = boost::asio;
namespace tt = transport::test;
using namespace std::chrono_literals;
using types::NodeId;

// An Ed25519 identity whose seed signs records.
struct Keys {
    // Everything else follows from this: `id` is derived from it, and `sign_delete` takes it to
    // sign a record.
    crypto::Seed seed{};
    NodeId id{};
};

// Repeats one byte through the whole seed, so `keys_of(1)` is the same identity wherever it is
// called and `keys_of(2)` is another. Since the id is derived from the seed, signatures made with
// `k.seed` verify against `k.id`.
inline Keys keys_of(std::uint8_t fill) {
    Keys k;
    k.seed.fill(fill);
    k.id = crypto::public_key_from_seed(k.seed);
    return k;
}

// An id with no seed behind it, for peers and posts that need no signature. `some_id(10)` is 0x0A,
// thirty zero bytes, then 0x5A, so different `n` give different ids and even `some_id(0)` is not
// all zero.
inline NodeId some_id(std::uint8_t n) {
    NodeId id{};
    id[0] = n;
    id[31] = 0x5A;
    return id;
}

struct PushNode {
    // Builds from the bottom up: the endpoint has to be bound before the config is filled, because
    // the node's id comes from it, and the push cases are registered before the mesh loops get
    // their handler. With `custom` the mesh loops bypass the tee and the dispatch, so `tee`
    // records nothing for such a node.
    PushNode(asio::io_context& io, tt::Pool& net, std::shared_ptr<runtime::VirtualClock> clock,
             std::shared_ptr<connection::StreamHandler> custom = nullptr) {
        auto options = temp.options();
        // The database reads the same virtual clock as the manager, so `clock->advance(1ms)` in a
        // test also moves the times that rows are stamped with.
        options.clock = storage::clock_fn(clock);
        pool = storage::StoragePool::open(temp.path(), options);
        blobs = blob::BlobStore::open(temp.dir() / "node", clock);
        // The endpoint works on the pool's own context, while mesh loops and handlers live on `io`
        // and move only while a test drives it.
        endpoint = transport::Endpoint::bind(net.io.get_executor(), tt::loopback_config());
        id = endpoint.node_id();
        connection::ConnectionManager::Config c;
        c.endpoint = endpoint;
        c.storage = pool;
        c.blob_store = blobs;
        c.our_node_id = id;
        c.network_key_id = id;
        c.clock = clock;
        manager = connection::make_manager(std::move(c));
        tasks = std::make_shared<runtime::TaskSet>(io.get_executor(), "push");
        auto table = std::make_shared<CaseTable>();
        PushServices services;
        services.tasks = tasks;
        // `relayed` and `tee` are made by their member initialisers, which run before this body,
        // so both can be used here.
        services.relayed = relayed;
        register_push_cases(*table, services);
        cases = table;
        dispatch = std::make_shared<NodeStreamHandler>(table, clock);
        // The tee needs its inner handler before the mesh loops can hand it a stream.
        tee->inner = dispatch;
        std::shared_ptr<connection::StreamHandler> handler = custom ? custom : tee;
        mesh = std::make_shared<connection::MeshStreams>(io.get_executor(), manager, clock, handler);
    }

    // Declared first so that it is destroyed last: the pool and the blob store, which work inside
    // its folder, are released before it.
    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<blob::BlobStore> blobs;
    transport::Endpoint endpoint;
    NodeId id{};
    connection::ManagerHandle manager;
    std::shared_ptr<runtime::TaskSet> tasks;
    std::shared_ptr<RelayDigests> relayed = std::make_shared<RelayDigests>();
    std::shared_ptr<const CaseTable> cases;
    std::shared_ptr<NodeStreamHandler> dispatch;
    std::shared_ptr<PushTeeHandler> tee = std::make_shared<PushTeeHandler>();  // what arrived
    std::shared_ptr<connection::MeshStreams> mesh;
};

class PushTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the nodes go before the clock, `io` and this
    // pool, all of which they use.
    tt::Pool net{2};
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    // A deque, because `emplace_back` leaves references to its existing elements valid. Tests hold
    // `auto& us = add_node()` while adding more nodes, and a vector could move them when it grows.
    std::deque<PushNode> nodes;
    // Keeps just the last 512 lines; a test that logs more than that would find its early lines
    // missing from `logged`.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);

    // Attaches the sink to the shared "handlers" logger and lowers its level to trace, so that the
    // quietest lines reach the sink as well and can be counted by `logged`.
    void SetUp() override {
        auto logger = util::logger("handlers");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::trace);
    }

    // Stops all nodes first, then drives `io` until nothing runs, and closes the endpoints only
    // after that, so no loop is still using a connection when its endpoint goes.
    void TearDown() override {
        for (auto& n : nodes) {
            n.mesh->stop();
            n.tasks->stop();
        }
        // Stopped coroutines still need turns on `io` to unwind, hence the driving. The check is
        // an EXPECT, so the endpoints are closed and the sink removed even when it fails.
        bool ended = drive_until([&] {
            for (auto& n : nodes) {
                if (n.mesh->running() != 0 || n.tasks->running() != 0) return false;
            }
            return true;
        });
        EXPECT_TRUE(ended) << "a task was left running";
        for (auto& n : nodes) {
            net.run([ep = n.endpoint]() mutable -> asio::awaitable<void> { co_await ep.close(); }());
        }
        // Removes this test's sink by pointer and leaves the others. The logger outlives the
        // fixture, so otherwise sinks would pile up from test to test.
        auto& sinks = util::logger("handlers")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    PushNode& add_node(std::shared_ptr<connection::StreamHandler> custom = nullptr) {
        return nodes.emplace_back(io, net, clock, std::move(custom));
    }

    // Matches a plain substring and looks at the whole test so far, since nothing clears the sink
    // between steps. Counts therefore add up: a step that logs nothing leaves the earlier count
    // unchanged.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // Checks `done` before anything else, so a condition that already holds returns true without
    // driving. Each round gives real network traffic up to 2 ms on `io`, then lets the clock
    // finish what is due at the present virtual time without moving it on. `limit` is real time
    // and ends a hang with false.
    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // An io_context that ran out of work stays stopped, and `run_for` would then return at
            // once; restarting makes each round count.
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
        return true;
    }

    // Drives real traffic for a while with time standing still, for tests
    // that show that nothing (more) arrives.
    void drive_for(std::chrono::milliseconds real) {
        auto until = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
    }

    // Runs a coroutine on `io` from ordinary test code and brings its result or its exception back
    // to the caller. Callers pass lambda coroutines invoked on the spot: the closure lives until
    // the end of the calling expression, so its reference captures hold while the task is driven
    // here.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) value = std::move(v);
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    // A separate overload because a void task completes with an exception pointer alone, and there
    // is no `std::optional<void>` to hold a result.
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
    // The error text of a task, empty when it succeeded.
    std::string run_error(asio::awaitable<void> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // A connection from `a` to `b`, seen from both ends.
    std::pair<transport::Connection, transport::Connection> connect(PushNode& a, PushNode& b) {
        // Connecting and accepting run side by side, since the handshake needs both ends to make
        // progress. The first of the pair is `a`'s end, the second `b`'s. `accept_one` has no peer
        // to match, so make connections to one node one after another.
        return net.run([&]() -> asio::awaitable<std::pair<transport::Connection, transport::Connection>> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto both = co_await (a.endpoint.connect(tt::addr_of(b.endpoint)) && tt::accept_one(b.endpoint));
            co_return std::pair{std::get<0>(both), std::get<1>(both)};
        }());
    }

    // Files `conn` under `peer` as a Local mesh peer, then starts serving its streams. The entry
    // has to exist first, because the activity counter given to the loop is read from it. The
    // manager's lock ends with the coroutine, before `serve` is called.
    void register_and_serve(PushNode& at, const NodeId& peer, transport::Connection conn) {
        connection::LastActivity counter;
        run([&]() -> asio::awaitable<void> {
            auto m = co_await at.manager->lock();
            co_await connection::register_connection(*m, peer, conn, {}, types::PeerSlotKind::Local);
            counter = m->connections.at(peer).last_activity;
        }());
        ASSERT_TRUE(at.mesh->serve(conn, peer, counter));
    }

    // A mesh link between `a` and `b`, served on both ends.
    void link(PushNode& a, PushNode& b) {
        auto [ab, ba] = connect(a, b);
        register_and_serve(a, b.id, ab);
        register_and_serve(b, a.id, ba);
    }

    // `a` keeps a session (no mesh entry) with `b`; `b` serves the
    // connection's streams on its mesh loop.
    void session(PushNode& a, PushNode& b) {
        // Only `b` gets a stream loop here, so `a` can push to `b`, but nothing at `a` reads
        // streams that `b` opens on this connection.
        auto [ab, ba] = connect(a, b);
        run([&]() -> asio::awaitable<void> {
            auto m = co_await a.manager->lock();
            m->add_session(b.id, ab, std::nullopt, types::SessionReachMethod::Direct);
        }());
        register_and_serve(b, a.id, ba);
    }

    // Borrows a connection from the node's pool, runs `f` on it and passes on what `f` returns.
    // The connection goes back when the coroutine ends, so `f` must not let a reference to it
    // escape.
    template <class F>
    auto with_db(PushNode& n, F f) {
        return run([&]() -> asio::awaitable<decltype(f(std::declval<storage::Storage&>()))> {
            auto db = co_await n.pool->get();
            co_return f(*db);
        }());
    }

    // Sends one frame from `from` to `to` on a fresh one-way stream of their link.
    template <class T>
    void push(PushNode& from, PushNode& to, protocol::MessageType type, const T& payload) {
        push_raw(from, to, type, protocol::encode_payload(payload));
    }
    // Takes the body as text, so a test can send JSON that no payload type would write. `from`
    // must already have a link or session to `to`, as the lookup is dereferenced. The manager's
    // lock is held for the lookup and not for the sending. Returning means the frame was written,
    // not that `to` has handled it: follow with `drive_until`.
    void push_raw(PushNode& from, PushNode& to, protocol::MessageType type, const std::string& body) {
        auto conn = run([&]() -> asio::awaitable<transport::Connection> {
            auto m = co_await from.manager->lock();
            co_return *m->get_any_connection(to.id);
        }());
        net.run([&]() -> asio::awaitable<void> {
            auto stream = transport::to_protocol(co_await conn.open_uni());
            // A view, not a copy: `body` has to live until the write is done, which holds because
            // `net.run` is waited for here.
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                      body.size());
            co_await protocol::write_frame(*stream, type, bytes);
            co_await stream->finish();
        }());
    }
};

}  // namespace nimbrel::handlers::push_test
