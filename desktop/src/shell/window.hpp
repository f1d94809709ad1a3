// The application window: a GTK 3 window with one WebKitGTK web view that
// shows the embedded page from the app origin. It owns the web context, the
// schemes, the bridge and the platform services, and runs the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dispatcher.hpp"
#include "shell/bridge.hpp"
#include "shell/notification_service.hpp"
#include "shell/notifier.hpp"
#include "shell/resume_watch.hpp"
#include "shell/schemes.hpp"

namespace nimbrel::desktop::shell {

struct ShellOptions {
    // Test mode: lets WebKitWebDriver drive this window and records what the
    // tests inspect. Off in normal use (it opens a loopback control port).
    bool automation = false;
    // Injected in place of the command bridge when not empty: the page tests'
    // host gives its stand-in here. The application never sets it.
    std::string bridge_script;
    // The running data folder, whose blob files the asset scheme serves.
    std::filesystem::path data_dir;
};

inline constexpr const char* kAppId = "net.nimbrel.desktop";
inline constexpr const char* kAppName = "nimbrel";
inline constexpr const char* kWindowTitle = "Nimbrel";

// The per-user application-data folder ($XDG_DATA_HOME/<app id>).
std::filesystem::path app_data_dir();

class Shell {
public:
    // gtk_init must have run.
    Shell(Dispatcher& dispatcher, ShellOptions options);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The run-event callback for the resume event (main thread).
    void on_resume(std::function<void()> callback) { on_resume_ = std::move(callback); }

    // Shows the window, loads the page and runs the event loop until the
    // window closes.
    int run();

    [[nodiscard]] GtkWindow* window() const { return window_; }
    [[nodiscard]] Notifier& notifier() { return notifier_; }
    [[nodiscard]] Schemes& schemes() { return schemes_; }
    [[nodiscard]] Bridge& bridge() { return bridge_; }

private:
    void build();

    Dispatcher& dispatcher_;
    ShellOptions options_;
    Schemes schemes_;
    Bridge bridge_;
    Notifier notifier_;
    NotificationService notifications_{notifier_};
    std::function<void()> on_resume_;
    std::unique_ptr<ResumeWatch> resume_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
};

}  // namespace nimbrel::desktop::shell
