// Whole nodes in one process: each opened from its own folder with
// Node::open_with_bind on a fixed address 127.0.0.x, its endpoint on a small
// real-time pool, every other task of the node on the test's io_context and
// virtual clock, its blocking pool inline. Discovery and UPnP are off and
// STUN points at a loopback port nothing answers, so nothing leaves
// loopback. Host names of connect strings resolve through a table the test
// fills. Teardown closes every node and fails the test when a task of one
// is left running.
//
//   class MyTest : public node::test::NodesTest {};
//   TEST_F(MyTest, X) {
//       auto& a = add_node();
//       auto& b = add_node();
//       link(a, b);          // a mesh link a -> b, b accepting
//       ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "storage/temp_db.hpp"
#include "transport/support.hpp"

namespace nimbrel::node::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A free UDP port on `ip` (bound and let go at once).
inline std::uint16_t free_port_on(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

// Log lines of some modules, kept for the test to read.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> modules) : modules_(std::move(modules)) {
        for (const auto& m : modules_) {
            auto logger = util::logger(m);
            logger->sinks().push_back(sink_);
            levels_.push_back(logger->level());
            logger->set_level(spdlog::level::trace);
        }
    }
    ~LogCapture() {
        for (std::size_t i = 0; i < modules_.size(); ++i) {
            auto logger = util::logger(modules_[i]);
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
            logger->set_level(levels_[i]);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far that contains `text` (the message and its fields).
    std::vector<std::string> lines(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink_->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    std::size_t count(const std::string& text) const { return lines(text).size(); }

private:
    std::vector<std::string> modules_;
    std::vector<spdlog::level::level_enum> levels_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
};

struct TestNode {
    std::filesystem::path dir;
    types::SocketAddr bind;
    std::shared_ptr<Node> node;

    Node* operator->() const { return node.get(); }
    network::Network& net() const { return *node->network; }
    transport::EndpointAddr dial_addr() const {
        transport::EndpointAddr a;
        a.node_id = node->node_id;
        a.direct_addresses.insert(bind);
        return a;
    }
    // "<node id>@<ip>:<port>"
    std::string connect_string() const {
        return types::id_to_hex(node->node_id) + "@" + bind.address().to_string() + ":" + std::to_string(bind.port());
    }
};

class NodesTest : public ::testing::Test {
protected:
    transport::test::Pool transport_pool{2};
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    storage::testing::TempDir root;
    std::shared_ptr<crypto::DataProtection> protection = crypto::DataProtection::in_folder(root.path() / "protection");
    std::deque<TestNode> nodes;
    LogCapture log{{"node", "network", "connection"}};
    int next_host = 2;

    // Host names the nodes' resolver knows; any other name fails to resolve.
    std::mutex hosts_mutex;
    std::map<std::string, std::vector<asio::ip::address>> hosts;

    void TearDown() override { close_all(); }

    // Closes every node still open and checks that nothing of one runs on.
    void close_all() {
        for (auto& n : nodes) {
            if (n.node) run(n.node->close());
        }
        for (auto& n : nodes) {
            if (!n.node) continue;
            EXPECT_EQ(n.node->tasks->running(), 0u) << "a node task was left running";
            EXPECT_EQ(n.node->network->tasks().running(), 0u) << "a network task was left running";
        }
        // The dials of a punch are no task of a node's: each ends by its own
        // limit, which passes here, so none waits on the clock past the test.
        clock->advance(connection::kPunchDialLimit);
        settle(std::chrono::milliseconds(100));
    }

    NodeOptions options_for(std::function<void(NodeOptions&)> tune = {}) {
        NodeOptions o;
        o.data_protection = protection;
        o.clock = clock;
        o.blocking_threads = 0;
        o.transport_executor = transport_pool.io.get_executor();
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        o.resolver = [this](const std::string& host) {
            std::lock_guard lock(hosts_mutex);
            auto it = hosts.find(host);
            if (it == hosts.end()) throw Error("failed to lookup address information: Name or service not known");
            return it->second;
        };
        if (tune) tune(o);
        return o;
    }

    // A node opened on 127.0.0.<next host>:<a free port>, not yet accepting.
    TestNode& add_node(std::function<void(NodeOptions&)> tune = {}) {
        const std::string ip = "127.0.0." + std::to_string(next_host++);
        auto& n = nodes.emplace_back();
        n.dir = root.path() / ("node-" + ip);
        n.bind = types::SocketAddr(asio::ip::make_address(ip), free_port_on(ip));
        n.node = run(Node::open_with_bind(io.get_executor(), n.dir, n.bind, false, options_for(std::move(tune))));
        return n;
    }

    // The same node opened again from its folder after close (a restart).
    void reopen(TestNode& n, std::function<void(NodeOptions&)> tune = {}) {
        if (n.node) run(n.node->close());
        n.node = run(Node::open_with_bind(io.get_executor(), n.dir, n.bind, false, options_for(std::move(tune))));
    }

    // A mesh link from `from` to `to`; `to` starts accepting first.
    void link(TestNode& from, TestNode& to) {
        to->start_accept_loop();
        run(network::connect_to_peer(network::outbound_of(from.net()), to->node_id, to.dial_addr()));
    }

    // Runs `fn` on one pooled database connection of `n`.
    template <class Fn>
    auto in_db(TestNode& n, Fn fn) -> decltype(fn(std::declval<storage::Storage&>())) {
        using T = decltype(fn(std::declval<storage::Storage&>()));
        auto pool = n->storage;
        if constexpr (std::is_void_v<T>) {
            run([](std::shared_ptr<storage::StoragePool> p, Fn f) -> asio::awaitable<void> {
                auto db = co_await p->get();
                f(*db);
            }(pool, std::move(fn)));
        } else {
            return run([](std::shared_ptr<storage::StoragePool> p, Fn f) -> asio::awaitable<T> {
                auto db = co_await p->get();
                co_return f(*db);
            }(pool, std::move(fn)));
        }
    }

    // A public post by `author` with the text, stored on `n`, with an
    // attachment for each of `blobs`, whose files are put in n's blob store
    // when `with_files`; its id.
    types::PostId store_post(TestNode& n, const types::NodeId& author, const std::string& text,
                             const std::vector<std::vector<std::uint8_t>>& blobs = {}, bool with_files = true) {
        types::Post post;
        post.author = author;
        post.content = text;
        post.timestamp_ms = clock->now_ms();
        for (const auto& bytes : blobs) {
            const types::BlobId cid = blob::compute_blob_id(bytes);
            post.attachments.push_back({cid, "application/octet-stream", bytes.size()});
            if (with_files) n->blob_store->store(cid, bytes);
        }
        const types::PostId id = content::compute_post_id(post);
        in_db(n, [&](storage::Storage& db) { db.store_post(id, post); });
        return id;
    }
    bool has_post(TestNode& n, const types::PostId& id) {
        return in_db(n, [&](storage::Storage& db) { return db.get_post(id).has_value(); });
    }

    // Takes every pooled database connection of `n` and holds it while the
    // result lives: a peer's request that needs the node's database then
    // waits, as a peer that does not answer.
    std::vector<storage::StorageGuard> hold_database(TestNode& n) {
        std::vector<storage::StorageGuard> held;
        while (auto guard = n->storage->try_get()) held.push_back(std::move(*guard));
        EXPECT_EQ(held.size(), storage::StoragePool::kConnections);
        return held;
    }

    // Runs the io_context (real I/O arrives meanwhile) until `done`, with
    // virtual time standing still; false after `limit` of real time.
    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
        return true;
    }

    // The same while virtual time moves on by `step` after each short spell
    // of real I/O, so that periods pass but no exchange's limit runs out
    // before its answer had a chance to arrive.
    template <class Pred>
    bool drive_advancing(Pred done, runtime::Clock::Duration step = 100ms, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            settle(10ms);
            clock->advance(step);
        }
        return true;
    }

    // Runs the io_context a little while of real time, for "nothing more
    // happens" checks.
    void settle(std::chrono::milliseconds for_ = 200ms) {
        auto until = std::chrono::steady_clock::now() + for_;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
    }

    // Moves virtual time on by `by` in steps of `step`, letting real I/O
    // settle between steps.
    void advance(runtime::Clock::Duration by, runtime::Clock::Duration step = 1s) {
        while (by > runtime::Clock::Duration::zero()) {
            const auto d = std::min(by, step);
            settle(10ms);
            clock->advance(d);
            by -= d;
        }
        settle(10ms);
    }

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
        if (!done) std::abort();  // the task still refers to this frame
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
        if (!done) std::abort();  // the task still refers to this frame
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace nimbrel::node::test
