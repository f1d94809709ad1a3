// libnotify lives entirely on the notifier's thread, with that thread's own
// main context, so its D-Bus proxy and signals never touch the window's loop.
#include "shell/notifier.hpp"

#include <libnotify/notify.h>

#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::shell {

namespace {
struct Job {
    std::atomic<int>* queued;  // lives as long as the thread that runs the job
    std::string summary, body;
};
}  // namespace

Notifier::State::State(std::string name)
    : app_name(std::move(name)), context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}

Notifier::State::~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

Notifier::Notifier(std::string app_name) : state_(std::make_shared<State>(std::move(app_name))) {
    thread_ = std::thread([state = state_] {
        g_main_context_push_thread_default(state->context);
        notify_init(state->app_name.c_str());
        g_main_loop_run(state->loop);
        notify_uninit();
        g_main_context_pop_thread_default(state->context);
    });
}

Notifier::~Notifier() {
    // Quitting through the loop's own context: a quit sent before the thread
    // entered the loop would otherwise be lost and the join would never end.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    // A send blocked on a silent service must not hold up the exit.
    if (state_->queued.load() > 0) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool Notifier::notify(const std::string& summary, const std::string& body) {
    if (state_->queued.fetch_add(1) >= kQueueMax) {
        state_->queued.fetch_sub(1);
        util::logger("desktop")->warn("notification dropped: too many waiting");
        return false;
    }
    auto* job = new Job{&state_->queued, summary, body};
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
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
