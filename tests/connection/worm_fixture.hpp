// Small meshes of real nodes on 127.0.0.1 for the worm tests: each node has
// its own endpoint, database and manager; a link is one QUIC connection
// entered in both managers, whose request streams are served by the worm
// responder (or, for a silent node, read and never answered). Time is one
// virtual clock that only the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/worm_lookup.hpp"
#include "nimbrel/connection/worm_responder.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::connection::test {

using namespace std::chrono_literals;

// Not copyable or movable, because of the mutex and the atomic, so the mesh holds nodes by
// pointer. `dir` comes first and is therefore destroyed last, after the database opened inside it.
struct WormNode {
    TempDir dir;
    std::shared_ptr<storage::StoragePool> db;
    transport::Endpoint endpoint;
    ManagerHandle manager;
    bool silent = false;  // reads queries, answers none
    std::atomic<int> inbound{0};  // connections dialled to it
    // Guards `queries`, which the serving coroutines fill on the pool while the test reads it
    // through `seen()`.
    std::mutex mutex;
    std::vector<protocol::WormQueryPayload> queries;

    NodeId id() const { return endpoint.node_id(); }
    std::string addr_text() const { return storage::socket_addr_text(endpoint.bound_sockets().front()); }
    std::vector<protocol::WormQueryPayload> seen() {
        std::lock_guard lock(mutex);
        return queries;
    }
    ConnectionManager& m() { return **manager->try_lock(); }
};

class WormMesh : public ::testing::Test {
protected:
    // Runs before the members go, so `pool` can still carry out the closes. The loops in
    // `accept_dials` and `serve` end when an accept throws.
    ~WormMesh() override {
        for (auto& n : nodes) {
            pool.run([&]() -> asio::awaitable<void> {
                auto closing = n->endpoint.close();
                co_await std::move(closing);
            }());
        }
    }

    // The returned reference stays valid when later nodes are added: `nodes` may reallocate, but
    // it moves only the pointers.
    WormNode& add_node() {
        auto n = std::make_unique<WormNode>();
        // Database, manager and blob store share the fixture's clock, so one `clock->advance` ages
        // stored times, such as a cooldown, together with the search's own limits.
        n->db = storage::StoragePool::open(
            n->dir.path() / "nimbrel.db",
            {crypto::DataProtection::in_folder(n->dir.path() / "config"), storage::clock_fn(clock)});
        n->endpoint = transport::Endpoint::bind(pool.io.get_executor(), transport::test::loopback_config());
        ConnectionManager::Config config;
        config.storage = n->db;
        config.endpoint = n->endpoint;
        config.our_node_id = n->endpoint.node_id();
        config.clock = clock;
        config.blob_store = blob::BlobStore::open(n->dir.path(), clock);
        n->manager = make_manager(std::move(config));
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    // Runs `f` with one database connection of `n`.
    template <class F>
    void with_db(WormNode& n, F f) {
        // `f` runs on the pool while the caller waits, so it may capture the test's locals by
        // reference. The connection it gets is good only during the call.
        pool.run([&]() -> asio::awaitable<void> {
            auto getting = n.db->get();
            auto db = co_await std::move(getting);
            f(*db);
        }());
    }

    // A mesh link: `a` dials `b`; each enters the other in the slot kind
    // given and stores the other's address.
    void link(WormNode& a, WormNode& b, PeerSlotKind kind_at_a = PeerSlotKind::Local,
              PeerSlotKind kind_at_b = PeerSlotKind::Local) {
        transport::Connection at_a, at_b;
        pool.run([&]() -> asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            // Dial and accept must run together: the dial completes only with the other end's
            // help, so awaiting one before starting the other could hang.
            auto [c, s] = co_await (a.endpoint.connect(transport::test::addr_of(b.endpoint)) &&
                                    transport::test::accept_one(b.endpoint));
            at_a = c;
            at_b = s;
        }());
        // The kinds are per side. With Wide at `a` and Local at `b`, as in `link(b1, w, Wide,
        // Local)`, B1 may recommend W, but W does not recommend B1.
        enter(a, b, at_a, kind_at_a);
        enter(b, a, at_b, kind_at_b);
    }

    void enter(WormNode& self, WormNode& other, transport::Connection conn, PeerSlotKind kind) {
        auto& m = self.m();
        // Assignment through the id replaces an earlier entry, so a second link between the same
        // two nodes leaves only the newer connection in the table.
        m.connections[other.id()] = MeshConnection{conn, std::nullopt,
                                                   std::make_shared<std::atomic<std::uint64_t>>(0), other.id(),
                                                   m.now_ms(), kind};
        remember(self, other);
        serve(self, conn);
    }

    // Stores `other`'s address in `self`'s peer table.
    void remember(WormNode& self, WormNode& other) {
        with_db(self, [&](storage::Storage& db) {
            db.upsert_peer(other.id(), {other.endpoint.bound_sockets().front()}, std::nullopt);
        });
    }

    // Serves connections dialled to `n` (the bloom's wide peers).
    void accept_dials(WormNode& n) {
        // Call this after the node's links are made: `link` accepts on the same endpoint, and this
        // loop could take its connection. The lambda captures nothing because it is gone once this
        // function returns, while its parameters live on in the coroutine.
        auto loop = [](WormMesh* self, WormNode* n) -> asio::awaitable<void> {
            for (;;) {
                transport::Connection conn;
                try {
                    auto accepting = transport::test::accept_one(n->endpoint);
                    conn = co_await std::move(accepting);
                } catch (const std::exception&) {
                    co_return;
                }
                // Links bypass this loop and are not counted, so `inbound == 1` means exactly one
                // dial made by the code under test.
                ++n->inbound;
                self->serve(*n, conn);
            }
        };
        asio::co_spawn(pool.io, loop(this, &n), asio::detached);
    }

    // The request streams of `conn` as `n` handles them.
    void serve(WormNode& n, transport::Connection conn) {
        auto loop = [](WormNode* n, transport::Connection conn) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
                protocol::BiStream stream;
                try {
                    auto accepting = conn.accept_bi();
                    stream = transport::to_protocol(co_await std::move(accepting));
                } catch (const std::exception&) {
                    co_return;
                }
                // Each stream gets its own coroutine, so a query that waits on a silent peer does
                // not hold up the next one on the same connection.
                auto one = [](WormNode* n, transport::Connection conn, protocol::BiStream stream) -> asio::awaitable<void> {
                    try {
                        auto reading = protocol::read_incoming(*stream.recv, protocol::StreamKind::Bi);
                        auto incoming = co_await std::move(reading);
                        if (incoming.type != protocol::MessageType::WormQuery) co_return;
                        {
                            // The lock is released before the next `co_await`; a coroutine may
                            // resume on another thread, and a std::mutex must be unlocked by the
                            // thread that locked it.
                            std::lock_guard lock(n->mutex);
                            // Recorded before the answer is made, so an asker that has its answer
                            // can rely on `seen()` including the query.
                            n->queries.push_back(json::read<protocol::WormQueryPayload>(incoming.body.text()));
                        }
                        if (n->silent) {
                            // Waiting here keeps the stream alive in this frame. Returning at once
                            // would destroy it, and the asker could see an ended stream instead of
                            // silence.
                            auto ending = conn.closed();
                            co_await std::move(ending);
                            co_return;
                        }
                        auto serving = serve_worm_query(n->manager, no_resolver(), conn.remote_node_id(),
                                                        incoming.body, std::move(stream.send));
                        co_await std::move(serving);
                    } catch (const std::exception&) {
                    }
                };
                asio::co_spawn(ex, one(n, conn, std::move(stream)), asio::detached);
            }
        };
        asio::co_spawn(pool.io, loop(&n, std::move(conn)), asio::detached);
    }

    // Resolves nothing, so an address in a result comes from what the nodes have stored.
    static AddressResolver no_resolver() {
        return [](const ManagerHandle&, const NodeId&) -> asio::awaitable<std::optional<std::string>> {
            co_return std::nullopt;
        };
    }

    // A worm lookup from `from`, through the actor's entry point.
    std::future<WormOutcome> lookup(WormNode& from, const NodeId& target) {
        // Returns at once, letting the test move the clock during the search. `target` is captured
        // by value, as callers pass temporaries such as `t.id()`.
        return asio::co_spawn(
            pool.io,
            [this, &from, target]() -> asio::awaitable<WormOutcome> {
                auto [tx, rx] = runtime::make_oneshot<WormOutcome>();
                auto starting = run_worm_lookup(from.manager, no_resolver(), target, std::move(tx));
                co_await std::move(starting);
                auto receiving = rx.receive();
                co_return co_await std::move(receiving);
            },
            asio::use_future);
    }

    template <class T>
    T await(std::future<T> f) {
        // Real time, independent of the virtual clock. A timeout aborts the whole test program,
        // since there is no result to return.
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the search never ended";
            std::abort();
        }
        return f.get();
    }

    // Waits (in real time, bounded) until `n` sleeps are parked on the clock.
    void await_sleepers(std::size_t count) {
        // Call before `clock->advance`: a sleep begun after the step counts from the new time and
        // would miss it. The limit is 20,000 waits of 1 ms, at least 20 s.
        for (int i = 0; i < 20'000 && clock->sleepers() < count; ++i) std::this_thread::sleep_for(1ms);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GE(clock->sleepers(), count) << "the code under test never started waiting";
    }

    template <class Pred>
    void wait_for(Pred pred) {
        // `pred` is evaluated again by the assertion below, so it must stay true once it has been.
        for (int i = 0; i < 20'000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(pred());
    }

    // Declared first, so destroyed last: the nodes' endpoints are bound to its executor.
    Pool pool{4};
    asio::io_context clock_io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(clock_io);
    std::vector<std::unique_ptr<WormNode>> nodes;
};

}  // namespace nimbrel::connection::test
