// libnotify lives entirely on the notifier's thread, with that thread's own
// main context, so its D-Bus proxy and signals never touch the window's loop.
// The notifications shown under the page's ids are kept there too, so that a
// second send of an id updates the same notification object: libnotify then
// passes its server id as the one to replace.
#include "shell/notifier.hpp"

#include <cstring>
#include <deque>
#include <unordered_map>

#include <libnotify/notify.h>

#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::shell {

std::string notification_body(const std::string& body, bool service_reads_markup) {
    if (!service_reads_markup) return body;
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

struct Notifier::Shown {
    std::unordered_map<std::uint32_t, NotifyNotification*> by_id;
    std::deque<std::uint32_t> order;  // oldest first

    ~Shown() {
        for (auto& [id, n] : by_id) g_object_unref(n);
    }

    NotifyNotification* find(std::uint32_t id) {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    }

    void keep(std::uint32_t id, NotifyNotification* n) {
        if (by_id.size() >= kIdsKept) {
            std::uint32_t oldest = order.front();
            order.pop_front();
            g_object_unref(by_id[oldest]);
            by_id.erase(oldest);
        }
        by_id[id] = n;
        order.push_back(id);
    }

    void forget(std::uint32_t id) {
        auto it = by_id.find(id);
        if (it == by_id.end()) return;
        g_object_unref(it->second);
        by_id.erase(it);
        for (auto o = order.begin(); o != order.end(); ++o) {
            if (*o == id) {
                order.erase(o);
                break;
            }
        }
    }
};

namespace {

struct Job {
    std::atomic<int>* queued;  // lives as long as the thread that runs the job
    Notifier::Shown* shown;    // likewise
    std::optional<std::uint32_t> id;
    bool closing = false;
    std::string summary, body;
};

// Asked at each send: the service may change while the application runs.
bool service_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next) {
        if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

void log_failure(const char* what, GError* error) {
    util::logger("desktop")->warn("{}: {}", what, error ? error->message : "unknown");
    if (error) g_error_free(error);
}

void run(Job& job) {
    if (job.closing) {
        NotifyNotification* n = job.shown->find(*job.id);
        if (!n) return;
        GError* error = nullptr;
        if (!notify_notification_close(n, &error)) log_failure("notification not closed", error);
        job.shown->forget(*job.id);
        return;
    }
    std::string body = notification_body(job.body, service_reads_markup());
    NotifyNotification* n = job.id ? job.shown->find(*job.id) : nullptr;
    bool kept = n != nullptr;
    if (n) {
        notify_notification_update(n, job.summary.c_str(), body.c_str(), nullptr);
    } else {
        n = notify_notification_new(job.summary.c_str(), body.c_str(), nullptr);
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) log_failure("notification not shown", error);
    if (job.id && !kept) {
        job.shown->keep(*job.id, n);
    } else if (!job.id) {
        g_object_unref(n);
    }
}

}  // namespace

Notifier::State::State(std::string name)
    : app_name(std::move(name)),
      context(g_main_context_new()),
      loop(g_main_loop_new(context, FALSE)),
      shown(std::make_unique<Shown>()) {}

Notifier::State::~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

Notifier::Notifier(std::string app_name) : state_(std::make_shared<State>(std::move(app_name))) {
    thread_ = std::thread([state = state_] {
        g_main_context_push_thread_default(state->context);
        notify_init(state->app_name.c_str());
        g_main_loop_run(state->loop);
        state->shown.reset();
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
    return queue(std::nullopt, false, summary, body);
}

bool Notifier::notify(std::uint32_t id, const std::string& summary, const std::string& body) {
    return queue(id, false, summary, body);
}

bool Notifier::close(std::uint32_t id) { return queue(id, true, {}, {}); }

bool Notifier::queue(std::optional<std::uint32_t> id, bool closing, const std::string& summary,
                     const std::string& body) {
    if (state_->queued.fetch_add(1) >= kQueueMax) {
        state_->queued.fetch_sub(1);
        util::logger("desktop")->warn("notification dropped: too many waiting");
        return false;
    }
    auto* job = new Job{&state_->queued, state_->shown.get(), id, closing, summary, body};
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            run(*job);
            job->queued->fetch_sub(1);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

}  // namespace nimbrel::desktop::shell
