// The identity switch over nodeState and idState: a switch installs the new
// node with its services and closes the old one; a new node that fails to
// open brings the previous identity back, running (it syncs with a peer
// afterwards); a write that fails after
// the new node opened leaves the new node installed; an unknown identity
// changes nothing.
#include "app/identity_switch.hpp"

#include "app_fixture.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/node/sync_with_addr.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::app::test {
namespace {

class SwitchTest : public AppTest {
protected:
    std::shared_ptr<node::Node> first;

    void SetUp() override {
        AppTest::SetUp();
        first = start();
        ASSERT_TRUE(eventually([&] { return first->services_started.load(); }));
    }

    types::NodeId create(const std::string& name) {
        return run([](std::shared_ptr<commands::IdentityState> s, std::string n) -> asio::awaitable<types::NodeId> {
            auto locking = s->lock();
            auto locked = co_await std::move(locking);
            co_return locked->create_identity(n);
        }(identities(), name));
    }

    // The switch's outcome: the error text, empty when it succeeded.
    std::string switch_to(types::NodeId id) {
        try {
            run(switch_running_identity(*identities(), *node_state(), id));
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    static bool running(const std::shared_ptr<node::Node>& n) {
        return !n->tasks->stopped() && !n->network->is_closed() && n->services_started.load();
    }
};

TEST_F(SwitchTest, ASwitchInstallsTheNewNodeWithItsServicesAndClosesTheOld) {
    const auto second = create("Second");
    EXPECT_EQ(switch_to(second), "");
    auto now = current_node();
    EXPECT_EQ(now->node_id, second);
    EXPECT_EQ(manager_node(), now);
    EXPECT_TRUE(running(now));
    EXPECT_TRUE(first->tasks->stopped());
    EXPECT_EQ(identity::read_active_identity(data_dir()), second);
}

TEST_F(SwitchTest, ANodeThatFailsToOpenBringsThePreviousIdentityBack) {
    const auto broken = create("Broken");
    write_file(identity::identity_dir(data_dir(), broken) / identity::kKeyFile, "damaged");
    const std::string error = switch_to(broken);
    EXPECT_FALSE(error.empty());
    auto now = current_node();
    EXPECT_EQ(now->node_id, first->node_id);
    EXPECT_NE(now, first);  // opened again; the first one was closed at the switch
    EXPECT_TRUE(first->tasks->stopped());
    EXPECT_EQ(manager_node(), now);
    EXPECT_TRUE(running(now));
    EXPECT_EQ(identity::read_active_identity(data_dir()), first->node_id);
    EXPECT_EQ(logged("Reopened previous identity after a failed switch").size(), 1u);
    // The original error is the one answered, also on a second try.
    EXPECT_EQ(switch_to(broken), error);

    // The node brought back (again by the second try) works on the network:
    // it follows a peer and syncs with it, the peer's post arriving, as the
    // connect command does.
    now = current_node();
    ASSERT_TRUE(running(now));
    TestConfig config;
    config.bind = free_loopback_address();
    auto peer = run(node::Node::open_with_bind(run_time.executor(), temp.path() / "peer", config.bind, false,
                                               test_node_options(config)));
    peer->start_accept_loop();
    const auto post = run(node::create_post_as(*peer, peer->default_posting_id, "after the failed switch",
                                               {types::VisibilityIntent::Public{}}, {}));
    const std::string synced = run([](std::shared_ptr<node::Node> n, transport::EndpointAddr at) -> asio::awaitable<std::string> {
        try {
            auto following = node::follow(*n, at.node_id);
            co_await std::move(following);
            auto syncing = node::sync_with_addr(*n, at);
            co_await std::move(syncing);
        } catch (const std::exception& e) {
            co_return e.what();
        }
        co_return std::string();
    }(now, peer->network->endpoint_addr()));
    EXPECT_EQ(synced, "");
    const bool held = run([](std::shared_ptr<node::Node> n, types::PostId id) -> asio::awaitable<bool> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return db->get_post(id).has_value();
    }(now, post.id));
    EXPECT_TRUE(held);
    run(peer->close());
}

TEST_F(SwitchTest, AFailedWriteAfterTheNewNodeOpenedLeavesTheNewNodeInstalled) {
    const auto second = create("Second");
    // active_identity cannot be replaced while a non-empty folder stands in its place.
    fs::remove(data_dir() / identity::kActiveIdentityFile);
    write_file(data_dir() / identity::kActiveIdentityFile / "blocker", "x");
    EXPECT_FALSE(switch_to(second).empty());
    auto now = current_node();
    EXPECT_EQ(now->node_id, second);
    EXPECT_EQ(manager_node(), now);
    EXPECT_TRUE(running(now));
    EXPECT_TRUE(logged("Reopened previous identity").empty());
}

TEST_F(SwitchTest, AnUnknownIdentityChangesNothing) {
    types::NodeId unknown{};
    unknown.fill(7);
    EXPECT_NE(switch_to(unknown), "");
    EXPECT_EQ(current_node(), first);
    EXPECT_TRUE(running(first));
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
