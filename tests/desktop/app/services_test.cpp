// The background start that follows the start sequence: bootstrap with the
// base data folder, then the node's services, or nothing when the same
// identity was found active elsewhere; a failed bootstrap still starts them.
#include "app/node_services.hpp"

#include "app_fixture.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app::test {
namespace {

class BackgroundStartTest : public AppTest {
protected:
    // The node of a start whose own background start found no bootstrap
    // and is held back by the duplicate flag, so that the test's call is the
    // first to start anything.
    std::shared_ptr<node::Node> quiet_node() {
        auto node = start([](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
            n->network->duplicate_detected->store(true);
            co_return;
        });
        EXPECT_TRUE(eventually([&] { return !logged("Duplicate identity detected").empty(); }));
        node->network->duplicate_detected->store(false);
        return node;
    }
};

TEST_F(BackgroundStartTest, AFailingBootstrapIsLoggedAndEveryServiceStillStarts) {
    auto node = quiet_node();
    EXPECT_FALSE(node->services_started.load());
    std::optional<fs::path> given;
    run(start_after_bootstrap(data_dir(), node,
                              [&given](std::shared_ptr<node::Node>, fs::path dir) -> asio::awaitable<void> {
                                  given = dir;
                                  throw nimbrel::Error("no network");
                                  co_return;
                              }));
    EXPECT_EQ(given, data_dir());  // the base folder, not the identity's
    auto warned = logged("Background bootstrap failed");
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned.back().find("error=no network"), std::string::npos) << warned.back();
    EXPECT_TRUE(node->services_started.load());
}

TEST_F(BackgroundStartTest, ADuplicateFoundDuringBootstrapStartsNothing) {
    auto node = quiet_node();
    run(start_after_bootstrap(data_dir(), node, [](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
        n->network->duplicate_detected->store(true);
        co_return;
    }));
    EXPECT_FALSE(node->services_started.load());
    EXPECT_GE(logged("Duplicate identity detected \u2014 skipping sync tasks").size(), 2u);
    // Cleared later, the one start list runs once only.
    node->network->duplicate_detected->store(false);
    run(start_services(node));
    EXPECT_TRUE(node->services_started.load());
    run(start_services(node));
    EXPECT_EQ(logged("Node services already running").size(), 1u);
}

TEST_F(BackgroundStartTest, TheStartsOwnBackgroundWorkStartsTheServices) {
    auto node = start();
    EXPECT_TRUE(eventually([&] { return node->services_started.load(); }));
    EXPECT_TRUE(logged("Background bootstrap failed").empty());
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
