// Binding bodies by name: typed bodies receive their injected values and
// arguments and answer with their records; a wrong name, a wrong signature
// or a second body is refused; rows without a body are not found.
#include "commands/binder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/all.hpp"
#include "run_time.hpp"

namespace nimbrel::desktop::commands {
namespace {

namespace asio = boost::asio;

// Bodies with the signatures of a few rows; each answers what it was given.
asio::awaitable<records::FeedPageDto> feed_page(NodeHandle& state, std::optional<std::uint64_t> before_ms,
                                                std::optional<std::uint64_t> limit,
                                                std::optional<std::string> before_id) {
    auto getting = state.get();
    auto node = co_await std::move(getting);
    records::FeedPageDto page;
    page.has_more = node == nullptr;  // the handle's node (none here)
    page.oldest_ms = before_ms ? *before_ms : limit.value_or(0);
    if (before_id) page.oldest_id = types::PostId{};
    co_return page;
}

asio::awaitable<void> mark_seen(NodeHandle&, std::string post_id, std::uint32_t reacts, std::uint32_t comments) {
    if (post_id != "p" || reacts != std::numeric_limits<std::uint32_t>::max() || comments != 0) {
        throw Error("unexpected arguments");
    }
    co_return;
}

asio::awaitable<std::uint64_t> revoke(NodeHandle&, const std::string& circle, std::string node_id,
                                      std::optional<std::string> mode) {
    co_return circle.size() + node_id.size() + (mode ? 100 : 0);
}

asio::awaitable<std::optional<records::CircleProfileObject>> circle_profile(NodeHandle&, std::string name) {
    if (name.empty()) co_return std::nullopt;
    records::CircleProfileObject p;
    p.circle_name = name;
    co_return p;
}

asio::awaitable<std::vector<records::PeerDto>> peers(NodeHandle&, BlockingPool& pool) {
    std::string where = co_await pool.run([] { return std::string("pool"); });
    records::PeerDto peer;
    peer.reach = where;
    co_return std::vector<records::PeerDto>{peer};
}

asio::awaitable<std::optional<std::string>> pick(AppHandle& app, std::string title, std::optional<std::string>,
                                                 std::optional<std::vector<std::string>> ext) {
    if (app.shell != nullptr) co_return std::nullopt;
    co_return title + ":" + std::to_string(ext ? ext->size() : 0);
}

asio::awaitable<std::string> switch_to(NodeHandle&, IdentityState& ids, std::string id) {
    auto locking = ids.lock();
    auto locked = co_await std::move(locking);
    co_return "Switched to " + id;
}

asio::awaitable<bool> visible(NodeHandle&) { co_return true; }
asio::awaitable<std::string> summary(std::string zip) { co_return zip; }
void open_url(std::string url) {
    if (url.empty()) throw Error("empty");
}

class Bound : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher.managed().set(std::make_shared<NodeHandle>(nullptr));
        dispatcher.managed().set(std::make_shared<IdentityState>(nullptr));
        dispatcher.managed().set(std::make_shared<AppHandle>());
        dispatcher.managed().set(std::make_shared<BlockingPool>(1));
    }
    void TearDown() override { run_time.stop(); }

    Answer call(const std::string& name, Json args = Json::object()) {
        return dispatcher.call(name, std::move(args)).get();
    }

    RunTime run_time{2};
    Dispatcher dispatcher{run_time.executor()};
};

TEST_F(Bound, TypedBodiesGetTheirValuesAndAnswerTheirRecords) {
    Binder b;
    b.bind("get_feed_page", &feed_page);
    b.bind("mark_post_seen", &mark_seen);
    b.bind("revoke_circle_access", &revoke);
    b.bind("get_circle_profile", &circle_profile);
    b.bind("list_peers", &peers);
    b.bind("pick_file", &pick);
    b.bind("switch_identity", &switch_to);
    b.bind("get_public_visible", &visible);
    b.bind("import_summary", &summary);
    b.bind("open_url_external", &open_url);
    auto unbound = b.install(dispatcher);
    EXPECT_EQ(unbound.size(), 89u);

    EXPECT_EQ(call("get_feed_page", {{"limit", 20}}).value.dump(),
              R"({"posts":[],"hasMore":true,"oldestMs":20,"oldestId":null})");
    EXPECT_EQ(call("get_feed_page", {{"beforeMs", 5}, {"beforeId", "x"}}).value.dump(),
              R"({"posts":[],"hasMore":true,"oldestMs":5,"oldestId":")" + std::string(64, '0') + R"("})");
    auto seen = call("mark_post_seen", {{"postId", "p"}, {"reactCount", 4294967295u}, {"commentCount", 0}});
    EXPECT_TRUE(seen.ok) << seen.error_text();
    EXPECT_TRUE(seen.value.is_null());
    EXPECT_EQ(call("revoke_circle_access", {{"circleName", "ab"}, {"nodeIdHex", "c"}}).value, 3);
    EXPECT_EQ(call("revoke_circle_access", {{"circleName", "ab"}, {"nodeIdHex", "c"}, {"mode", "x"}}).value, 103);
    EXPECT_TRUE(call("get_circle_profile", {{"circleName", ""}}).value.is_null());
    EXPECT_EQ(call("get_circle_profile", {{"circleName", "c"}}).value.dump(),
              R"({"avatarCid":null,"bio":"","circleName":"c","displayName":"","updatedAt":0})");
    EXPECT_EQ(call("list_peers").value[0]["reach"], "pool");
    EXPECT_EQ(call("pick_file", {{"title", "t"}, {"filterExt", Json::array({"png", "jpg"})}}).value, "t:2");
    EXPECT_EQ(call("switch_identity", {{"nodeIdHex", "ab"}}).value, "Switched to ab");
    EXPECT_EQ(call("get_public_visible").value, true);
    EXPECT_EQ(call("import_summary", {{"zipPath", "/z"}}).value, "/z");
    EXPECT_TRUE(call("open_url_external", {{"url", "u"}}).ok);
    EXPECT_EQ(call("open_url_external", {{"url", ""}}).error_text(), "empty");
    // A row without a body is not in the dispatcher at all.
    EXPECT_FALSE(dispatcher.has("get_feed"));
    EXPECT_EQ(call("get_feed").error_text(), "Command get_feed not found");
}

asio::awaitable<records::FeedPageDto> feed_without_cursor(NodeHandle&, std::optional<std::uint64_t>,
                                                          std::optional<std::uint64_t>) {
    co_return records::FeedPageDto{};
}
asio::awaitable<records::FeedPageDto> feed_required_limit(NodeHandle&, std::optional<std::uint64_t>, std::uint64_t,
                                                          std::optional<std::string>) {
    co_return records::FeedPageDto{};
}
asio::awaitable<records::PostDto> feed_wrong_record(NodeHandle&, std::optional<std::uint64_t>,
                                                    std::optional<std::uint64_t>, std::optional<std::string>) {
    co_return records::PostDto{};
}
asio::awaitable<records::FeedPageDto> feed_without_node(std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                                        std::optional<std::string>) {
    co_return records::FeedPageDto{};
}
asio::awaitable<void> seen_u64(NodeHandle&, std::string, std::uint64_t, std::uint32_t) { co_return; }
asio::awaitable<std::string> switch_swapped(IdentityState&, NodeHandle&, std::string) { co_return ""; }
asio::awaitable<void> open_as_task(std::string) { co_return; }
std::string summary_inline(std::string zip) { return zip; }
asio::awaitable<std::vector<records::PeerDto>> peers_with_pool(BlockingPool&, NodeHandle&) {
    co_return std::vector<records::PeerDto>{};
}

TEST(Binding, RefusesBodiesThatAreNotTheRows) {
    struct Case {
        const char* what;
        std::function<void(Binder&)> bind;
        std::string error;
    };
    const std::string feed_row = "(node, optional u64 beforeMs, optional u64 limit, optional text beforeId) -> FeedPageDto";
    const Case cases[] = {
        {"an argument short", [](Binder& b) { b.bind("get_feed_page", &feed_without_cursor); },
         "command get_feed_page takes " + feed_row +
             " but its body takes (node, optional u64, optional u64) -> FeedPageDto, task"},
        {"a required argument where the row's is optional",
         [](Binder& b) { b.bind("get_feed_page", &feed_required_limit); },
         "command get_feed_page takes " + feed_row +
             " but its body takes (node, optional u64, u64, optional text) -> FeedPageDto, task"},
        {"another record", [](Binder& b) { b.bind("get_feed_page", &feed_wrong_record); },
         "command get_feed_page takes " + feed_row +
             " but its body takes (node, optional u64, optional u64, optional text) -> PostDto, task"},
        {"no node handle", [](Binder& b) { b.bind("get_feed_page", &feed_without_node); },
         "command get_feed_page takes " + feed_row +
             " but its body takes (optional u64, optional u64, optional text) -> FeedPageDto, task"},
        {"u64 for u32", [](Binder& b) { b.bind("mark_post_seen", &seen_u64); },
         "command mark_post_seen takes (node, text postId, u32 reactCount, u32 commentCount) -> null but its body "
         "takes (node, text, u64, u32) -> null, task"},
        {"injected values out of order", [](Binder& b) { b.bind("switch_identity", &switch_swapped); },
         "command switch_identity takes (node, identities, text nodeIdHex) -> text but its body takes (identities, "
         "node, text) -> text, task"},
        {"a task for the inline row", [](Binder& b) { b.bind("open_url_external", &open_as_task); },
         "command open_url_external runs inline; its body must too"},
        {"an inline body for a task row", [](Binder& b) { b.bind("import_summary", &summary_inline); },
         "command import_summary runs as a task; its body must too"},
        {"a name not in the table", [](Binder& b) { b.bind("get_feed_pages", &feed_page); },
         "no command named get_feed_pages in the command table"},
        {"a name differing in case", [](Binder& b) { b.bind("Get_feed_page", &feed_page); },
         "no command named Get_feed_page in the command table"},
        {"a second body", [](Binder& b) {
             b.bind("get_feed_page", &feed_page);
             b.bind("get_feed_page", &feed_page);
         },
         "command get_feed_page has a body already"},
        {"a second body, raw", [](Binder& b) {
             b.bind("import_summary", &summary);
             b.bind_raw("import_summary", RawTask([](const Call&, Context&) -> asio::awaitable<Json> { co_return Json(); }));
         },
         "command import_summary has a body already"},
    };
    for (const auto& c : cases) {
        Binder b;
        try {
            c.bind(b);
            ADD_FAILURE() << c.what << ": bound";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
    }
    // The pool may stand anywhere: no row declares it.
    Binder b;
    EXPECT_NO_THROW(b.bind("list_peers", &peers_with_pool));
}

// A linked body of this test program: bound by bind_linked like any other.
asio::awaitable<std::string> linked_summary(std::string zip) { co_return "summary of " + zip; }
const Linked bound_linked_summary("import_summary", &linked_summary);

TEST(Binding, LinkedBodiesAreBoundAtTheStartAndTheRestListed) {
    RunTime run_time{1};
    Dispatcher dispatcher{run_time.executor()};
    auto unbound = install_linked(dispatcher);
    EXPECT_EQ(dispatcher.call("import_summary", {{"zipPath", "a.zip"}}).get().value, "summary of a.zip");
    // Every other row is listed, in table order, unless a linked body serves it.
    std::vector<std::string_view> expected;
    for (const auto& row : command_table()) {
        if (!dispatcher.has(row.name)) expected.push_back(row.name);
    }
    EXPECT_EQ(unbound, expected);
    EXPECT_EQ(std::find(unbound.begin(), unbound.end(), "import_summary"), unbound.end());
    // A linked body for a row that already has one fails the start.
    Binder again;
    again.bind("import_summary", &summary);
    try {
        bind_linked(again);
        ADD_FAILURE() << "bound twice";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "command import_summary has a body already");
    }
}

}  // namespace
}  // namespace nimbrel::desktop::commands
