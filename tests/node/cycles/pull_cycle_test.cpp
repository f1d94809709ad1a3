// The pull cycle between whole nodes on 127.0.0.x, on the virtual clock:
// the first tick at once pulls from every peer (once, even with none), later
// ticks pull from one peer only while a follow is stale, taking the peers in
// turn, log and prefetch only when posts came, report a dead actor, and keep
// a fixed schedule when a pass runs long.
#include "nimbrel/node/pull_cycle.hpp"

#include <set>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/storage/file_holders.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class PullCycleTest : public NodesTest {
protected:
    const types::NodeId author = [] {
        types::NodeId id{};
        id.fill(0x5a);
        return id;
    }();

    static ServiceSettings every_minute(std::uint64_t stale_age_ms = 14'400'000) {
        ServiceSettings s;
        s.pull_period_secs = 60;
        s.pull_stale_age_ms = stale_age_ms;
        return s;
    }
    void follow(TestNode& n, const types::NodeId& who) {
        in_db(n, [&](storage::Storage& db) { db.add_follow(who); });
    }
};

TEST_F(PullCycleTest, TheFirstTickWithoutPeersPullsNothingAndLaterTicksUseTheSecondTier) {
    auto& a = add_node();
    auto& b = add_node();
    follow(a, author);
    ASSERT_TRUE(start_pull_cycle(a.node, every_minute()));
    settle(50ms);
    link(a, b);
    const auto post = store_post(b, author, "by pull alone");
    // The first tick has passed: nothing more until the next one.
    settle(100ms);
    EXPECT_FALSE(has_post(a, post));
    advance(60s);
    EXPECT_TRUE(drive_until([&] { return has_post(a, post); }));
    EXPECT_TRUE(drive_until([&] { return log.count("Tiered pull complete posts=1") == 1; }));
    // The full pull of the first tier never ran again.
    EXPECT_EQ(log.count("Pulled posts peer="), 0u);
}

TEST_F(PullCycleTest, APullOfNoPostsLogsAndPrefetchesNothingAndOneWithPostsPrefetchesFromThatPeer) {
    auto& a = add_node();
    auto& b = add_node();
    follow(a, author);
    ASSERT_TRUE(start_pull_cycle(a.node, every_minute()));
    settle(50ms);
    // a holds a post whose attachment only b has.
    const std::vector<std::uint8_t> bytes(3000, 0x42);
    store_post(a, author, "with an attachment", {bytes}, false);
    const types::BlobId cid = blob::compute_blob_id(bytes);
    b->blob_store->store(cid, bytes);
    in_db(a, [&](storage::Storage& db) {
        db.touch_file_holder(types::Id32(cid), b->node_id, {}, storage::HolderDirection::Received);
    });
    link(a, b);

    advance(60s);
    settle(300ms);
    EXPECT_EQ(log.count("Tiered pull"), 0u);
    EXPECT_FALSE(a->blob_store->has(cid));

    const auto post = store_post(b, author, "a new one");
    advance(60s);
    EXPECT_TRUE(drive_until([&] { return has_post(a, post); }));
    EXPECT_TRUE(drive_until([&] { return a->blob_store->has(cid); }));
    EXPECT_EQ(log.count("Tiered pull complete posts=1"), 1u);
    EXPECT_EQ(log.count("Tiered pull failed"), 0u);
}

TEST_F(PullCycleTest, ThreeStaleTicksAskEachOfThreePeersOnce) {
    auto& a = add_node();
    follow(a, author);
    ASSERT_TRUE(start_pull_cycle(a.node, every_minute()));
    settle(50ms);
    std::set<std::string> peers;
    for (int i = 0; i < 3; ++i) {
        auto& peer = add_node();
        link(a, peer);
        peers.insert(types::id_to_hex(peer->node_id));
    }
    // Nothing arrives, so the follow stays stale and every tick pulls once.
    std::vector<std::string> asked;
    for (int tick = 1; tick <= 3; ++tick) {
        advance(60s);
        EXPECT_TRUE(drive_until([&] { return log.count("Tier-2 pull peer=") == static_cast<std::size_t>(tick); }))
            << tick;
    }
    for (const auto& line : log.lines("Tier-2 pull peer=")) {
        asked.push_back(line.substr(line.find("peer=") + 5, 64));
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), peers);
    // The fourth goes back to the first.
    advance(60s);
    EXPECT_TRUE(drive_until([&] { return log.count("Tier-2 pull peer=") == 4; }));
    const auto fourth = log.lines("Tier-2 pull peer=").back();
    EXPECT_EQ(fourth.substr(fourth.find("peer=") + 5, 64), asked[0]);
}

TEST_F(PullCycleTest, AnActorThatDropsThePullIsLoggedAsActorDropped) {
    auto& a = add_node();
    auto& b = add_node();
    follow(a, author);
    // An actor that lists b once told to, and drops every other request.
    auto [tx, rx] = runtime::make_channel<connection::ConnCommand>(16);
    bool list_b = false;
    asio::co_spawn(
        io,
        [](runtime::Receiver<connection::ConnCommand> commands, bool& list, types::NodeId peer) -> asio::awaitable<void> {
            while (auto cmd = co_await commands.recv()) {
                if (auto* c = std::get_if<connection::ConnCommand::ConnectedPeers>(&cmd->op)) {
                    c->reply.send(list ? std::vector<types::NodeId>{peer} : std::vector<types::NodeId>{});
                }
            }
        }(std::move(rx), list_b, b->node_id),
        asio::detached);
    const connection::ConnHandle real = a->network->conn_handle;
    a->network->conn_handle = connection::ConnHandle(tx);
    tx = {};
    ASSERT_TRUE(start_pull_cycle(a.node, every_minute()));
    settle(50ms);
    list_b = true;
    advance(60s);
    EXPECT_TRUE(drive_until([&] { return log.count("Tiered pull failed error=actor dropped") == 1; }));
    run(a->close());
    a->network->conn_handle = real;
}

TEST_F(PullCycleTest, AFirstTickHeldUpByMutePeersLetsTheMissedTickFireAtOnce) {
    auto& a = add_node();
    std::vector<std::vector<storage::StorageGuard>> held;
    follow(a, author);
    for (int i = 0; i < 3; ++i) {
        auto& peer = add_node();
        link(a, peer);
    }
    for (std::size_t i = 1; i < nodes.size(); ++i) held.push_back(hold_database(nodes[i]));
    ASSERT_TRUE(start_pull_cycle(a.node, every_minute()));
    // Each pull of the first tick waits out its 30 s: 90 s in all.
    advance(85s);
    EXPECT_EQ(log.count("Pull failed peer="), 2u);
    advance(10s);
    EXPECT_EQ(log.count("Pull failed peer="), 3u);
    EXPECT_EQ(log.count("Tiered pull"), 0u);
    // The tick due at 60 s ran at 90 s, not at 120 s: its pull fails at 120 s.
    advance(23s);
    EXPECT_EQ(log.count("Tiered pull failed"), 0u);
    advance(4s);
    EXPECT_EQ(log.count("Tiered pull failed error=pull timed out (30s)"), 1u);
    run(a->close());
}

}  // namespace
}  // namespace nimbrel::node::test
