// Whole network fronts in one process: each node has its own database and
// a fixed bind address on 127.0.0.x, its endpoint on a small real-time pool
// and every task of its network on the test's io_context and virtual clock.
// Discovery and UPnP are off unless a test says otherwise; nothing leaves
// loopback. Teardown closes every network and fails the test when a task of
// one is left.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/stream_cases.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/log.hpp"
#include "storage/temp_db.hpp"
#include "transport/support.hpp"

namespace nimbrel::network::test {

namespace asio = boost::asio;
namespace tt = transport::test;
using namespace std::chrono_literals;

// Records what a node is handed, reading one-way streams to their end;
// answers every request stream with one byte.
class NetRecordingHandler final : public connection::StreamHandler {
public:
    static constexpr std::uint8_t kAnswer = 0x5a;

    asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                     std::unique_ptr<protocol::RecvStream> stream) override {
        auto typing = protocol::read_message_type(*stream);
        auto type = co_await std::move(typing);
        {
            std::lock_guard lock(mutex);
            uni.emplace_back(origin.peer, type);
        }
        // Read to the end, as a node reads a whole message: a stream dropped
        // unread asks its sender to stop, and a sender still waiting for its
        // end to be acknowledged would fail.
        std::array<std::uint8_t, 4096> rest{};
        try {
            for (;;) {
                auto reading = stream->read_some(rest);
                if (co_await std::move(reading) == 0) break;
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                    protocol::MessageType type) override {
        {
            std::lock_guard lock(mutex);
            bi.emplace_back(origin.peer, type);
        }
        const std::uint8_t byte = kAnswer;
        auto writing = stream.send->write_all({&byte, 1});
        co_await std::move(writing);
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }

    std::size_t uni_count() {
        std::lock_guard lock(mutex);
        return uni.size();
    }
    std::size_t bi_count() {
        std::lock_guard lock(mutex);
        return bi.size();
    }

    std::mutex mutex;
    std::vector<std::pair<types::NodeId, protocol::MessageType>> uni;
    std::vector<std::pair<types::NodeId, protocol::MessageType>> bi;
};

// The node's own stream cases, noting each stream before handing it on.
class NetWiredHandler final : public connection::StreamHandler {
public:
    explicit NetWiredHandler(std::shared_ptr<connection::StreamHandler> inner) : inner_(std::move(inner)) {}

    asio::awaitable<void> handle_uni(connection::StreamOrigin origin,
                                     std::unique_ptr<protocol::RecvStream> stream) override {
        {
            std::lock_guard lock(mutex);
            uni_from.push_back(origin.peer);
        }
        auto handling = inner_->handle_uni(std::move(origin), std::move(stream));
        co_await std::move(handling);
    }

    asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                    protocol::MessageType type) override {
        {
            std::lock_guard lock(mutex);
            bi.emplace_back(origin.peer, type);
        }
        auto handling = inner_->handle_bi(std::move(origin), std::move(stream), type);
        co_await std::move(handling);
    }

    std::size_t uni_count() {
        std::lock_guard lock(mutex);
        return uni_from.size();
    }
    std::size_t bi_count(protocol::MessageType type) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(bi.begin(), bi.end(), [&](const auto& e) { return e.second == type; }));
    }

    std::mutex mutex;
    std::vector<types::NodeId> uni_from;
    std::vector<std::pair<types::NodeId, protocol::MessageType>> bi;

private:
    std::shared_ptr<connection::StreamHandler> inner_;
};

// A free UDP port on `ip` (bound and let go at once).
inline std::uint16_t free_udp_port(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

struct NetNode {
    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<activity::ActivityLog> activity_log;
    std::shared_ptr<NetRecordingHandler> handler = std::make_shared<NetRecordingHandler>();
    // Set on a node made by add_wired_node, which answers with the node's own
    // cases instead of `handler`.
    std::shared_ptr<NetWiredHandler> wired;
    std::optional<node::NodeHandlers> cases;
    std::shared_ptr<Network> net;
    types::SocketAddr bind;

    transport::EndpointAddr dial_addr() const { return {net->node_id, {net->endpoint.bound_sockets().front()}}; }
    std::vector<std::string> activity() const {
        std::vector<std::string> out;
        for (const auto& e : activity_log->entries()) out.push_back(e.message);
        return out;
    }
    bool has_activity(const std::string& text) const {
        for (const auto& m : activity())
            if (m == text) return true;
        return false;
    }
};

class NetworkTest : public ::testing::Test {
protected:
    tt::Pool transport_pool{2};
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    std::deque<NetNode> nodes;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    int next_host = 2;
    // When set, the next node made answers its streams with this handler
    // instead of its recording one (used once, then cleared).
    std::shared_ptr<connection::StreamHandler> next_stream_handler;
    bool zero_port_next = false;

    void SetUp() override {
        auto logger = util::logger("network");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::trace);
    }

    void TearDown() override {
        for (auto& n : nodes) {
            if (n.cases) run(n.cases->stop());
        }
        for (auto& n : nodes) {
            if (n.net) run(n.net->close());
        }
        for (auto& n : nodes) {
            if (!n.net) continue;
            EXPECT_EQ(n.net->tasks().running(), 0u) << "a network task was left running";
            EXPECT_EQ(n.net->mesh->running(), 0u) << "a mesh task was left running";
        }
        auto& sinks = util::logger("network")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    static NetworkSettings quiet_settings() {
        NetworkSettings s;
        s.discovery = std::nullopt;
        s.upnp.enabled = false;
        s.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        return s;
    }

    // A node bound to 127.0.0.<next host>:<a free port>.
    NetNode& add_node(std::function<void(NetworkSettings&)> tune = {}) { return add_any_node(std::move(tune), false); }

    // The same, answering its peers' requests and pushes with the node's own
    // cases, as a whole node does.
    NetNode& add_wired_node(std::function<void(NetworkSettings&)> tune = {}) {
        return add_any_node(std::move(tune), true);
    }

    // A node bound to 127.0.0.<next host>:0, as a node asked for any port.
    NetNode& add_node_at_port_zero() {
        zero_port_next = true;
        return add_any_node({}, false);
    }

    NetNode& add_any_node(std::function<void(NetworkSettings&)> tune, bool wired) {
        auto& n = nodes.emplace_back();
        auto options = n.temp.options();
        options.clock = storage::clock_fn(clock);
        n.pool = storage::StoragePool::open(n.temp.path(), options);
        n.activity_log = std::make_shared<activity::ActivityLog>(clock);
        const std::string ip = "127.0.0." + std::to_string(next_host++);
        n.bind = types::SocketAddr(asio::ip::make_address(ip), zero_port_next ? 0 : free_udp_port(ip));
        zero_port_next = false;
        auto key = transport::SecretKey::generate();
        NetworkParams params(key);
        params.key_bytes = key.seed();
        params.storage = n.pool;
        params.bind_addr = n.bind;
        params.activity_log = n.activity_log;
        params.stream_handler = n.handler;
        if (wired) {
            n.cases = node::make_node_handlers(io.get_executor(), clock, key.seed());
            n.wired = std::make_shared<NetWiredHandler>(n.cases->dispatch);
            params.stream_handler = n.wired;
        }
        if (next_stream_handler) params.stream_handler = std::exchange(next_stream_handler, nullptr);
        params.clock = clock;
        params.transport_executor = transport_pool.io.get_executor();
        params.settings = quiet_settings();
        if (tune) tune(params.settings);
        n.net = run(Network::create(io.get_executor(), std::move(params)));
        return n;
    }

    // Log lines of the network target written so far that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
        return true;
    }

    // Runs the io_context a little while, for "nothing more happens" checks.
    void settle(std::chrono::milliseconds for_ = 200ms) {
        auto until = std::chrono::steady_clock::now() + for_;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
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

    // A connection from `from` to `to`, as the dialler holds it.
    transport::Connection dial(NetNode& from, NetNode& to) {
        auto ep = from.net->endpoint;
        auto target = to.dial_addr();
        return run([](transport::Endpoint e, transport::EndpointAddr t) -> asio::awaitable<transport::Connection> {
            co_return co_await e.connect(std::move(t));
        }(ep, target));
    }

    // The dialler's side of the initial exchange on `conn`.
    connection::InitialExchangeOutcome exchange(NetNode& from, transport::Connection conn, const types::NodeId& peer) {
        connection::ExchangeSelf self;
        self.node_id = from.net->node_id;
        self.nat_type = types::NatType::Public;
        return run(connection::initial_exchange_connect(*clock, std::move(conn), *from.pool, peer, self));
    }

    // One request of `type` on `conn`; true when its one-byte answer came.
    bool request(transport::Connection conn, protocol::MessageType type) {
        return run([](transport::Connection c, protocol::MessageType t) -> asio::awaitable<bool> {
            auto bi = transport::to_protocol(co_await c.open_bi());
            const auto byte = static_cast<std::uint8_t>(t);
            const std::span<const std::uint8_t> out(&byte, 1);
            co_await bi.send->write_all(out);
            co_await bi.send->finish();
            std::uint8_t answer = 0;
            const std::span<std::uint8_t> in(&answer, 1);
            co_await bi.recv->read_exact(in);
            co_return answer == NetRecordingHandler::kAnswer;
        }(std::move(conn), type));
    }
};

}  // namespace nimbrel::network::test
