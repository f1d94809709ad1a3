// Running functions on the window's main thread from any thread. Every GTK
// and WebKit call goes through here when it starts elsewhere. Functions queued
// while the main loop is busy run together in one wake-up, in queue order.
// They run only inside the main loop: once it has ended, nothing queued runs
// (GLib would otherwise run them on whichever thread queued them).
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <glib.h>

namespace nimbrel::desktop::shell {

class MainQueue {
public:
    void push(std::function<void()> fn) {
        bool schedule;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(fn));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (!schedule) return;
        // Outside the lock. On the main thread, inside its loop: at once.
        if (g_main_context_is_owner(nullptr)) {
            drain(this);
            return;
        }
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &MainQueue::drain, this, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }

private:
    static gboolean drain(gpointer data) {
        auto* self = static_cast<MainQueue*>(data);
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->items_);
            self->scheduled_ = false;
        }
        for (auto& fn : batch) fn();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::vector<std::function<void()>> items_;
    bool scheduled_ = false;
};

// The process's one queue to the main thread (it outlives every caller).
inline void run_on_main(std::function<void()> fn) {
    static auto* queue = new MainQueue();
    queue->push(std::move(fn));
}

}  // namespace nimbrel::desktop::shell
