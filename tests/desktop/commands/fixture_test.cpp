// The command fixture itself: a body bound into it reaches the fixture's
// real node through the node handle, and calls keep the page's contract.
#include "support/command_fixture.hpp"

#include <gtest/gtest.h>

#include "commands/binder.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/storage/pool.hpp"
#include "records/people.hpp"
#include "records/settings.hpp"

namespace nimbrel::desktop::testing {
namespace {

namespace asio = boost::asio;
using commands::NodeHandle;

asio::awaitable<records::StatsDto> stats(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto connecting = node->storage->get();
    auto db = co_await std::move(connecting);
    records::StatsDto out;
    out.follow_count = db->count_posting_identities();
    co_return out;
}

asio::awaitable<records::NodeInfoDto> info(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    records::NodeInfoDto out;
    out.node_id = node->node_id;
    co_return out;
}

// Holds the manager for the whole of its work, as the identity commands do.
asio::awaitable<std::vector<records::IdentityInfoDto>> identities(commands::IdentityState& ids) {
    auto locking = ids.lock();
    auto locked = co_await std::move(locking);
    std::vector<records::IdentityInfoDto> out;
    for (const auto& info : locked->list_identities()) {
        records::IdentityInfoDto dto;
        dto.node_id = info.node_id;
        dto.display_name = info.display_name;
        dto.is_active = locked->active_id() == info.node_id;
        out.push_back(dto);
    }
    co_return out;
}

TEST(CommandFixture, BodiesReachTheRealNodeThroughTheHandle) {
    CommandFixture::Options options;
    options.bind_linked = false;
    CommandFixture f(options);
    commands::Binder binder;
    binder.bind("get_stats", &stats);
    binder.bind("get_node_info", &info);
    binder.bind("list_identities", &identities);
    f.install(binder);
    EXPECT_EQ(f.unbound().size(), 96u);
    EXPECT_EQ(f.ok("get_node_info")["nodeId"], types::id_to_hex(f.node()->node_id));
    // The node was opened with its default persona, as every node is.
    EXPECT_EQ(f.ok("get_stats").dump(), R"({"postCount":0,"peerCount":0,"followCount":1})");
    EXPECT_EQ(f.error("get_feed"), "Command get_feed not found");
    // The start made the first identity; the manager behind idState runs it.
    const Json listed = f.ok("list_identities");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["displayName"], "My Identity");
    EXPECT_EQ(listed[0]["nodeId"], types::id_to_hex(f.node()->node_id));
    EXPECT_EQ(listed[0]["isActive"], true);
    // A row without arguments reads nothing, so a bytes payload cannot fail it.
    EXPECT_EQ(f.ok("get_stats", Json::binary({1}))["followCount"], 1);
}

TEST(CommandFixture, BindsTheBodiesLinkedIntoTheTest) {
    CommandFixture f;
    // This program links one body of its own (binder_test.cpp).
    EXPECT_EQ(f.ok("import_summary", {{"zipPath", "x.zip"}}), "summary of x.zip");
    EXPECT_EQ(f.error("import_summary", Json::object()),
              "invalid args `zipPath` for command `import_summary`: command import_summary missing required key "
              "zipPath");
}

}  // namespace
}  // namespace nimbrel::desktop::testing
