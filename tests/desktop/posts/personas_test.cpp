// The persona commands: listing order and the stored default's mark, the
// follow of a new persona, the refusals of deletion (the stored default and
// the one the running node signs with) and of choosing an unknown default,
// and the running default staying until the node is opened again.
#include <gtest/gtest.h>

#include "nimbrel/identity/manager.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

const char* const kDefaultRefusal = "cannot delete the default posting identity; set a different default first";

TEST(Personas, ListCreateAndTheStoredDefaultsMark) {
    CommandFixture f;
    const std::string running = hex(f.node()->default_posting_id);
    Json listed = f.ok("list_posting_identities");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["nodeId"], running);
    EXPECT_EQ(listed[0]["isDefault"], true);
    EXPECT_EQ(listed[0].size(), 4u);  // nodeId, displayName, createdAt, isDefault: no seed

    const Json a = f.ok("create_posting_identity", {{"displayName", " Same "}});
    const Json b = f.ok("create_posting_identity", {{"displayName", " Same "}});
    EXPECT_EQ(a["displayName"], " Same ");
    EXPECT_EQ(a["isDefault"], false);
    EXPECT_NE(a["nodeId"], b["nodeId"]);
    EXPECT_EQ(a.size(), 4u);
    listed = f.ok("list_posting_identities");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1]["nodeId"], a["nodeId"]);
    EXPECT_EQ(listed[2]["nodeId"], b["nodeId"]);
    EXPECT_LE(listed[1]["createdAt"].get<std::uint64_t>(), listed[2]["createdAt"].get<std::uint64_t>());

    // Followed at once: its posts are in the feed.
    const auto a_id = *types::id_from_hex(a["nodeId"].get<std::string>());
    EXPECT_TRUE(with_db(f, [&](storage::Storage& db) { return db.is_following(a_id); }));
    const Json post = f.ok("create_post_as", {{"postingIdHex", a["nodeId"]}, {"content", "as a"}});
    EXPECT_EQ(f.ok("get_feed_page")["posts"][0]["id"], post["id"]);

    // A stored default that does not read marks nobody and protects nobody
    // but the running one.
    with_db(f, [](storage::Storage& db) {
        db.set_setting(storage::kDefaultPostingIdSetting, "not hex");
        return 0;
    });
    for (const auto& p : f.ok("list_posting_identities")) EXPECT_EQ(p["isDefault"], false);
    EXPECT_EQ(f.ok("delete_posting_identity", {{"nodeIdHex", b["nodeId"]}}), nullptr);
    EXPECT_EQ(f.error("delete_posting_identity", {{"nodeIdHex", running}}), kDefaultRefusal);
    EXPECT_EQ(f.ok("list_posting_identities").size(), 2u);
}

TEST(Personas, DeletionAndDefaultRefusalsAndParsers) {
    CommandFixture f;
    const std::string running = hex(f.node()->default_posting_id);
    const Json a = f.ok("create_posting_identity", {{"displayName", "A"}});
    const auto a_id = *types::id_from_hex(a["nodeId"].get<std::string>());
    EXPECT_EQ(f.error("delete_posting_identity", {{"nodeIdHex", running}}), kDefaultRefusal);
    for (const char* command : {"delete_posting_identity", "set_default_posting_identity"}) {
        EXPECT_EQ(f.error(command, {{"nodeIdHex", std::string(62, 'a')}}), "expected 32 bytes, got 31");
        EXPECT_EQ(f.error(command, {{"nodeIdHex", std::string(63, 'a')}}), "Odd number of digits");
        EXPECT_EQ(f.error(command, {{"nodeIdHex", "x" + std::string(63, 'a')}}), "Invalid character 'x' at position 0");
    }
    EXPECT_EQ(f.error("set_default_posting_identity", {{"nodeIdHex", hex(random_id())}}), "unknown posting identity");
    EXPECT_EQ(f.ok("list_posting_identities")[0]["isDefault"], true);
    // An id that names no persona is no failure.
    EXPECT_EQ(f.ok("delete_posting_identity", {{"nodeIdHex", hex(random_id())}}), nullptr);

    // A new stored default shows at once; posts keep the running author.
    EXPECT_EQ(f.ok("set_default_posting_identity", {{"nodeIdHex", a["nodeId"]}}), nullptr);
    const Json listed = f.ok("list_posting_identities");
    EXPECT_EQ(listed[0]["isDefault"], false);
    EXPECT_EQ(listed[1]["isDefault"], true);
    EXPECT_EQ(f.ok("create_post", {{"content", "still old"}})["author"], running);
    // Neither the stored nor the running default may go.
    EXPECT_EQ(f.error("delete_posting_identity", {{"nodeIdHex", a["nodeId"]}}), kDefaultRefusal);
    EXPECT_EQ(f.error("delete_posting_identity", {{"nodeIdHex", running}}), kDefaultRefusal);
    EXPECT_EQ(f.ok("list_posting_identities").size(), 2u);
    EXPECT_TRUE(with_db(f, [&](storage::Storage& db) { return db.is_following(a_id); }));
}

TEST(Personas, AfterTheNodeReopensUnderAnotherDefaultTheOldOneMayGo) {
    CommandFixture f;
    const std::string old_default = hex(f.node()->default_posting_id);
    const Json a = f.ok("create_posting_identity", {{"displayName", "A"}});
    f.ok("set_default_posting_identity", {{"nodeIdHex", a["nodeId"]}});
    // Reopen the same identity: the switch the application runs.
    const auto id = f.node()->node_id;
    auto reopened = f.run([](identity::IdentityManager* m, types::NodeId id) -> asio::awaitable<std::shared_ptr<node::Node>> {
        auto switching = m->switch_identity(id);
        co_return co_await std::move(switching);
    }(&f.manager(), id));
    auto old = f.run(f.node_state().replace(reopened));
    old.reset();
    EXPECT_EQ(hex(reopened->default_posting_id), a["nodeId"]);
    EXPECT_EQ(f.ok("create_post", {{"content", "new default"}})["author"], a["nodeId"]);
    EXPECT_EQ(f.ok("delete_posting_identity", {{"nodeIdHex", old_default}}), nullptr);
    const Json listed = f.ok("list_posting_identities");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["nodeId"], a["nodeId"]);
    const auto old_id = *types::id_from_hex(old_default);
    EXPECT_FALSE(f.run([](node::Node* n, types::NodeId id) -> asio::awaitable<bool> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return db->is_following(id);
    }(reopened.get(), old_id)));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
