// reset_data: the marker ".reset" holding "reset" beside `identities`, one
// however often it is asked for, none for a node kept outside that layout;
// and at the next start the wipe keeps the identity's key and reopens it
// under the name its key alone gives (its first 12 digits), on a new
// database.
#include "app/app_fixture.hpp"
#include "app/data_folder.hpp"
#include "commands/binder.hpp"
#include "data_fixture.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/manager.hpp"

namespace nimbrel::desktop::testing::data {
namespace {

// Copies the raw bytes, white space included. A file that cannot be opened gives an empty string
// and no error, so callers compare with a known content or check the size.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Searches the whole tree, so a marker written in a wrong place is found as well as the expected
// one.
std::vector<fs::path> markers_under(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() == ".reset") out.push_back(e.path());
    }
    return out;
}

TEST(ResetData, LeavesOneMarkerBesideTheIdentitiesFolder) {
    CommandFixture f;
    // Asked twice, the command must answer the same and leave the file holding "reset" once, not
    // "resetreset".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(f.ok("reset_data"), "Reset scheduled. Restart the app to apply.");
    }
    EXPECT_EQ(markers_under(f.dir()), std::vector<fs::path>{f.data_dir() / ".reset"});
    EXPECT_EQ(read_all(f.data_dir() / ".reset"), "reset");
    // Nothing else changed: the node runs on, its identity listed.
    EXPECT_EQ(f.ok("get_node_info")["nodeId"], hex(f.node()->node_id));
    EXPECT_EQ(f.ok("list_identities").size(), 1u);
}

TEST(ResetData, ANodeOutsideTheLayoutHasNoDataFolder) {
    CommandFixture f;
    const fs::path loose_dir = f.dir() / "loose" / "node";
    auto loose = f.run(node::Node::open_with_bind(f.executor(), loose_dir, app::test::free_loopback_address(), false,
                                                  f.manager().options()));
    // reset_data is to meet the loose node as the running one, so it takes the place of the
    // fixture's node for this one call.
    f.run(f.node_state().replace(loose));
    EXPECT_EQ(f.error("reset_data"), "no parent data dir");
    EXPECT_TRUE(markers_under(f.dir()).empty());
    // The fixture's own node goes back first, so that the state does not refer to the loose node
    // once that is closed.
    f.run(f.node_state().replace(f.node()));
    f.run(loose->close());
}

// Built on AppTest so that a test can start the application twice on one data folder, with the
// commands callable in between.
class ResetAtStart : public app::test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Managed values are found by type; the pool is in place before any command is called.
        dispatcher.managed().set(std::make_shared<commands::BlockingPool>(2));
        commands::install_linked(dispatcher);
    }

    // Blocks until the answer is there, with no time limit.
    Answer call(std::string name, Json args = Json::object()) {
        return dispatcher.call(std::move(name), std::move(args)).get();
    }

    // The state is passed as a parameter, which the coroutine's frame keeps alive; a capture would
    // live in the lambda object instead. The lock is held until the close has finished.
    void close_running() {
        run([](std::shared_ptr<commands::IdentityState> state) -> boost::asio::awaitable<int> {
            auto locking = state->lock();
            auto locked = co_await std::move(locking);
            auto closing = locked->close();
            co_await std::move(closing);
            co_return 0;
        }(identities()));
    }
};

TEST_F(ResetAtStart, TheNextStartWipesAllButTheKeyAndReopensTheIdentity) {
    auto node = start();
    const types::NodeId id = node->node_id;
    const fs::path folder = nimbrel::identity::identity_dir(data_dir(), id);
    const std::string key = read_all(folder / "identity.key");
    // Without this check an unreadable key file would give two empty strings below, and they would
    // compare equal.
    ASSERT_EQ(key.size(), 32u);
    ASSERT_TRUE(call("set_setting", {{"key", "from_before"}, {"value", "yes"}}).ok);
    const Answer reset = call("reset_data");
    EXPECT_EQ(reset.value, "Reset scheduled. Restart the app to apply.");
    // The test gives up its own hold on the node before the close, and the close comes before the
    // wipe, which removes files the running node uses.
    node.reset();
    close_running();

    ASSERT_TRUE(app::carry_out_pending_reset(data_dir()));
    EXPECT_EQ(read_all(folder / "identity.key"), key);
    // Counts regular files alone, so emptied folders may remain. The marker has to be gone too, or
    // it would stand in this list.
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
        if (e.is_regular_file()) left.push_back(e.path());
    }
    EXPECT_EQ(left, std::vector<fs::path>{folder / "identity.key"});

    auto reopened = start();
    EXPECT_EQ(reopened->node_id, id);
    const Json list = call("list_identities").value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["nodeId"], hex(id));
    EXPECT_EQ(list[0]["displayName"], hex(id).substr(0, 12));
    EXPECT_EQ(list[0]["isActive"], true);
    // The setting written before the reset now reads as null, which shows that the old database
    // was not carried over.
    EXPECT_EQ(call("get_setting", {{"key", "from_before"}}).value, nullptr);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::data
