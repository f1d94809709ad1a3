// clear_duplicate_flag after a start that found the identity active on
// another device: the flag goes down, the services held back start (the node
// now accepts a dial), and a second call starts nothing more.
#include "app/app_fixture.hpp"
#include "commands/binder.hpp"
#include "identity_fixture.hpp"

namespace nimbrel::desktop::testing::identities {
namespace {

class DuplicateFlag : public app::test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        dispatcher.managed().set(std::make_shared<commands::BlockingPool>(2));
        commands::install_linked(dispatcher);
    }

    Answer call(std::string name, Json args = Json::object()) {
        return dispatcher.call(std::move(name), std::move(args)).get();
    }
};

TEST_F(DuplicateFlag, ClearingItStartsTheHeldBackServicesOnce) {
    auto node = start([](std::shared_ptr<node::Node> n, fs::path) -> boost::asio::awaitable<void> {
        n->network->duplicate_detected->store(true);
        co_return;
    });
    ASSERT_TRUE(eventually([&] { return !logged("Duplicate identity detected").empty(); }));
    EXPECT_FALSE(node->services_started.load());
    EXPECT_FALSE(node->accept_loop_started.load());
    EXPECT_EQ(call("get_node_info").value["duplicateDetected"], true);

    const Answer cleared = call("clear_duplicate_flag");
    ASSERT_TRUE(cleared.ok) << cleared.error_text();
    EXPECT_EQ(cleared.value, nullptr);
    EXPECT_FALSE(node->network->duplicate_detected->load());
    EXPECT_EQ(call("get_node_info").value["duplicateDetected"], false);
    EXPECT_TRUE(running(*node));

    // A peer's dial is accepted now.
    CommandFixture peer;
    const Json connected = peer.ok("connect_peer", {{"connectString", connect_string(*node)}});
    EXPECT_EQ(connected.get<std::string>().rfind("Connected and synced with ", 0), 0u) << connected.dump();

    EXPECT_EQ(call("clear_duplicate_flag").value, nullptr);
    EXPECT_EQ(logged("Node services already running").size(), 1u);
    EXPECT_EQ(current_node(), node);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::identities
