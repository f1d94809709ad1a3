// The wake health check on real network fronts on loopback and the virtual
// clock: healthy links each get one keep-alive stream and stay; a peer whose
// packets are dropped is dead once 3 s of the node's time have passed; a link
// the transport closed already is dead without a stream; the check wakes the
// recovery loop when nothing survived and the growth loop otherwise.
#include "nimbrel/network/wake_check.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net_fixture.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/runtime/signal.hpp"

namespace nimbrel::network::test {
namespace {

// Every one-way stream a peer receives, read to its end.
class WholeStreams final : public connection::StreamHandler {
public:
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream> stream) override {
        std::vector<std::uint8_t> bytes;
        std::array<std::uint8_t, 64> buf{};
        for (;;) {
            auto reading = stream->read_some(buf);
            const std::size_t n = co_await std::move(reading);
            if (n == 0) break;
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        std::lock_guard lock(mutex_);
        streams_.push_back(std::move(bytes));
    }

    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream, protocol::MessageType) override {
        co_return;
    }

    std::vector<std::vector<std::uint8_t>> streams() {
        std::lock_guard lock(mutex_);
        return streams_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> streams_;
};

// Silences a peer: nothing it sends leaves its socket while on.
struct Mute : transport::LinkShim {
    std::atomic<bool> on{false};
    std::vector<Datagram> on_send(Datagram d) override {
        if (on) return {};
        return {std::move(d)};
    }
};

struct Peer {
    NetNode* node = nullptr;
    std::shared_ptr<WholeStreams> streams;
    std::shared_ptr<Mute> mute;
    const types::NodeId& id() const { return node->net->node_id; }
};

const std::vector<std::uint8_t> kKeepalive{0xE0};

class WakeCheckTest : public NetworkTest {
protected:
    NetNode* self = nullptr;
    runtime::SignalReceiver growth;
    runtime::SignalReceiver recovery;

    void SetUp() override {
        NetworkTest::SetUp();
        self = &add_node();
        auto grow = runtime::make_signal();
        auto recover = runtime::make_signal();
        growth = std::move(grow.second);
        recovery = std::move(recover.second);
        run(self->net->conn_handle.set_growth_tx(std::move(grow.first)));
        run(self->net->conn_handle.set_recovery_tx(std::move(recover.first)));
    }

    Peer add_peer() {
        Peer p;
        p.streams = std::make_shared<WholeStreams>();
        p.mute = std::make_shared<Mute>();
        next_stream_handler = p.streams;
        auto mute = p.mute;
        p.node = &add_node([mute](NetworkSettings& s) {
            s.endpoint_tweak = [mute](transport::EndpointConfig& c) { c.shim = mute; };
        });
        EXPECT_TRUE(start_accept_loop(p.node->net));
        return p;
    }

    // A mesh link from this node to `p`, as the actor holds it.
    transport::Connection link(Peer& p) {
        auto conn = dial(*self, *p.node);
        run(self->net->conn_handle.register_connection(p.id(), conn, types::PeerSlotKind::Local, {p.node->bind}));
        EXPECT_TRUE(run(self->net->conn_handle.is_connected(p.id())));
        return conn;
    }

    std::vector<std::string> wake_entries() const {
        std::vector<std::string> out;
        for (const auto& e : self->activity_log->entries()) {
            if (e.message.rfind("Wake health check", 0) != 0) continue;
            EXPECT_EQ(e.level, activity::ActivityLevel::Info);
            EXPECT_EQ(e.category, activity::ActivityCategory::Connection);
            EXPECT_FALSE(e.peer.has_value());
            out.push_back(e.message);
        }
        return out;
    }

    bool connected(const Peer& p) { return run(self->net->conn_handle.is_connected(p.id())); }

    // Lets what the links' registration woke pass, so that only the check's
    // own wake-ups are counted.
    void forget_wakes() {
        settle();
        growth.drain();
        recovery.drain();
    }

    // Starts the check; `result` is set when it ends.
    void spawn_check(std::optional<std::uint64_t>& result) {
        asio::co_spawn(io, wake_health_check(*self->net), [&result](std::exception_ptr e, std::uint64_t removed) {
            EXPECT_FALSE(e);
            result = removed;
        });
    }

    // Moves the node's time on in steps until the check ends; returns the
    // virtual time that took.
    runtime::Clock::Duration advance_until(std::optional<std::uint64_t>& result) {
        const auto start = clock->now();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!result && std::chrono::steady_clock::now() < until) {
            settle(30ms);
            if (!result) clock->advance(250ms);
        }
        return clock->now() - start;
    }
};

TEST_F(WakeCheckTest, NoLinksWritesNothingAndWakesNothing) {
    EXPECT_EQ(run(wake_health_check(*self->net)), 0u);
    settle();
    EXPECT_TRUE(wake_entries().empty());
    EXPECT_EQ(growth.drain(), 0u);
    EXPECT_EQ(recovery.drain(), 0u);
}

TEST_F(WakeCheckTest, HealthyLinksEachGetOneKeepaliveAndStay) {
    std::vector<Peer> peers{add_peer(), add_peer(), add_peer()};
    for (auto& p : peers) link(p);
    forget_wakes();
    EXPECT_EQ(run(wake_health_check(*self->net)), 0u);
    for (auto& p : peers) {
        ASSERT_TRUE(drive_until([&] { return !p.streams->streams().empty(); }));
        EXPECT_TRUE(connected(p));
    }
    settle();
    for (auto& p : peers) EXPECT_EQ(p.streams->streams(), std::vector<std::vector<std::uint8_t>>{kKeepalive});
    EXPECT_EQ(wake_entries(), (std::vector<std::string>{"Wake health check: probing 3 connections",
                                                        "Wake health check: 0 dead, 3 alive"}));
    EXPECT_EQ(growth.drain(), 1u);
    EXPECT_EQ(recovery.drain(), 0u);
}

TEST_F(WakeCheckTest, ASilencedPeerIsDeadAfterThreeSecondsAndIsDisconnected) {
    Peer first = add_peer();
    Peer second = add_peer();
    link(first);
    link(second);
    forget_wakes();
    // Links are probed one after another in the order the connection map
    // lists them. The peer probed second is the one silenced: its probe then
    // starts only once the live one has ended, so moving the node's clock on
    // can never cut the live probe short.
    const auto map = run(self->net->conn_handle.get_connection_map());
    ASSERT_EQ(map.size(), 2u);
    const bool first_is_live = map[0].node_id == first.id();
    Peer& live = first_is_live ? first : second;
    Peer& silent = first_is_live ? second : first;
    silent.mute->on = true;
    std::optional<std::uint64_t> removed;
    spawn_check(removed);
    // The live peer's probe ends in real time. The silent peer still receives
    // its stream (only what it sends is dropped), so its arrival shows the
    // live probe is over and the silent one is waiting for an acknowledgement
    // that never comes until the node's clock runs out.
    ASSERT_TRUE(drive_until([&] { return !silent.streams->streams().empty(); }));
    EXPECT_EQ(live.streams->streams(), std::vector<std::vector<std::uint8_t>>{kKeepalive});
    settle(300ms);
    EXPECT_FALSE(removed.has_value());
    const auto took = advance_until(removed);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 1u);
    EXPECT_GE(took, 3s);
    EXPECT_LE(took, 4s);
    EXPECT_FALSE(connected(silent));
    EXPECT_TRUE(connected(live));
    EXPECT_EQ(wake_entries(), (std::vector<std::string>{"Wake health check: probing 2 connections",
                                                        "Wake health check: 1 dead, 1 alive"}));
    EXPECT_GE(growth.drain(), 1u);
    EXPECT_EQ(recovery.drain(), 0u);
}

TEST_F(WakeCheckTest, EveryLinkDeadWakesRecovery) {
    std::vector<Peer> peers{add_peer(), add_peer(), add_peer()};
    for (auto& p : peers) link(p);
    forget_wakes();
    for (auto& p : peers) p.mute->on = true;
    std::optional<std::uint64_t> removed;
    spawn_check(removed);
    settle(300ms);
    const auto took = advance_until(removed);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 3u);
    EXPECT_GE(took, 9s);  // one probe after another
    for (auto& p : peers) EXPECT_FALSE(connected(p));
    EXPECT_EQ(wake_entries(), (std::vector<std::string>{"Wake health check: probing 3 connections",
                                                        "Wake health check: 3 dead, 0 alive"}));
    EXPECT_EQ(recovery.drain(), 1u);
}

TEST_F(WakeCheckTest, ALinkTheTransportClosedIsDeadWithoutAStream) {
    Peer gone = add_peer();
    Peer live = add_peer();
    auto closed = dial(*self, *gone.node);
    auto open = dial(*self, *live.node);
    closed.close(0, "gone");
    ASSERT_TRUE(drive_until([&] { return closed.close_info_now().has_value(); }));
    std::vector<connection::MeshLink> links(2);
    links[0].node_id = gone.id();
    links[0].conn = closed;
    links[1].node_id = live.id();
    links[1].conn = open;
    EXPECT_EQ(run(find_dead_links(*clock, links)), std::vector<types::NodeId>{gone.id()});
    ASSERT_TRUE(drive_until([&] { return !live.streams->streams().empty(); }));
    settle();
    EXPECT_TRUE(gone.streams->streams().empty());
    EXPECT_EQ(live.streams->streams(), std::vector<std::vector<std::uint8_t>>{kKeepalive});
}

}  // namespace
}  // namespace nimbrel::network::test
