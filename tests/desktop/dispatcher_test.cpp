// Contract of the command dispatcher without a window: argument checks and
// their texts, unknown names, run modes, out-of-order completion, and exactly
// one answer per call whatever the body does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatcher.hpp"
#include "run_time.hpp"
#include "test_commands.hpp"

using namespace nimbrel::desktop;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : dispatcher(run_time.executor()) { add_test_commands(dispatcher); }
    // The workers may still be in a command that uses the dispatcher (a call
    // left sleeping, a responder): they end before the dispatcher goes, as
    // in the application.
    ~DispatcherTest() override { run_time.stop(); }

    Answer call(const std::string& name, const std::string& args_json) {
        auto future = dispatcher.call(name, Json::parse(args_json));
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no answer within 10 s");
        return future.get();
    }

    RunTime run_time{4};
    Dispatcher dispatcher;
};

struct ArgCase {
    const char* args;
    const char* error;  // nullptr: the call succeeds
};

TEST_F(DispatcherTest, ChecksEveryArgumentBeforeTheBodyRuns) {
    const ArgCase cases[] = {
        {R"({})", "invalid args `text` for command `test_types`: command test_types missing required key text"},
        {R"([1,2])", "invalid args `text` for command `test_types`: command test_types missing required key text"},
        {R"({"text":5})", "invalid args `text` for command `test_types`: invalid type: integer `5`, expected a string"},
        {R"({"text":null})", "invalid args `text` for command `test_types`: invalid type: null, expected a string"},
        {R"({"text":"a","count":20.5})",
         "invalid args `count` for command `test_types`: invalid type: floating point `20.5`, expected u64"},
        {R"({"text":"a","count":-1})",
         "invalid args `count` for command `test_types`: invalid value: integer `-1`, expected u64"},
        {R"({"text":"a","count":"7"})",
         "invalid args `count` for command `test_types`: invalid type: string \"7\", expected u64"},
        {R"({"text":"a","small":4294967296})",
         "invalid args `small` for command `test_types`: invalid value: integer `4294967296`, expected u32"},
        {R"({"text":"a","flag":"true"})",
         "invalid args `flag` for command `test_types`: invalid type: string \"true\", expected a boolean"},
        {R"({"text":"a","list":["x",1]})",
         "invalid args `list` for command `test_types`: invalid type: integer `1`, expected a string"},
        {R"({"text":"a","list":"x"})",
         "invalid args `list` for command `test_types`: invalid type: string \"x\", expected a sequence of strings"},
        {R"({"text":"a","pairs":[["a","b"],["c"]]})",
         "invalid args `pairs` for command `test_types`: invalid type: sequence of 1 elements, expected a pair of "
         "strings"},
        {R"({"text":"a","pairs":[["a",true]]})",
         "invalid args `pairs` for command `test_types`: invalid type: boolean `true`, expected a string"},
        // Declared order decides which failure is reported.
        {R"({"count":-1})", "invalid args `text` for command `test_types`: command test_types missing required key text"},
        {R"({"text":"a"})", nullptr},
        {R"({"text":"","count":null,"small":null,"flag":null,"list":null,"pairs":null})", nullptr},
        {R"({"text":"a","count":18446744073709551615,"small":4294967295,"unknown":{"x":1}})", nullptr},
    };
    for (const auto& c : cases) {
        auto answer = call("test_types", c.args);
        if (c.error) {
            EXPECT_FALSE(answer.ok) << c.args;
            EXPECT_EQ(answer.error_text(), c.error) << c.args;
        } else {
            EXPECT_TRUE(answer.ok) << c.args << ": " << answer.error_text();
        }
    }
}

TEST_F(DispatcherTest, PassesCheckedValuesToTheBody) {
    auto answer = call("test_types",
                       R"({"text":" spaced ","count":18446744073709551615,"small":7,"flag":false,)"
                       R"("list":["a","b"],"pairs":[["data","image/png"]],"extra":1})");
    ASSERT_TRUE(answer.ok) << answer.error_text();
    EXPECT_EQ(answer.value.dump(),
              R"({"text":" spaced ","count":18446744073709551615,"small":7,"flag":false,"list":["a","b"],)"
              R"("pairs":[["data","image/png"]]})");
    auto absent = call("test_types", R"({"text":"x","count":null})");
    ASSERT_TRUE(absent.ok);
    EXPECT_TRUE(absent.value["count"].is_null());
    // A text read in place, without a copy.
    auto length = call("test_length", R"({"data":"h\u00e9llo\u0000"})");
    ASSERT_TRUE(length.ok) << length.error_text();
    EXPECT_EQ(length.value, 7);
}

TEST_F(DispatcherTest, UnknownNamesAreRejectedWithTheNameAsSent) {
    for (const char* name : {"Test_echo", "test_echo ", "test_ech", "", "test_echo\n", "test"}) {
        std::promise<Answer> answered;
        int answers = 0;
        bool handled = dispatcher.dispatch(name, Json::object(), [&](Answer a) {
            ++answers;
            answered.set_value(std::move(a));
        });
        EXPECT_FALSE(handled) << name;
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answered.get_future().get().error_text(), std::string("Command ") + name + " not found");
    }
}

TEST_F(DispatcherTest, AnswersArriveInTheOrderCommandsFinish) {
    // The state is owned by the responders: the worker that gives the last
    // answer stays in its responder after waking the test and touches the
    // state again once the test (and its stack) is gone. A loaded machine
    // does this now and then; here it happens every time.
    struct Seen {
        std::mutex m;
        std::vector<std::string> order;
        std::promise<void> both;
    };
    auto seen = std::make_shared<Seen>();
    auto record = [seen](Answer a) {
        bool last;
        {
            std::lock_guard lock(seen->m);
            seen->order.push_back(a.value.get<std::string>());
            last = seen->order.size() == 2;
        }
        if (!last) return;
        seen->both.set_value();
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(seen->m);
        seen->order.push_back("left");
    };
    dispatcher.dispatch("test_sleep", Json::parse(R"({"ms":1000,"value":"slow"})"), record);
    dispatcher.dispatch("test_sleep", Json::parse(R"({"ms":0,"value":"fast"})"), record);
    ASSERT_EQ(seen->both.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(seen->m);
    ASSERT_GE(seen->order.size(), 2u);
    EXPECT_EQ(seen->order[0], "fast");
    EXPECT_EQ(seen->order[1], "slow");
}

TEST_F(DispatcherTest, ErrorTextOfAFailingBodyIsTheAnswer) {
    auto answer = call("test_fail", R"({"message":"post_id must be 32 bytes"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_text(), "post_id must be 32 bytes");
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
    std::atomic<int> body_runs{0};
    dispatcher.add({"throws_std", {}, [](const Call&) -> asio::awaitable<Json> {
                        throw std::out_of_range("index out of range");
                        co_return Json();
                    }, {}});
    dispatcher.add({"throws_other", {}, [](const Call&) -> asio::awaitable<Json> {
                        throw 42;
                        co_return Json();
                    }, {}});
    dispatcher.add({"main_throws", {{"n", ArgType::u32}}, {}, [&](const Call&, Reply&) {
                        ++body_runs;
                        throw nimbrel::Error("dialog failed");
                    }});
    dispatcher.add({"main_answers_then_throws", {}, {}, [](const Call&, Reply& reply) {
                        reply.result("first");
                        throw nimbrel::Error("too late");
                    }});
    dispatcher.add({"main_drops_reply", {}, {}, [](const Call&, Reply&) {}});
    dispatcher.add({"main_answers_later", {}, {}, [](const Call&, Reply& reply) {
                        std::thread([r = std::move(reply)]() mutable {
                            std::this_thread::sleep_for(50ms);
                            r.result("later");
                        }).detach();
                    }});

    const std::pair<const char*, std::string> expected[] = {
        {"throws_std", "index out of range"},
        {"throws_other", "command failed"},
        {"main_throws", "dialog failed"},
        {"main_answers_then_throws", "first"},
        {"main_drops_reply", "command ended without an answer"},
        {"main_answers_later", "later"},
    };
    for (const auto& [name, text] : expected) {
        std::atomic<int> answers{0};
        std::promise<Answer> first;
        dispatcher.dispatch(name, Json::parse(R"({"n":1})"), [&](Answer a) {
            if (answers.fetch_add(1) == 0) first.set_value(std::move(a));
        });
        auto future = first.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << name;
        auto answer = future.get();
        EXPECT_EQ(answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump(), text) << name;
        std::this_thread::sleep_for(100ms);  // room for a wrong second answer
        EXPECT_EQ(answers.load(), 1) << name;
    }
    // A failed check keeps the body from running at all.
    auto refused = call("main_throws", R"({"n":"1"})");
    EXPECT_EQ(refused.error_text(),
              "invalid args `n` for command `main_throws`: invalid type: string \"1\", expected u32");
    EXPECT_EQ(body_runs.load(), 1);
}

TEST_F(DispatcherTest, TaskCommandsRunOffTheCallerAndMainCommandsOnIt) {
    std::thread::id task_thread, main_thread;
    dispatcher.add({"where_task", {}, [&](const Call&) -> asio::awaitable<Json> {
                        task_thread = std::this_thread::get_id();
                        co_return Json();
                    }, {}});
    dispatcher.add({"where_main", {}, {}, [&](const Call&, Reply& reply) {
                        main_thread = std::this_thread::get_id();
                        reply.result(nullptr);
                    }});
    call("where_task", "{}");
    call("where_main", "{}");
    EXPECT_NE(task_thread, std::this_thread::get_id());
    EXPECT_EQ(main_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, ManyConcurrentCallsEachGetTheirOwnAnswer) {
    constexpr int kCalls = 2000;
    std::vector<std::atomic<int>> answers(kCalls);
    std::atomic<int> done{0}, wrong{0};
    std::promise<void> all;
    for (int i = 0; i < kCalls; ++i) {
        Json args = {{"ms", i % 3}, {"value", i}};
        dispatcher.dispatch(i % 2 ? "test_sleep" : "test_echo", i % 2 ? args : Json{{"value", i}}, [&, i](Answer a) {
            if (!a.ok || a.value.get<int>() != i) ++wrong;
            answers[i].fetch_add(1);
            if (done.fetch_add(1) + 1 == kCalls) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wrong.load(), 0);
    for (auto& count : answers) EXPECT_EQ(count.load(), 1);
}

// Calls given in one burst wait for the run time together; they must still
// run side by side: each of these bodies holds its worker until all of them
// have started, which only works when none waits for another to finish.
// Calls spaced out, so that no worker is still looking for more, start too.
TEST_F(DispatcherTest, CallsGivenTogetherRunSideBySide) {
    constexpr int kTogether = 4;  // as many as the run time has workers
    auto started = std::make_shared<std::atomic<int>>(0);
    dispatcher.add({"meet_others", {}, [started](const Call&) -> asio::awaitable<Json> {
                        started->fetch_add(1);
                        auto give_up = std::chrono::steady_clock::now() + 10s;
                        while (started->load() < kTogether && std::chrono::steady_clock::now() < give_up) {
                            std::this_thread::sleep_for(1ms);
                        }
                        co_return Json(started->load() >= kTogether);
                    }, {}});
    for (int round = 0; round < 3; ++round) {
        started->store(0);
        std::vector<std::future<Answer>> answers;
        for (int i = 0; i < kTogether; ++i) answers.push_back(dispatcher.call("meet_others", Json::object()));
        for (auto& answer : answers) {
            ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
            Answer got = answer.get();
            ASSERT_TRUE(got.ok) << got.error_text();
            EXPECT_EQ(got.value, Json(true)) << "round " << round;
        }
    }
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(call("test_echo", R"({"value":"spaced"})").value, Json("spaced"));
    }
}

// A worker that takes calls as they come gives the run time back now and
// then: with one worker and a caller that sends its next call shortly after
// the last one was answered, a timer that fired in the meantime still gets
// its turn.
TEST(DispatcherHandoff, ASteadyStreamOfCallsHoldsUpNoOtherWork) {
    RunTime run_time{1};
    Dispatcher dispatcher(run_time.executor());
    add_test_commands(dispatcher);
    auto sleeper = dispatcher.call("test_sleep", Json{{"ms", 5}, {"value", "woke"}});
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto wrong = std::make_shared<std::atomic<int>>(0);
    int streamed = 0;
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (sleeper.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
        dispatcher.dispatch("test_echo", Json{{"value", streamed}}, [answered, wrong, streamed](Answer a) {
            if (!a.ok || a.value != Json(streamed)) wrong->fetch_add(1);
            answered->fetch_add(1);
        });
        ++streamed;
        while (answered->load() < streamed && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        for (auto next = std::chrono::steady_clock::now() + 200us; std::chrono::steady_clock::now() < next;) {
            std::this_thread::yield();
        }
    }
    ASSERT_EQ(sleeper.wait_for(0s), std::future_status::ready) << "the timer never ran; " << streamed << " calls";
    EXPECT_EQ(sleeper.get().value, Json("woke"));
    EXPECT_EQ(answered->load(), streamed);
    EXPECT_EQ(wrong->load(), 0);
    run_time.stop();
}

// A call whose body never waits, or throws at once, ends in the turn that
// started it: nothing of it is left queued on the run time, so no second
// worker is woken to end it.
TEST(DispatcherHandoff, ABodyThatNeverWaitsEndsInTheTurnThatStartedIt) {
    const std::pair<const char*, Json> calls[] = {{"test_echo", Json{{"value", 7}}},
                                                  {"test_fail", Json{{"message", "no"}}}};
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        asio::io_context io;
        Dispatcher dispatcher(io.get_executor());
        add_test_commands(dispatcher);
        std::vector<Answer> answers;
        dispatcher.dispatch(name, args, [&answers](Answer a) { answers.push_back(std::move(a)); });
        EXPECT_EQ(io.run_one(), 1u);  // the runner that starts the call
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ok, std::string(name) == "test_echo");
        EXPECT_EQ(io.poll(), 0u) << "work left on the run time after the call was answered";
        EXPECT_TRUE(io.stopped());
    }
}

TEST_F(DispatcherTest, RefusesMalformedTables) {
    auto body = [](const Call&) -> asio::awaitable<Json> { co_return Json(); };
    EXPECT_THROW(dispatcher.add({"test_echo", {}, body, {}}), nimbrel::Error);  // twice
    EXPECT_THROW(dispatcher.add({"short", {}, body, {}}), nimbrel::Error);
    EXPECT_THROW(dispatcher.add({"Upper_case_name", {}, body, {}}), nimbrel::Error);
    EXPECT_THROW(dispatcher.add({"no_body_at_all", {}, {}, {}}), nimbrel::Error);
}

TEST_F(DispatcherTest, ManagedValuesAreFoundByType) {
    struct NodeHandle {
        int id;
    };
    EXPECT_EQ(dispatcher.managed().get<NodeHandle>(), nullptr);
    dispatcher.managed().set(std::make_shared<NodeHandle>(NodeHandle{7}));
    ASSERT_NE(dispatcher.managed().get<NodeHandle>(), nullptr);
    EXPECT_EQ(dispatcher.managed().get<NodeHandle>()->id, 7);
}

// Shutdown of the run time: stop() returns only once no worker is still in a
// command body or a responder, and every call it drops is answered once.
TEST(RunTimeShutdown, WaitsForBusyWorkersAndAnswersEveryDroppedCall) {
    struct Log {
        std::mutex m;
        std::map<std::string, std::vector<std::string>> answers;
        std::atomic<bool> body_done{false}, responder_done{false};
        std::promise<void> body_started, first_answer;
    };
    auto log = std::make_shared<Log>();
    auto responder = [log](std::string key, bool linger = false) {
        return [log, key, linger](Answer a) {
            {
                std::lock_guard lock(log->m);
                log->answers[key].push_back((a.ok ? "value " : "error ") + a.error_text());
            }
            if (!linger) return;
            log->first_answer.set_value();
            std::this_thread::sleep_for(400ms);
            log->responder_done = true;
        };
    };
    auto run_time = std::make_unique<RunTime>(2);
    Dispatcher dispatcher(run_time->executor());
    add_test_commands(dispatcher);
    dispatcher.add({"blocks_worker", {}, [log](const Call&) -> asio::awaitable<Json> {
                        log->body_started.set_value();
                        std::this_thread::sleep_for(400ms);
                        log->body_done = true;
                        co_return Json("held");
                    }, {}});

    // Both workers busy: one still in a responder, one in a body.
    dispatcher.dispatch("test_echo", Json{{"value", "echoed"}}, responder("lingers", true));
    EXPECT_EQ(log->first_answer.get_future().wait_for(10s), std::future_status::ready);
    dispatcher.dispatch("blocks_worker", Json::object(), responder("blocks"));
    EXPECT_EQ(log->body_started.get_future().wait_for(10s), std::future_status::ready);
    dispatcher.dispatch("test_sleep", Json{{"ms", 60000}, {"value", "never"}}, responder("timer"));
    for (int i = 0; i < 3; ++i) dispatcher.dispatch("test_echo", Json{{"value", "queued"}}, responder("queued"));

    run_time->stop();
    EXPECT_TRUE(log->body_done.load());
    EXPECT_TRUE(log->responder_done.load());
    run_time.reset();

    const std::string ended = "error command ended without an answer";
    std::lock_guard lock(log->m);
    EXPECT_EQ(log->answers["lingers"], (std::vector<std::string>{"value echoed"}));
    EXPECT_EQ(log->answers["timer"], (std::vector<std::string>{ended}));
    // Work that was done or queued when the run time stopped may or may not
    // have been answered with its value, but it is answered exactly once.
    ASSERT_EQ(log->answers["blocks"].size(), 1u);
    EXPECT_THAT(log->answers["blocks"][0], ::testing::AnyOf("value held", ended));
    ASSERT_EQ(log->answers["queued"].size(), 3u);
    for (const auto& text : log->answers["queued"]) EXPECT_THAT(text, ::testing::AnyOf("value queued", ended));
}

}  // namespace
