// The read-only probes of test mode that need no window: the list of command
// rows left without a body, as the application installed them, and the
// start-up mark's clocks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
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

// A process of its own, so that its start is known: the child measures its
// age after a sleep of 300 ms and hands it over through a pipe.
TEST(StartMark, ProcessAgeCountsFromTheKernelsStartOfTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::this_thread::sleep_for(300ms);
        const auto age = ms_since_process_start();
        const double value = age ? *age : -1.0;
        const ssize_t written = ::write(fds[1], &value, sizeof value);
        ::_exit(written == sizeof value ? 0 : 1);
    }
    ::close(fds[1]);
    double age = 0;
    const ssize_t got = ::read(fds[0], &age, sizeof age);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof age));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // At least the sleep; at most a tick of rounding plus a generous delay
    // of a loaded machine. A misread field gives the system's uptime, a
    // size or a negative figure instead.
    EXPECT_GE(age, 300.0);
    EXPECT_LT(age, 5000.0);
}

TEST(StartMark, AnswersBothClocksAndChangesNothing) {
    RunTime run_time{1};
    Dispatcher dispatcher{run_time.executor()};
    const auto main_entered = std::chrono::steady_clock::now();
    add_start_mark(dispatcher, main_entered);
    std::this_thread::sleep_for(50ms);
    const Answer first = call(dispatcher, "test_start_mark", Json::object());
    ASSERT_TRUE(first.ok) << first.error_text();
    ASSERT_TRUE(first.value["sinceStartMs"].is_number());
    const double since_main = first.value["sinceMainMs"].get<double>();
    EXPECT_GE(since_main, 50.0);
    EXPECT_LT(since_main, 5050.0);
    // The process began before the time handed in as the entry into main.
    EXPECT_GE(first.value["sinceStartMs"].get<double>(), since_main - 1.0);
    std::this_thread::sleep_for(20ms);
    const Answer second = call(dispatcher, "test_start_mark", Json::object());
    EXPECT_GE(second.value["sinceMainMs"].get<double>(), since_main + 20.0);
    run_time.stop();
}

}  // namespace
