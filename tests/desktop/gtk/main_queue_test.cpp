// The main-thread queue on a real GLib main context: functions queued from
// other threads run inside the main loop, on its thread, in order; once the
// loop has ended they do not run at all on the thread that queued them.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/main_thread.hpp"

using nimbrel::desktop::shell::run_on_main;

namespace {

TEST(MainQueue, RunsQueuedFunctionsOnTheLoopThreadInOrder) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Owned from before the worker starts, as the window's loop is.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    const auto main_id = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<int> off_main{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            run_on_main([&, i] {
                if (std::this_thread::get_id() != main_id) off_main.fetch_add(1);
                order.push_back(i);
            });
        }
        run_on_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_context_release(nullptr);
    g_main_loop_unref(loop);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(off_main.load(), 0);
    // On the loop's own thread a function runs at once.
    GMainLoop* again = g_main_loop_new(nullptr, FALSE);
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    bool ran_inline = false;
    std::thread second([&] {
        run_on_main([&] {
            bool ran = false;
            run_on_main([&] { ran = true; });
            ran_inline = ran;
            g_main_loop_quit(again);
        });
    });
    g_main_loop_run(again);
    second.join();
    g_main_context_release(nullptr);
    g_main_loop_unref(again);
    EXPECT_TRUE(ran_inline);
}

TEST(MainQueue, NothingRunsOnAWorkerAfterTheLoopEnded) {
    // No loop runs now (as after the window closed): a command finishing on
    // a worker must not run its answer there.
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread worker([&] {
        run_on_main([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran.load()) << "ran on the worker that queued it";
    // A main loop that runs again picks it up, on its own thread.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
