// libnotify lives entirely on the notifier's thread, with that thread's own
// main context, so its D-Bus proxy and signals never touch the window's loop.
#include "shell/notifier.hpp"

#include <libnotify/notify.h>

#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::shell {

namespace {
struct Job {
    Notifier* owner;
    std::atomic<int>* queued;
    std::string summary, body;
};
}  // namespace

Notifier::Notifier(std::string app_name)
    : app_name_(std::move(app_name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        notify_init(app_name_.c_str());
        g_main_loop_run(loop_);
        notify_uninit();
        g_main_context_pop_thread_default(context_);
    });
}

Notifier::~Notifier() {
    g_main_loop_quit(loop_);
    // A send blocked on a silent service must not hold up the exit.
    if (queued_.load() > 0) {
        thread_.detach();
        return;
    }
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool Notifier::notify(const std::string& summary, const std::string& body) {
    if (queued_.fetch_add(1) >= kQueueMax) {
        queued_.fetch_sub(1);
        util::logger("desktop")->warn("notification dropped: too many waiting");
        return false;
    }
    auto* job = new Job{this, &queued_, summary, body};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            NotifyNotification* n = notify_notification_new(job->summary.c_str(), job->body.c_str(), nullptr);
            GError* error = nullptr;
            if (!notify_notification_show(n, &error)) {
                util::logger("desktop")->warn("notification not shown: {}", error ? error->message : "unknown");
                if (error) g_error_free(error);
            }
            g_object_unref(n);
            job->queued->fetch_sub(1);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

}  // namespace nimbrel::desktop::shell
