// switch_identity through the command table: the new node installed with its
// services and the id answered as typed; a switch to the active identity
// opens it again; a listing waits out a running switch; a command that took
// the old node finishes on it; and the two failures that still leave a
// running node: a damaged key brings the previous node back (it pulls from a
// peer afterwards), a failed write of active_identity installs the new one.
#include <cctype>
#include <fstream>
#include <future>

#include "identity_fixture.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::desktop::testing::identities {
namespace {

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool has_post(const std::shared_ptr<node::Node>& n, CommandFixture& f, const types::PostId& id) {
    return f.run([](std::shared_ptr<node::Node> n, types::PostId id) -> boost::asio::awaitable<bool> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return db->get_post(id).has_value();
    }(n, id));
}

std::size_t posts_by(CommandFixture& f, const std::shared_ptr<node::Node>& n, const NodeId& author) {
    return f.run([](std::shared_ptr<node::Node> n, NodeId author) -> boost::asio::awaitable<std::size_t> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        std::size_t count = 0;
        for (const auto& id : db->list_post_ids()) {
            if (db->get_post(id)->author == author) ++count;
        }
        co_return count;
    }(n, author));
}

TEST(SwitchIdentity, InstallsTheNewNodeWithItsServicesAndAnswersTheIdAsTyped) {
    CommandFixture f;
    const auto first = f.node();
    const NodeId second = id_of(f.ok("create_identity", {{"name", "Second"}}));
    const std::string typed = upper(hex(second));
    EXPECT_EQ(f.ok("switch_identity", {{"nodeIdHex", typed}}), "Switched to " + typed.substr(0, 12));
    auto now = current(f);
    EXPECT_EQ(now->node_id, second);
    EXPECT_EQ(f.manager().node(), now);
    EXPECT_TRUE(running(*now));
    EXPECT_TRUE(first->network->is_closed());
    EXPECT_EQ(f.ok("get_node_info")["nodeId"], hex(second));
    EXPECT_EQ(f.ok("get_active_identity")["nodeId"], hex(second));
    EXPECT_EQ(nimbrel::identity::read_active_identity(f.data_dir()), second);

    // The active identity again: closed and opened anew, with services again.
    EXPECT_EQ(f.ok("switch_identity", {{"nodeIdHex", hex(second)}}), "Switched to " + hex(second).substr(0, 12));
    auto again = current(f);
    EXPECT_NE(again, now);
    EXPECT_EQ(again->node_id, second);
    EXPECT_TRUE(now->network->is_closed());
    EXPECT_TRUE(running(*again));
}

TEST(SwitchIdentity, AListingAskedDuringASwitchWaitsForItsEnd) {
    CommandFixture f;
    const NodeId second = id_of(f.ok("create_identity", {{"name", "Second"}}));
    auto& mutex = f.identities().mutex();
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto switching = f.dispatcher().call("switch_identity", {{"nodeIdHex", hex(second)}});
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
    auto listing = f.dispatcher().call("list_identities", Json::object());
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));
    held->release();
    const Json list = listing.get().value;
    EXPECT_TRUE(switching.get().ok);
    for (const auto& entry : list) EXPECT_EQ(entry["isActive"], entry["nodeId"] == hex(second)) << entry.dump();
}

TEST(SwitchIdentity, ACommandThatTookTheOldNodeFinishesOnIt) {
    CommandFixture f;
    const auto first = f.node();
    f.ok("create_post", {{"content", "one"}});
    f.ok("create_post", {{"content", "two"}});
    const fs::path out = f.dir() / "out";
    f.ok("export_data", {{"scope", "posts_only"}, {"outputDir", out.string()}});
    ASSERT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    const fs::path archive = fs::directory_iterator(out)->path();
    const NodeId second = id_of(f.ok("create_identity", {{"name", "Second"}}));

    // The import reads the archive, then waits for a database connection of
    // the node it took; meanwhile the switch replaces that node.
    node::test::LogCapture log({"import"});
    std::vector<storage::StorageGuard> connections;
    while (auto guard = first->storage->try_get()) connections.push_back(std::move(*guard));
    ASSERT_EQ(connections.size(), storage::StoragePool::kConnections);
    auto importing = f.dispatcher().call("import_public_posts", {{"zipPath", archive.string()}});
    ASSERT_TRUE(eventually([&] { return log.count("Import phase 2: storing to DB") == 1; }));
    EXPECT_EQ(f.ok("switch_identity", {{"nodeIdHex", hex(second)}}), "Switched to " + hex(second).substr(0, 12));
    connections.clear();
    EXPECT_EQ(importing.get().value, "Imported 2 posts (0 skipped), 0 blobs");

    // Both posts went to the first identity, authored by its network id;
    // the second identity has none of them.
    EXPECT_EQ(posts_by(f, first, first->node_id), 2u);
    EXPECT_EQ(posts_by(f, current(f), first->node_id), 0u);
}

TEST(SwitchIdentity, ADamagedKeyLeavesThePreviousNodeRunningAndPulling) {
    CommandFixture f;
    CommandFixture peer;
    peer.node()->start_accept_loop();
    const types::PostId post = *types::id_from_hex(peer.ok("create_post", {{"content", "from the peer"}})["id"].get<std::string>());
    const NodeId first = f.node()->node_id;
    const NodeId broken = id_of(f.ok("create_identity", {{"name", "Broken"}}));
    {
        std::ofstream(folder_of(f, broken) / "identity.key", std::ios::binary | std::ios::trunc) << "damaged";
    }
    const std::string error = f.error("switch_identity", {{"nodeIdHex", hex(broken)}});
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Switched"), std::string::npos);
    auto now = current(f);
    EXPECT_EQ(now->node_id, first);
    EXPECT_NE(now, f.node());  // opened again: the first one was closed at the switch
    EXPECT_TRUE(running(*now));
    EXPECT_EQ(f.manager().node(), now);
    EXPECT_EQ(f.manager().active_id(), first);

    // The reopened node reaches a peer and pulls its post.
    EXPECT_EQ(f.ok("connect_peer", {{"connectString", connect_string(*peer.node())}}).get<std::string>().rfind(
                  "Connected and synced with ", 0),
              0u);
    EXPECT_TRUE(has_post(now, f, post));
}

TEST(SwitchIdentity, AFailedWriteOfTheActiveIdentityStillInstallsTheNewNode) {
    CommandFixture f;
    const NodeId second = id_of(f.ok("create_identity", {{"name", "Second"}}));
    // active_identity cannot be replaced while a folder that is not empty stands in its place.
    const fs::path active_file = f.data_dir() / "active_identity";
    fs::remove(active_file);
    fs::create_directories(active_file / "blocker");
    const std::string error = f.error("switch_identity", {{"nodeIdHex", hex(second)}});
    EXPECT_FALSE(error.empty());
    auto now = current(f);
    EXPECT_EQ(now->node_id, second);
    EXPECT_EQ(f.manager().node(), now);
    EXPECT_TRUE(running(*now));
    EXPECT_TRUE(f.node()->network->is_closed());
    EXPECT_EQ(f.ok("get_node_info")["nodeId"], hex(second));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::identities
