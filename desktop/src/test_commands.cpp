// Test-mode commands and probes; registered only when the application runs in
// test mode.
#include "test_commands.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/table.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop {

namespace asio = boost::asio;

// These commands pass a coroutine and leave the last handler empty, while the probes below do the
// reverse and answer through a Reply. The lambdas capture nothing and hold the call only by
// reference, so the call must outlive the coroutine, including its waits.
void add_test_commands(Dispatcher& dispatcher) {
    dispatcher.add({"test_echo", {{"value", ArgType::any, true}},
                    [](const Call& call) -> asio::awaitable<Json> { co_return call.args.any("value"); }, {}});

    dispatcher.add({"test_fail", {{"message", ArgType::text}},
                    [](const Call& call) -> asio::awaitable<Json> {
                        throw Error(call.args.text("message"));
                        // Never reached, but it makes the lambda a coroutine. Without it the error
                        // would leave the handler's call directly instead of coming out when the
                        // awaitable is awaited.
                        co_return Json();
                    },
                    {}});

    // Answers after `ms` milliseconds, so that answers can overtake each other.
    dispatcher.add({"test_sleep", {{"ms", ArgType::u32}, {"value", ArgType::any, true}},
                    [](const Call& call) -> asio::awaitable<Json> {
                        Json value = call.args.any("value");
                        // The timer runs on the coroutine's own executor, so waiting suspends this
                        // command without blocking the thread. With calls of 50 ms and 10 ms
                        // started together, the second can answer first.
                        asio::steady_timer timer(co_await asio::this_coro::executor);
                        timer.expires_after(std::chrono::milliseconds(call.args.u32("ms")));
                        co_await timer.async_wait(asio::use_awaitable);
                        co_return value;
                    },
                    {}});

    // Reports the arguments it was given, one of each type.
    dispatcher.add({"test_types",
                    {{"text", ArgType::text},
                     {"count", ArgType::u64, true},
                     {"small", ArgType::u32, true},
                     {"flag", ArgType::boolean, true},
                     {"list", ArgType::text_list, true},
                     {"pairs", ArgType::text_pairs, true}},
                    [](const Call& call) -> asio::awaitable<Json> {
                        const auto& a = call.args;
                        Json out = Json::object();
                        out["text"] = a.text("text");
                        // The test is on whether the argument was given, not on its value: a count
                        // of 0 is answered as 0 and a missing one as null. The same holds for
                        // `flag`, where false differs from absent.
                        out["count"] = a.opt_u64("count") ? Json(*a.opt_u64("count")) : Json();
                        out["small"] = a.opt_u32("small") ? Json(*a.opt_u32("small")) : Json();
                        out["flag"] = a.opt_boolean("flag") ? Json(*a.opt_boolean("flag")) : Json();
                        out["list"] = a.opt_text_list("list") ? Json(*a.opt_text_list("list")) : Json();
                        // Stays null unless the argument was given, so an empty list of pairs
                        // comes back as [] and can be told from a missing one.
                        Json pairs;
                        if (auto p = a.opt_text_pairs("pairs")) {
                            pairs = Json::array();
                            for (auto& [x, y] : *p) pairs.push_back(Json::array({x, y}));
                        }
                        out["pairs"] = pairs;
                        co_return out;
                    },
                    {}});

    dispatcher.add({"test_length", {{"data", ArgType::text}},
                    [](const Call& call) -> asio::awaitable<Json> {
                        // Only the size goes back, so a test can send a large argument without
                        // paying for an equally large answer.
                        co_return Json(call.args.text_ref("data").size());
                    },
                    {}});
}

// The answer is built once, at registration, and the handler owns a copy. The names are copied
// into strings, so neither the vector nor the text behind its views is needed afterwards.
void add_unbound_probe(Dispatcher& dispatcher, const std::vector<std::string_view>& unbound) {
    Json answer = Json::object();
    answer["rows"] = commands::command_table().size();
    answer["unbound"] = Json::array();
    for (auto name : unbound) answer["unbound"].push_back(std::string(name));
    dispatcher.add({"test_unbound_commands", {}, {}, [answer](const Call&, Reply& reply) { reply.result(answer); }});
}

std::optional<double> ms_since_process_start() {
    std::ifstream in("/proc/self/stat");
    // The extra parentheses keep this from being parsed as a function declaration. If the file
    // cannot be opened the text is empty, no ')' is found and the result is nullopt.
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold both blanks
    // and parentheses: the fields after it start after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 3 (the state) comes first; the start time is field 22.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    // The loop has consumed fields 3 to 21, so the next read yields field 22. If the text ends
    // early the stream has already failed, this read fails too and the function returns nullopt.
    std::uint64_t start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    // The tick rate is checked because sysconf answers -1 on failure and the value is a divisor
    // below. CLOCK_BOOTTIME includes time spent suspended, as the kernel's start time does; a
    // clock that stops in suspend would give too small a difference.
    if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    // With 100 ticks per second, a start at tick 12345 is 123450 ms after boot; if the clock now
    // reads 123.7 s, the result is 250 ms. The arithmetic is in double, so no fraction of a second
    // is cut off by integer division.
    return now_ms - static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(ticks_per_second);
}

void add_start_mark(Dispatcher& dispatcher, std::chrono::steady_clock::time_point main_entered) {
    dispatcher.add({"test_start_mark", {}, {}, [main_entered](const Call&, Reply& reply) {
                        // Both times are taken before anything is logged or answered, so that work
                        // is not counted in them.
                        const auto since_start = ms_since_process_start();
                        const double since_main =
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - main_entered)
                                .count();
                        // The log line shows -1.0 when the process start could not be read,
                        // whereas the answer below carries null for it.
                        util::logger("desktop")->info("start mark: {:.1f} ms since the process started, {:.1f} ms "
                                                      "since main",
                                                      since_start.value_or(-1.0), since_main);
                        Json answer = Json::object();
                        answer["sinceStartMs"] = since_start ? Json(*since_start) : Json();
                        answer["sinceMainMs"] = since_main;
                        reply.result(answer);
                    }});
}

}  // namespace nimbrel::desktop
