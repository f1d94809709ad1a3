// The main loop's stall probe on a GLib main context of the test's own: off
// until the first reset, a fresh reading at each reset, and a loop held for a
// known time read as a gap at least that long.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <functional>

#include "shell/test_hooks.hpp"

using nimbrel::desktop::shell::StallProbe;

namespace {

// Runs the context until `done` holds; false when it did not within 5 s.
bool iterate_until(GMainContext* context, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(context, TRUE);
    }
    return true;
}

TEST(StallProbe, ReadsTheLongestTimeTheLoopWasHeldSinceTheReset) {
    GMainContext* context = g_main_context_new();
    ASSERT_TRUE(g_main_context_acquire(context));
    {
        StallProbe probe(context);
        EXPECT_FALSE(probe.read().running);
        // Nothing ticks before the first reset.
        g_main_context_iteration(context, FALSE);
        EXPECT_EQ(probe.read().ticks, 0);

        probe.reset();
        auto fresh = probe.read();
        EXPECT_TRUE(fresh.running);
        EXPECT_EQ(fresh.ticks, 0);
        EXPECT_EQ(fresh.longest_gap_us, 0);

        ASSERT_TRUE(iterate_until(context, [&] { return probe.read().ticks >= 1; }));
        const auto ticks_before = probe.read().ticks;
        g_usleep(120 * 1000);  // the loop held
        ASSERT_TRUE(iterate_until(context, [&] { return probe.read().ticks > ticks_before; }));
        const auto held = probe.read();
        EXPECT_GE(held.longest_gap_us, 120 * 1000);
        EXPECT_GE(held.since_reset_us, held.longest_gap_us);

        // A callback of another source that holds the loop counts the same.
        GSource* busy = g_idle_source_new();
        g_source_set_callback(
            busy, +[](gpointer) -> gboolean {
                g_usleep(90 * 1000);
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
        g_source_attach(busy, context);
        g_source_unref(busy);
        probe.reset();
        EXPECT_EQ(probe.read().longest_gap_us, 0);
        ASSERT_TRUE(iterate_until(context, [&] { return probe.read().ticks >= 20; }));
        EXPECT_GE(probe.read().longest_gap_us, 90 * 1000);
    }
    // The probe's timer went with it: the context runs on without it.
    g_main_context_iteration(context, FALSE);
    g_main_context_release(context);
    g_main_context_unref(context);
}

}  // namespace
