// Both sources of the resume event. Around one real resume both fire: a clock
// jump is not reported when logind spoke since the previous look, and a logind
// resume is not reported right after the clock check reported one.
#include "shell/resume_watch.hpp"

#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::shell {

namespace {
constexpr guint kTickSeconds = 5;
constexpr std::int64_t kMergeWindowUs = 30'000'000;
}  // namespace

ResumeWatch::ResumeWatch(std::function<void()> on_resume)
    : on_resume_(std::move(on_resume)), cancellable_(g_cancellable_new()) {}

ResumeWatch::~ResumeWatch() {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (tick_) g_source_remove(tick_);
    if (bus_) {
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

void ResumeWatch::start() {
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &ResumeWatch::on_bus, this);
    detector_.observe(SleepDetector::boot_now(), SleepDetector::monotonic_now());
    tick_ = g_timeout_add_seconds(kTickSeconds, &ResumeWatch::on_tick, this);
}

void ResumeWatch::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            util::logger("desktop")->info("no system bus, resume noticed by the clock only: {}", error->message);
        }
        g_error_free(error);
        return;
    }
    auto* self = static_cast<ResumeWatch*>(data);
    self->bus_ = bus;
    // Only the login manager's own name may report a resume.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ResumeWatch::on_signal, self, nullptr);
}

void ResumeWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean going_to_sleep = FALSE;
    g_variant_get(params, "(b)", &going_to_sleep);
    auto* self = static_cast<ResumeWatch*>(data);
    self->logind_seen_since_tick_ = true;
    if (!going_to_sleep) self->report(true);
}

gboolean ResumeWatch::on_tick(gpointer data) {
    auto* self = static_cast<ResumeWatch*>(data);
    bool jumped = self->detector_.observe(SleepDetector::boot_now(), SleepDetector::monotonic_now());
    if (jumped && !self->logind_seen_since_tick_) self->report(false);
    self->logind_seen_since_tick_ = false;
    return G_SOURCE_CONTINUE;
}

void ResumeWatch::report(bool from_logind) {
    std::int64_t now = g_get_monotonic_time();
    if (from_logind) {
        if (last_clock_report_us_ && now - last_clock_report_us_ < kMergeWindowUs) return;
    } else {
        last_clock_report_us_ = now;
    }
    util::logger("desktop")->info("resumed from sleep");
    if (on_resume_) on_resume_();
}

}  // namespace nimbrel::desktop::shell
