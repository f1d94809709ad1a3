// The read-only probes of test mode that need no window: the list of command
// rows left without a body, as the application installed them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/table.hpp"
#include "dispatcher.hpp"
#include "run_time.hpp"
#include "test_commands.hpp"

using namespace nimbrel::desktop;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

Answer call(Dispatcher& dispatcher, const std::string& name, const Json& args) {
    auto future = dispatcher.call(name, args);
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer within 10 s");
    return future.get();
}

TEST(UnboundProbe, AnswersTheTableSizeAndTheRowsInstalledWithoutABody) {
    RunTime run_time{1};
    Dispatcher dispatcher{run_time.executor()};
    commands::Binder binder;
    binder.bind_raw("get_all_posts", commands::RawTask([](const Call&, commands::Context&) -> asio::awaitable<Json> {
                        co_return Json::array();
                    }));
    const auto unbound = binder.install(dispatcher);
    add_unbound_probe(dispatcher, unbound);

    const Answer answer = call(dispatcher, "test_unbound_commands", Json::object());
    ASSERT_TRUE(answer.ok) << answer.error_text();
    Json expected_names = Json::array();
    for (const auto& row : commands::command_table()) {
        if (row.name != "get_all_posts") expected_names.push_back(std::string(row.name));
    }
    EXPECT_EQ(answer.value, (Json{{"rows", 99}, {"unbound", expected_names}}));
    // Every name listed is one the page would be told is not found.
    for (const auto& name : answer.value["unbound"]) EXPECT_FALSE(dispatcher.has(name.get<std::string>())) << name;
    EXPECT_TRUE(dispatcher.has("get_all_posts"));

    // It only reads: asked again, the same.
    EXPECT_EQ(call(dispatcher, "test_unbound_commands", Json::object()).value, answer.value);
    run_time.stop();
}

}  // namespace
