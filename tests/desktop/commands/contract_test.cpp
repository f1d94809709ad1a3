// The argument contract over the whole table: each row gets a probe body that
// records that it ran and reports what it read; every failing case must be
// answered with its text before the probe runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/table.hpp"
#include "dispatcher.hpp"
#include "run_time.hpp"

namespace nimbrel::desktop::commands {
namespace {

namespace asio = boost::asio;

// What a probe read: for every argument, its value through the typed reader,
// or null when it was not given.
Json read_all(const Call& call, const CommandRow& row) {
    Json out = Json::object();
    for (const auto& p : row.args) {
        const auto& a = call.args;
        Json v;
        switch (p.type) {
            case ArgType::text:
                if (auto t = a.opt_text(p.key)) v = *t;
                break;
            case ArgType::u64:
                if (auto n = a.opt_u64(p.key)) v = *n;
                break;
            case ArgType::u32:
                if (auto n = a.opt_u32(p.key)) v = *n;
                break;
            case ArgType::boolean:
                if (auto b = a.opt_boolean(p.key)) v = *b;
                break;
            case ArgType::text_list:
                if (auto l = a.opt_text_list(p.key)) v = *l;
                break;
            case ArgType::text_pairs:
                if (auto l = a.opt_text_pairs(p.key)) {
                    v = Json::array();
                    for (auto& [x, y] : *l) v.push_back(Json::array({x, y}));
                }
                break;
            case ArgType::any: break;
        }
        out[p.key] = v;
    }
    return out;
}

class Contract : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher.managed().set(std::make_shared<NodeHandle>(nullptr));
        dispatcher.managed().set(std::make_shared<IdentityState>(nullptr));
        dispatcher.managed().set(std::make_shared<AppHandle>());
        Binder binder;
        for (const auto& row : command_table()) {
            const CommandRow* r = &row;
            auto* count = &runs[std::string(row.name)];
            if (row.mode == RunMode::task) {
                binder.bind_raw(row.name, RawTask([r, count](const Call& call, Context&) -> asio::awaitable<Json> {
                                    count->fetch_add(1);
                                    co_return read_all(call, *r);
                                }));
            } else {
                binder.bind_raw(row.name, RawInline([r, count](const Call& call, Context&) {
                                    count->fetch_add(1);
                                    return read_all(call, *r);
                                }));
            }
        }
        EXPECT_TRUE(binder.install(dispatcher).empty());
    }

    Answer call(const std::string& name, Json args) { return dispatcher.call(name, std::move(args)).get(); }

    int total_runs() {
        int n = 0;
        for (auto& [name, count] : runs) n += count.load();
        return n;
    }

    RunTime run_time{4};
    Dispatcher dispatcher{run_time.executor()};
    std::map<std::string, std::atomic<int>> runs;
};

Json valid_value(ArgType type) {
    switch (type) {
        case ArgType::text: return "x";
        case ArgType::u64: return 7;
        case ArgType::u32: return 7;
        case ArgType::boolean: return true;
        case ArgType::text_list: return Json::array({"a", "b"});
        case ArgType::text_pairs: return Json::array({Json::array({"QQ==", "image/png"})});
        case ArgType::any: return nullptr;
    }
    return nullptr;
}

Json valid_args(const CommandRow& row) {
    Json args = Json::object();
    for (const auto& p : row.args) args[p.key] = valid_value(p.type);
    return args;
}

const char* wanted(ArgType type) {
    switch (type) {
        case ArgType::text: return "a string";
        case ArgType::u64: return "u64";
        case ArgType::u32: return "u32";
        case ArgType::boolean: return "a boolean";
        case ArgType::text_list: return "a sequence of strings";
        case ArgType::text_pairs: return "a sequence of string pairs";
        case ArgType::any: return "a value";
    }
    return "";
}

struct Bad {
    Json value;
    std::string reason;
    bool missing = false;  // the key left out rather than given `value`
};

// Values of another form than `type`, or out of its range, with the reason
// each must be refused with.
std::vector<Bad> bad_values(ArgType type) {
    const std::string want = wanted(type);
    std::vector<Bad> out;
    auto wrong = [&](Json v, std::string found) { out.push_back({std::move(v), "invalid type: " + found + ", expected " + want}); };
    if (type != ArgType::text) wrong("7", "string \"7\"");
    if (type != ArgType::boolean) wrong(true, "boolean `true`");
    if (type != ArgType::u64 && type != ArgType::u32) {
        wrong(7, "integer `7`");
        wrong(-1, "integer `-1`");
    }
    wrong(20.5, "floating point `20.5`");
    if (type != ArgType::text_list && type != ArgType::text_pairs) wrong(Json::array(), "sequence");
    wrong(Json::object(), "map");
    wrong(nullptr, "null");
    switch (type) {
        case ArgType::u64:
            out.push_back({-1, "invalid value: integer `-1`, expected u64"});
            out.push_back({Json::parse("18446744073709551616"),
                           "invalid value: integer `18446744073709551616`, expected u64"});
            break;
        case ArgType::u32:
            out.push_back({-1, "invalid value: integer `-1`, expected u32"});
            out.push_back({std::uint64_t{4294967296}, "invalid value: integer `4294967296`, expected u32"});
            out.push_back({Json::parse("18446744073709551616"),
                           "invalid value: integer `18446744073709551616`, expected u32"});
            break;
        case ArgType::text_list:
            // The first element that fails decides.
            out.push_back({Json::array({"a", 1, true}), "invalid type: integer `1`, expected a string"});
            break;
        case ArgType::text_pairs:
            out.push_back({Json::array({"a"}), "invalid type: string \"a\", expected a pair of strings"});
            out.push_back({Json::array({Json::array({"a", "b"}), Json::array({"a"}), Json::array({"a", 2})}),
                           "invalid type: sequence of 1 elements, expected a pair of strings"});
            out.push_back({Json::array({Json::array({"a", "b", "c"})}),
                           "invalid type: sequence of 3 elements, expected a pair of strings"});
            out.push_back({Json::array({Json::array({"a", 2})}), "invalid type: integer `2`, expected a string"});
            break;
        default: break;
    }
    return out;
}

std::string prefix(const CommandRow& row, const Param& p) {
    return "invalid args `" + p.key + "` for command `" + std::string(row.name) + "`: ";
}

TEST_F(Contract, AValidCallRunsTheBodyWithExactlyWhatWasSent) {
    for (const auto& row : command_table()) {
        Json args = valid_args(row);
        args["anExtraKey"] = "ignored";
        Answer answer = call(std::string(row.name), args);
        ASSERT_TRUE(answer.ok) << row.name << ": " << answer.error_text();
        args.erase("anExtraKey");
        EXPECT_EQ(answer.value, args) << row.name;
        EXPECT_EQ(runs[std::string(row.name)].load(), 1) << row.name;
    }
}

// Values at the edges of each type that must be taken as they are.
std::vector<Json> edge_values(ArgType type) {
    switch (type) {
        case ArgType::text: return {"", std::string("a\0b \xC3\xA9", 6), " padded "};
        case ArgType::u64: return {0, std::numeric_limits<std::uint64_t>::max()};
        case ArgType::u32: return {0, std::numeric_limits<std::uint32_t>::max()};
        case ArgType::boolean: return {false};
        case ArgType::text_list: return {Json::array(), Json::array({""})};
        case ArgType::text_pairs: return {Json::array(), Json::array({Json::array({"", ""})})};
        case ArgType::any: return {};
    }
    return {};
}

TEST_F(Contract, EveryArgumentTakesTheEdgesOfItsTypeExactly) {
    int expected_runs = 0;
    for (const auto& row : command_table()) {
        for (const auto& p : row.args) {
            std::vector<Json> edges = edge_values(p.type);
            if (p.optional) edges.push_back(nullptr);  // not given: read as absent
            for (const auto& edge : edges) {
                Json args = valid_args(row);
                args[p.key] = edge;
                Answer answer = call(std::string(row.name), args);
                ASSERT_TRUE(answer.ok) << row.name << " " << p.key << " " << edge.dump() << ": "
                                       << answer.error_text();
                // Compared as text: 2^64 - 1 must come back as that integer, not near it.
                EXPECT_EQ(answer.value.dump(), args.dump()) << row.name << " " << p.key;
                ++expected_runs;
            }
        }
    }
    EXPECT_EQ(total_runs(), expected_runs);
}

TEST_F(Contract, EveryArgumentFailureIsAnsweredBeforeTheBodyRuns) {
    for (const auto& row : command_table()) {
        for (const auto& p : row.args) {
            std::vector<Bad> cases = bad_values(p.type);
            if (!p.optional) {
                cases.push_back({Json(), "command " + std::string(row.name) + " missing required key " + p.key, true});
            }
            for (const auto& bad : cases) {
                if (p.optional && bad.value.is_null()) continue;  // null is "not given" there
                Json args = valid_args(row);
                if (bad.missing) {
                    args.erase(p.key);
                } else {
                    args[p.key] = bad.value;
                }
                Answer answer = call(std::string(row.name), args);
                EXPECT_FALSE(answer.ok) << row.name << " " << p.key << " " << bad.value.dump();
                EXPECT_EQ(answer.error_text(), prefix(row, p) + bad.reason) << row.name << " " << bad.value.dump();
            }
        }
    }
    EXPECT_EQ(total_runs(), 0);
}

TEST_F(Contract, TheFirstFailingArgumentInDeclaredOrderDecides) {
    const CommandRow* row = find_row("mark_post_seen");
    ASSERT_NE(row, nullptr);
    Answer answer = call("mark_post_seen", {{"commentCount", -1}, {"reactCount", "three"}});
    EXPECT_EQ(answer.error_text(),
              "invalid args `postId` for command `mark_post_seen`: command mark_post_seen missing required key postId");
    answer = call("mark_post_seen", {{"commentCount", -1}, {"reactCount", "three"}, {"postId", "p"}});
    EXPECT_EQ(answer.error_text(),
              "invalid args `reactCount` for command `mark_post_seen`: invalid type: string \"three\", expected u32");
    EXPECT_EQ(total_runs(), 0);
}

TEST_F(Contract, WholeNumbersAreExactToTheEdgeOfTheirRange) {
    Answer a = call("mark_post_seen", {{"postId", "p"}, {"reactCount", 4294967295u}, {"commentCount", 0}});
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value["reactCount"], 4294967295u);
    a = call("get_badge_counts", {{"lastFeedViewMs", std::numeric_limits<std::uint64_t>::max()}});
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value.dump(), R"({"lastFeedViewMs":18446744073709551615})");
    // As the reader sees them in text, too.
    a = call("get_badge_counts", Json::parse(R"({"lastFeedViewMs":18446744073709551615})"));
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value["lastFeedViewMs"], std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(call("get_feed_page", {{"limit", 20.5}}).error_text(),
              "invalid args `limit` for command `get_feed_page`: invalid type: floating point `20.5`, expected u64");
    EXPECT_EQ(call("get_feed_page", {{"limit", -1}}).error_text(),
              "invalid args `limit` for command `get_feed_page`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(call("mark_post_seen", {{"postId", "p"}, {"reactCount", 4294967296u}, {"commentCount", 0}}).error_text(),
              "invalid args `reactCount` for command `mark_post_seen`: invalid value: integer `4294967296`, expected u32");
}

TEST_F(Contract, OptionalArgumentsMissingOrNullAreNotGiven) {
    for (Json args : {Json::object(), Json{{"beforeMs", nullptr}}, Json{{"beforeMs", nullptr}, {"limit", nullptr}}}) {
        Answer a = call("get_feed_page", args);
        ASSERT_TRUE(a.ok) << a.error_text();
        EXPECT_EQ(a.value.dump(), R"({"beforeMs":null,"limit":null,"beforeId":null})") << args.dump();
    }
    Answer a = call("create_post", {{"content", "hi"}, {"visibility", nullptr}});
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_TRUE(a.value["visibility"].is_null());
    // A call without arguments at all (the page's invoke(name)).
    EXPECT_TRUE(call("get_feed_page", Json()).ok);
}

TEST_F(Contract, ABytesPayloadFailsTheFirstArgumentRead) {
    const Json bytes = Json::binary({1, 2, 3});
    for (const auto& row : command_table()) {
        Answer a = call(std::string(row.name), bytes);
        if (row.args.empty()) {
            EXPECT_TRUE(a.ok) << row.name << ": " << a.error_text();
            continue;
        }
        const auto& first = row.args.front();
        const std::string name(row.name);
        EXPECT_EQ(a.error_text(), "invalid args `" + first.key + "` for command `" + name + "`: command " + name +
                                      " expected a value for key " + first.key +
                                      " but the IPC call used a bytes payload");
    }
    int rows_without_args = 0;
    for (const auto& row : command_table()) rows_without_args += row.args.empty() ? 1 : 0;
    EXPECT_EQ(total_runs(), rows_without_args);
    EXPECT_EQ(call("create_post", bytes).error_text(),
              "invalid args `content` for command `create_post`: command create_post expected a value for key content "
              "but the IPC call used a bytes payload");
}

TEST_F(Contract, NamesThatAreAlmostANameAreNotFound) {
    for (const auto& row : command_table()) {
        std::string name(row.name);
        std::string capital = name;
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        for (const std::string& near : {capital, name + " ", name.substr(0, name.size() - 1), " " + name}) {
            ASSERT_EQ(find_row(near), nullptr) << near;
            Answer a = call(near, valid_args(row));
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.error_text(), "Command " + near + " not found");
        }
    }
    EXPECT_EQ(call("Get_Feed", Json::object()).error_text(), "Command Get_Feed not found");
    EXPECT_EQ(total_runs(), 0);
}

TEST(ContractOrder, SwitchIdentityWithoutItsIdFailsBeforeTheManagerIsLocked) {
    RunTime run_time{2};
    Dispatcher dispatcher{run_time.executor()};
    auto ids = std::make_shared<IdentityState>(nullptr);
    dispatcher.managed().set(std::make_shared<NodeHandle>(nullptr));
    dispatcher.managed().set(ids);
    std::atomic<int> ran{0};
    Binder binder;
    // Like the real body: it locks the manager before anything else.
    binder.bind_raw("switch_identity", RawTask([&ran](const Call&, Context& context) -> asio::awaitable<Json> {
                        auto locking = context.identities->lock();
                        auto locked = co_await std::move(locking);
                        ran.fetch_add(1);
                        co_return Json("switched");
                    }));
    binder.install(dispatcher);

    auto held = ids->mutex().try_lock();
    ASSERT_TRUE(held);
    // Refused at once, although the manager is locked.
    EXPECT_EQ(dispatcher.call("switch_identity", Json::object()).get().error_text(),
              "invalid args `nodeIdHex` for command `switch_identity`: command switch_identity missing required key "
              "nodeIdHex");
    // A valid call reaches the body, which waits for the lock.
    auto pending = dispatcher.call("switch_identity", {{"nodeIdHex", "ab"}});
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held->release();
    EXPECT_EQ(pending.get().value, "switched");
    EXPECT_EQ(ran.load(), 1);
}

TEST(ContractInjected, AMissingInjectedValueIsAnsweredWithItsName) {
    RunTime run_time{2};
    Dispatcher dispatcher{run_time.executor()};
    Binder binder;
    std::atomic<int> ran{0};
    for (const char* name : {"pick_folder", "list_identities", "get_stats"}) {
        binder.bind_raw(name, RawTask([&ran](const Call&, Context&) -> asio::awaitable<Json> {
                            ran.fetch_add(1);
                            co_return Json();
                        }));
    }
    binder.install(dispatcher);
    EXPECT_EQ(dispatcher.call("pick_folder", {{"title", "t"}}).get().error_text(),
              "command pick_folder cannot run here: `app` is not available");
    EXPECT_EQ(dispatcher.call("list_identities", Json::object()).get().error_text(),
              "command list_identities cannot run here: `state` is not available");
    // Arguments are checked first.
    EXPECT_EQ(dispatcher.call("pick_folder", Json::object()).get().error_text(),
              "invalid args `title` for command `pick_folder`: command pick_folder missing required key title");
    dispatcher.managed().set(std::make_shared<NodeHandle>(nullptr));
    EXPECT_TRUE(dispatcher.call("get_stats", Json::object()).get().ok);
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace nimbrel::desktop::commands
