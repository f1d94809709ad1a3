// Desktop notifications through the session's notification service. Sending
// is a blocking D-Bus call, so it happens on a thread of its own: a service
// that never answers delays notifications, never the window or a command.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>

namespace nimbrel::desktop::shell {

class Notifier {
public:
    explicit Notifier(std::string app_name);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues one notification; safe from any thread. Returns false when the
    // queue is full and the notification was dropped.
    bool notify(const std::string& summary, const std::string& body);

private:
    static constexpr int kQueueMax = 32;

    // Shared with the sending thread, which may outlive the Notifier (a send
    // blocked on a silent service is left behind at exit).
    struct State {
        explicit State(std::string name);
        ~State();
        std::string app_name;
        GMainContext* context;
        GMainLoop* loop;
        std::atomic<int> queued{0};
    };

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace nimbrel::desktop::shell
