// The application's start through start_application on real folders and a
// real node on loopback: a first run publishes "My Identity" as one node in
// both handles; a node that cannot open fails the start with nothing
// registered and no fallback identity; a reset carried out before the start
// reopens the kept identity on a new database.
#include "app/data_folder.hpp"
#include "app_fixture.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::app::test {
namespace {

class StartTest : public AppTest {};

TEST_F(StartTest, AFirstRunPublishesMyIdentityAsTheSameNodeInBothHandles) {
    auto node = start();
    ASSERT_TRUE(node_state());
    ASSERT_TRUE(identities());
    EXPECT_EQ(current_node(), node);
    EXPECT_EQ(manager_node(), node);
    auto listed = identity::list_identities(data_dir());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].display_name, "My Identity");
    EXPECT_EQ(listed[0].node_id, node->node_id);
    EXPECT_EQ(identity::read_active_identity(data_dir()), node->node_id);
    EXPECT_EQ(logged("Opening node via IdentityManager").size(), 1u);
}

TEST_F(StartTest, ANodeThatCannotOpenFailsTheStartWithNothingRegistered) {
    const std::string hex(64, 'd');
    write_file(data_dir() / "identities" / hex / "identity.key", "damaged");
    write_file(data_dir() / "active_identity", hex);
    EXPECT_ANY_THROW(start());
    EXPECT_FALSE(node_state());
    EXPECT_FALSE(identities());
    // No fallback identity was made.
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(data_dir() / "identities"))
        folders.push_back(entry.path().filename().string());
    EXPECT_EQ(folders, std::vector<std::string>{hex});
}

TEST_F(StartTest, AResetBeforeTheStartReopensTheKeptIdentityOnANewDatabase) {
    // A first life of the data folder, with a setting in its database.
    types::NodeId id{};
    {
        auto options = start_options();
        auto started = run(identity::start_identity(run_time.executor(), data_dir(), options.node_options,
                                                    options.bind));
        id = started.node->node_id;
        run([](std::shared_ptr<node::Node> node) -> asio::awaitable<int> {
            auto getting = node->storage->get();
            auto db = co_await std::move(getting);
            db->set_setting("from_before", "yes");
            co_return 0;
        }(started.node));
        run([](identity::IdentityManager* manager) -> asio::awaitable<int> {
            auto closing = manager->close();
            co_await std::move(closing);
            co_return 0;
        }(started.manager.get()));
    }
    const fs::path folder = identity::identity_dir(data_dir(), id);
    const std::string key = read_file(folder / identity::kKeyFile);
    write_file(data_dir() / "further.txt", "x");
    write_file(data_dir() / kResetMarker, "");

    ASSERT_TRUE(carry_out_pending_reset(data_dir()));
    auto node = start();
    EXPECT_EQ(node->node_id, id);
    EXPECT_EQ(read_file(folder / identity::kKeyFile), key);
    EXPECT_FALSE(fs::exists(data_dir() / "further.txt"));
    EXPECT_FALSE(fs::exists(data_dir() / kResetMarker));
    EXPECT_EQ(identity::read_active_identity(data_dir()), id);
    auto listed = identity::list_identities(data_dir());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].display_name, types::id_to_hex(id).substr(0, 12));
    auto kept = run([](std::shared_ptr<node::Node> n) -> asio::awaitable<std::optional<std::string>> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return db->get_setting("from_before");
    }(node));
    EXPECT_FALSE(kept.has_value());
}

TEST_F(StartTest, AResetMarkerOnAFirstStartRemovesNothingElse) {
    write_file(data_dir() / kResetMarker, "");
    ASSERT_TRUE(carry_out_pending_reset(data_dir()));
    auto node = start();
    auto listed = identity::list_identities(data_dir());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].display_name, "My Identity");
    EXPECT_FALSE(fs::exists(data_dir() / kResetMarker));
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
