// Real nodes on 127.0.0.1 for the pull and push tests: each with its own
// database, blob folder and network front (accept loop running, UPnP, STUN
// and discovery off), and a stream handler that records every push it gets
// and answers requests with what the test gives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::network::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using types::NodeId;

// Runs several complete nodes in one process and lets a test drive them with blocking calls.
// NodesFixture builds each TestNode and runs its coroutines on one shared pool, while the node's
// RecordingHandler collects what arrives away from the test thread, so the handler guards its
// state with a mutex and gives out copies. A test adds nodes, links them, sets an answer where
// requests are expected, runs the call and then waits, because the receiving side may record a
// push only after the sender's call has returned.
struct ReceivedPush {
    NodeId from{};
    protocol::MessageType type{};
    std::string body;
};

class RecordingHandler : public connection::StreamHandler {
public:
    // The reply frame to a request (type, body, peer); none: end the stream
    // without a reply.
    using Answer = std::function<std::optional<std::vector<std::uint8_t>>(protocol::MessageType, const std::string&,
                                                                          const NodeId&)>;

    void set_answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }

    std::vector<ReceivedPush> pushes() const {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    // Filters the copy that pushes() returns. mutex_ must not be taken here as well, since
    // pushes() locks it and it is not recursive.
    std::vector<ReceivedPush> pushes_of(protocol::MessageType type) const {
        std::vector<ReceivedPush> out;
        for (auto& p : pushes())
            if (p.type == type) out.push_back(p);
        return out;
    }
    std::size_t requests_seen() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                     std::unique_ptr<protocol::RecvStream> stream) override {
        auto typing = protocol::read_message_type(*stream);
        const auto type = co_await std::move(typing);
        // Links send keep-alives on their own, so recording them would make push counts, and
        // checks that nothing arrived, depend on timing.
        if (type == protocol::MessageType::MeshKeepalive) co_return;
        auto reading = protocol::read_frame_body(*stream, protocol::kCap64MiB);
        auto body = co_await std::move(reading);
        // Locked only after the last co_await: a coroutine may resume on another thread, and a
        // std::mutex must be released by the thread that took it.
        std::lock_guard lock(mutex_);
        pushes_.push_back({origin.peer, type, std::string(body.text())});
    }

    // The type has already been read by the caller, so only the body is left on the stream. A
    // request counts in requests_seen() even when it gets no reply.
    asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                    protocol::MessageType type) override {
        auto reading = protocol::read_frame_body(*stream.recv, protocol::kCap64MiB);
        auto body = co_await std::move(reading);
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            ++requests_;
            // Copied so that the callable runs without the lock and may itself use this handler.
            // What it captures by reference is not covered by mutex_.
            answer = answer_;
        }
        auto reply = answer ? answer(type, std::string(body.text()), origin.peer) : std::nullopt;
        if (!reply) co_return;
        // The frame goes out exactly as given, so a test can send a wrong type or a bare five-byte
        // header that announces 10485761 bytes with no body behind it.
        auto writing = stream.send->write_all(*reply);
        co_await std::move(writing);
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<ReceivedPush> pushes_;
    std::size_t requests_ = 0;
};

// Members are destroyed in reverse order, so net, handler and storage give up their references
// before dir goes.
struct TestNode {
    connection::test::TempDir dir;
    std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<Network> net;

    NodeId id() const { return net->node_id; }
    transport::EndpointAddr addr() const { return net->endpoint_addr(); }
};

class NodesFixture : public ::testing::Test {
protected:
    ~NodesFixture() override {
        for (auto& n : nodes_) {
            // The network is passed as an argument, so the coroutine frame holds its own reference
            // until close() has finished.
            pool.run([](std::shared_ptr<Network> net) -> asio::awaitable<void> {
                auto closing = net->close();
                co_await std::move(closing);
            }(n->net));
        }
    }

    // The returned reference stays valid when more nodes are added: the vector holds pointers, so
    // its growth moves those and not the nodes.
    TestNode& add_node() {
        auto node = std::make_unique<TestNode>();
        node->storage = storage::StoragePool::open(
            node->dir.path() / "nimbrel.db",
            {crypto::DataProtection::in_folder(node->dir.path() / "config"), storage::clock_fn(node->clock)});
        auto key = transport::SecretKey::generate();
        NetworkParams params(key);
        params.key_bytes = key.seed();
        params.storage = node->storage;
        params.blob_store = blob::BlobStore::open(node->dir.path() / "data", node->clock);
        // Port 0 lets the system choose a free port; addr() gives the address to dial afterwards.
        params.bind_addr = SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
        params.activity_log = std::make_shared<activity::ActivityLog>(node->clock);
        params.stream_handler = node->handler;
        params.clock = node->clock;
        params.settings.discovery = std::nullopt;
        params.settings.upnp.enabled = false;
        node->net = pool.run(Network::create(pool.io.get_executor(), std::move(params)));
        // An ASSERT would not compile here, because it returns void from a function that returns a
        // reference.
        EXPECT_TRUE(start_accept_loop(node->net));
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }

    // A mesh link from `from` to `to`, made the way the node makes them.
    void link(TestNode& from, TestNode& to) {
        // Capturing by reference works because run() blocks until the coroutine ends, and the
        // lambda that holds the captures lives until then.
        pool.run([&]() -> asio::awaitable<void> {
            const Outbound out = outbound_of(*from.net);
            auto connecting = connect_to_peer(out, to.id(), to.addr());
            co_await std::move(connecting);
        }());
        // The accepting side files the link once the exchange is done.
        wait_for([&] { return connected(to, from.id()); }, "the peer never held the link");
    }

    bool connected(TestNode& node, const NodeId& peer) {
        return pool.run([&]() -> asio::awaitable<bool> {
            connection::ConnHandle h = node.net->conn_handle;
            auto asking = h.is_connected(peer);
            co_return co_await std::move(asking);
        }());
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return pool.run(std::move(task));
    }

    template <class T>
    std::string failure_of(asio::awaitable<T> task) {
        // Turns the exception's text into a value to compare. A task that succeeds gives "(no
        // failure)", so a missing error shows up as a plain mismatch.
        try {
            pool.run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    // Real time, bounded: for what another node does after our call returned.
    template <class F>
    void wait_for(F done, const char* what) {
        // Up to 20,000 sleeps of 1 ms, so at least 20 s before giving up. The condition runs many
        // times, and once more below, so it must be repeatable.
        for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
        // A failure returns from wait_for only; the calling test goes on to its next line.
        ASSERT_TRUE(done()) << what;
    }

    template <class F>
    void with_db(TestNode& node, F f) {
        pool.run([&]() -> asio::awaitable<void> {
            auto getting = node.storage->get();
            auto db = co_await std::move(getting);
            // f must finish its work with the database before it returns. An ASSERT inside it
            // leaves f alone, not the test.
            f(*db);
        }());
    }

    // Declared before nodes_ so that it is destroyed after them.
    transport::test::Pool pool{4};

private:
    std::vector<std::unique_ptr<TestNode>> nodes_;
};

}  // namespace nimbrel::network::test
