// The resume-from-sleep event: logind's PrepareForSleep(false) on the system
// bus, and, where that signal never comes, a jump of the boot clock against
// the monotonic clock. The callback runs on the main thread, once per resume.
#pragma once

#include <cstdint>
#include <functional>

#include <gio/gio.h>

#include "shell/sleep_detector.hpp"

namespace nimbrel::desktop::shell {

class ResumeWatch {
public:
    explicit ResumeWatch(std::function<void()> on_resume);
    ~ResumeWatch();
    ResumeWatch(const ResumeWatch&) = delete;
    ResumeWatch& operator=(const ResumeWatch&) = delete;

    // Connects to the system bus (asynchronously) and starts the clock check.
    void start();

private:
    static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer self);
    static gboolean on_tick(gpointer self);
    void report(bool from_logind);

    std::function<void()> on_resume_;
    GCancellable* cancellable_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    guint tick_ = 0;
    SleepDetector detector_;
    bool logind_seen_since_tick_ = false;
    std::int64_t last_clock_report_us_ = 0;
};

}  // namespace nimbrel::desktop::shell
