// The identity switch over nodeState and idState: a switch installs the new
// node with its services and closes the old one; a new node that fails to
// open brings the previous identity back, running; a write that fails after
// the new node opened leaves the new node installed; an unknown identity
// changes nothing.
#include "app/identity_switch.hpp"

#include "app_fixture.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"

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
