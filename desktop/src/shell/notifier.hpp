// Desktop notifications through the session's notification service. Sending
// is a blocking D-Bus call, so it happens on a thread of its own: a service
// that never answers delays notifications, never the window or a command.
// A body is plain text: where the service reads markup in bodies, its `&`,
// `<` and `>` are sent as entities (message previews are peers' text).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>

namespace nimbrel::desktop::shell {

// The body as sent to a service that does or does not read markup.
std::string notification_body(const std::string& body, bool service_reads_markup);

class Notifier {
public:
    explicit Notifier(std::string app_name);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Queues one notification; safe from any thread. Returns false when the
    // queue is full and the notification was dropped.
    bool notify(const std::string& summary, const std::string& body);

    // The same under the page's id: a notification of an id still shown is
    // replaced in place (the service is told which one it replaces).
    bool notify(std::uint32_t id, const std::string& summary, const std::string& body);

    // Closes the notification shown under the page's id, if any.
    bool close(std::uint32_t id);

    // Ids whose notifications are remembered for replacing and closing; past
    // it the oldest is forgotten (its notification stays on screen).
    static constexpr std::size_t kIdsKept = 256;

    // The notifications kept by id; the sending thread's only.
    struct Shown;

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
        std::unique_ptr<Shown> shown;  // the sending thread's only
    };

    bool queue(std::optional<std::uint32_t> id, bool closing, const std::string& summary, const std::string& body);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace nimbrel::desktop::shell
