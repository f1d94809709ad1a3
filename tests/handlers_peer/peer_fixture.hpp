// Fixtures for the peer cases. CaseTest calls one case directly on an
// in-memory stream against a manager on the virtual clock. PeerNetTest runs
// whole nodes in one process: each has its own database, a QUIC endpoint on
// 127.0.0.1 (real time, on a small pool), a manager on the shared virtual
// clock and mesh stream loops whose streams go through the node's dispatch
// with the peer cases registered.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/fixture.hpp"
#include "connection/mesh_fixture.hpp"
#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/log.hpp"
#include "transport/support.hpp"

namespace nimbrel::handlers::peer_test {

namespace asio = boost::asio;
namespace tt = transport::test;
using namespace std::chrono_literals;
using connection::ConnectionManager;
using connection::ManagerHandle;
using connection::test::addr;
using connection::test::id_of;
using protocol::MessageType;
using types::NodeId;
using types::SocketAddr;

inline protocol::FrameBody body_of(const std::string& text) {
    protocol::MallocBytes bytes(static_cast<std::uint8_t*>(std::malloc(text.size() + 1)));
    std::memcpy(bytes.get(), text.data(), text.size());
    return protocol::FrameBody(std::move(bytes), text.size());
}

template <class T>
protocol::FrameBody body_of_payload(const T& payload) {
    return body_of(protocol::encode_payload(payload));
}

inline protocol::RequestId rid(int n) {
    protocol::RequestId id{};
    id[0] = static_cast<std::uint8_t>(n >> 8);
    id[1] = static_cast<std::uint8_t>(n);
    id[15] = 7;
    return id;
}

// What came back on a request stream: the reply's type and body, or nothing
// (the case answered nothing, the stream ended bare).
struct Reply {
    std::optional<MessageType> type;
    std::string body;
    bool finished = false;
    template <class T>
    T as() const {
        return protocol::decode_payload<T>(body);
    }
};

inline asio::awaitable<Reply> read_reply(protocol::RecvStream& recv) {
    Reply reply;
    std::uint8_t byte = 0;
    auto first = recv.read_some({&byte, 1});
    if (co_await std::move(first) == 0) co_return reply;
    reply.type = static_cast<MessageType>(byte);
    auto reading = protocol::read_frame_body(recv, protocol::kCap64MiB);
    auto body = co_await std::move(reading);
    reply.body = std::string(body.text());
    std::uint8_t more = 0;
    auto end = recv.read_some({&more, 1});
    reply.finished = co_await std::move(end) == 0;
    co_return reply;
}

class CaseTest : public connection::test::ConnectionTest {
protected:
    std::shared_ptr<PeerServices> services = std::make_shared<PeerServices>(io.get_executor());

    // Runs `run` as the case for a request of `type` from `peer` with
    // `payload` as its body, and reads what it answers. Fails the test when
    // the case throws; `error` (when given) receives the text instead.
    // `real_io`: the case waits on sockets, so the loop is driven in real
    // time until it is done.
    template <class T, class Case>
    Reply call(const ManagerHandle& m, const NodeId& peer, MessageType type, const T& payload, Case run,
               std::string* error = nullptr, bool real_io = false) {
        Reply reply;
        auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor());
        RequestCall request{{m, peer, {}}, std::move(ours), type, body_of_payload(payload)};
        auto handled = spawn(run(std::move(request)));
        // Arguments, not captures: the coroutine outlives this statement.
        auto replied = spawn([](Reply* out, std::unique_ptr<protocol::RecvStream> recv) -> asio::awaitable<void> {
            *out = co_await read_reply(*recv);
        }(&reply, std::move(theirs.recv)));
        if (real_io) {
            EXPECT_TRUE(drive_until([&] { return handled->done && replied->done; }));
        }
        settle();
        EXPECT_TRUE(handled->done);
        if (error) {
            *error = handled->message();
        } else {
            EXPECT_EQ(handled->message(), "");
        }
        EXPECT_TRUE(replied->done);
        return reply;
    }

    template <class F>
    auto with_db(F f) {
        using R = decltype(f(std::declval<storage::Storage&>()));
        if constexpr (std::is_void_v<R>) {
            run([&]() -> asio::awaitable<void> {
                auto db = co_await pool->get();
                f(*db);
            }());
        } else {
            std::optional<R> out;
            run([&]() -> asio::awaitable<void> {
                auto db = co_await pool->get();
                out = f(*db);
            }());
            return std::move(*out);
        }
    }

    template <class F>
    void with_manager(const ManagerHandle& m, F f) {
        run([&]() -> asio::awaitable<void> {
            auto locked = co_await m->lock();
            f(*locked);
        }());
    }
};

struct PeerNode {
    PeerNode(asio::io_context& io, tt::Pool& net, std::shared_ptr<runtime::VirtualClock> clock, bool low_resource,
             std::function<void(CaseTable&)> extra_cases, bool peer_cases) {
        auto options = temp.options();
        options.clock = storage::clock_fn(clock);
        pool = storage::StoragePool::open(temp.path(), options);
        endpoint = transport::Endpoint::bind(net.io.get_executor(), tt::loopback_config());
        id = endpoint.node_id();
        ConnectionManager::Config c;
        c.endpoint = endpoint;
        c.storage = pool;
        c.our_node_id = id;
        c.network_key_id = id;
        c.low_resource = low_resource;
        c.activity_log = activity_log = std::make_shared<activity::ActivityLog>(clock);
        c.clock = clock;
        manager = connection::make_manager(std::move(c));
        services = std::make_shared<PeerServices>(io.get_executor());
        auto table = std::make_shared<CaseTable>();
        if (peer_cases) register_peer_cases(*table, services);
        if (extra_cases) extra_cases(*table);
        handler = std::make_shared<NodeStreamHandler>(table, clock);
        services->piped_dispatch = handler;
        mesh = std::make_shared<connection::MeshStreams>(io.get_executor(), manager, clock, handler);
        accepts = std::make_unique<runtime::TaskSet>(io.get_executor(), "accepts");
    }

    SocketAddr addr() const { return endpoint.bound_sockets().front(); }
    transport::EndpointAddr dial_addr() const { return tt::addr_of(endpoint); }
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        for (const auto& e : activity_log->entries()) out.push_back(e.message);
        return out;
    }

    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    transport::Endpoint endpoint;
    NodeId id{};
    std::shared_ptr<activity::ActivityLog> activity_log;
    ManagerHandle manager;
    std::shared_ptr<PeerServices> services;
    std::shared_ptr<NodeStreamHandler> handler;
    std::shared_ptr<connection::MeshStreams> mesh;
    std::unique_ptr<runtime::TaskSet> accepts;
    std::vector<transport::Connection> kept;
};

// The mesh tests' loop, clock and helpers (run, drive_until, logged), with
// nodes of its own that answer through the peer cases.
class PeerNetTest : public connection::test::MeshTest {
protected:
    std::deque<PeerNode> peers;

    void SetUp() override {
        MeshTest::SetUp();
        auto logger = util::logger("handlers");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::trace);
    }

    void TearDown() override {
        for (auto& n : peers) {
            n.mesh->stop();
            n.accepts->stop();
            n.services->tasks->stop();
        }
        bool ended = drive_until([&] {
            for (auto& n : peers) {
                if (n.mesh->running() != 0 || n.accepts->running() != 0 || n.services->tasks->running() != 0)
                    return false;
            }
            return true;
        });
        EXPECT_TRUE(ended) << "a node's task was left running";
        // The dials of a punch are no task of a node's: each ends by its own
        // limit, which passes here, so none waits on the clock past the test.
        clock->advance(connection::kPunchDialLimit);
        const auto settled = std::chrono::steady_clock::now() + 100ms;
        drive_until([&] { return std::chrono::steady_clock::now() > settled; });
        for (auto& n : peers) {
            net.run([ep = n.endpoint]() mutable -> asio::awaitable<void> { co_await ep.close(); }());
        }
        auto& sinks = util::logger("handlers")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        MeshTest::TearDown();
    }

    PeerNode& add_node(bool low_resource = false, std::function<void(CaseTable&)> extra_cases = {},
                       bool peer_cases = true) {
        return peers.emplace_back(io, net, clock, low_resource, std::move(extra_cases), peer_cases);
    }

    std::pair<transport::Connection, transport::Connection> connect(PeerNode& a, PeerNode& b) {
        return net.run([&]() -> asio::awaitable<std::pair<transport::Connection, transport::Connection>> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto both = co_await (a.endpoint.connect(b.dial_addr()) && tt::accept_one(b.endpoint));
            co_return std::pair{std::get<0>(both), std::get<1>(both)};
        }());
    }

    void register_and_serve(PeerNode& at, const NodeId& peer, transport::Connection conn,
                            std::vector<SocketAddr> addresses) {
        connection::LastActivity counter;
        run([&]() -> asio::awaitable<void> {
            auto m = co_await at.manager->lock();
            co_await connection::register_connection(*m, peer, conn, addresses, types::PeerSlotKind::Local);
            counter = m->connections.at(peer).last_activity;
        }());
        ASSERT_TRUE(at.mesh->serve(conn, peer, counter));
    }

    // A mesh link between `a` and `b`, served at both ends, each recording
    // the other's address.
    std::pair<transport::Connection, transport::Connection> link(PeerNode& a, PeerNode& b) {
        auto [ab, ba] = connect(a, b);
        register_and_serve(a, b.id, ab, {b.addr()});
        register_and_serve(b, a.id, ba, {a.addr()});
        return {ab, ba};
    }

    // `b` reaches `a` through a session only: `a` lists it as a session and
    // serves its streams, `b` keeps the connection without a mesh entry.
    std::pair<transport::Connection, transport::Connection> session(PeerNode& a, PeerNode& b) {
        auto [ab, ba] = connect(a, b);
        run([&]() -> asio::awaitable<void> {
            auto m = co_await a.manager->lock();
            m->add_session(b.id, ab, b.addr(), types::SessionReachMethod::Direct);
        }());
        auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        EXPECT_TRUE(a.mesh->serve(ab, b.id, counter));
        return {ab, ba};
    }

    // `at` accepts every incoming connection and keeps it, serving nothing.
    void accept_and_keep(PeerNode& at) {
        at.accepts->spawn([](PeerNode* n) -> asio::awaitable<void> {
            for (;;) {
                auto incoming = co_await n->endpoint.accept();
                n->kept.push_back(co_await incoming.accept());
            }
        }(&at));
    }

    // One request of `type` on a new stream of `conn`; the reply as it came.
    template <class T>
    Reply ask(transport::Connection conn, MessageType type, const T& payload) {
        return run([&]() -> asio::awaitable<Reply> {
            auto opening = conn.open_bi();
            auto stream = transport::to_protocol(co_await std::move(opening));
            co_await protocol::write_typed_message(*stream.send, type, payload);
            co_await stream.send->finish();
            co_return co_await read_reply(*stream.recv);
        }());
    }

    template <class F>
    void with_manager(PeerNode& n, F f) {
        run([&]() -> asio::awaitable<void> {
            auto m = co_await n.manager->lock();
            f(*m);
        }());
    }
    template <class F>
    void with_db(PeerNode& n, F f) {
        run([&]() -> asio::awaitable<void> {
            auto db = co_await n.pool->get();
            f(*db);
        }());
    }
};

}  // namespace nimbrel::handlers::peer_test
