// The command bridge between the page and the dispatcher: a reply-capable
// script message handler. Each call is answered exactly once, always on the
// main thread; calls from anything but the app's own page are refused.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "dispatcher.hpp"

namespace nimbrel::desktop::shell {

class Bridge {
public:
    // `page_script`, when not empty, is injected in place of the bridge's own
    // script (the page tests' stand-in bridge; the application never sets it).
    Bridge(Dispatcher& dispatcher, bool record_arrivals, std::string page_script = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the handler and injects the bridge script; `view` is the only
    // view whose page may call. The bridge closes when the view goes.
    void attach(WebKitUserContentManager* content, WebKitWebView* view);

    // Main thread. Rejects every call still waiting for its command and
    // takes no more; answers that arrive later go nowhere.
    void close();

    // Monotonic arrival times (microseconds) of the latest calls (test mode),
    // at the bridge or at the bare reference handler.
    [[nodiscard]] std::vector<std::int64_t> arrivals(bool bare = false) const;

    static constexpr const char* kHandlerName = "nimbrel";

private:
    struct Calls;

    static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    Dispatcher& dispatcher_;
    WebKitWebView* view_ = nullptr;
    bool record_arrivals_;
    std::string page_script_;
    std::shared_ptr<Calls> calls_;
    mutable std::mutex mutex_;
    std::deque<std::int64_t> arrivals_;
    std::deque<std::int64_t> bare_arrivals_;
};

}  // namespace nimbrel::desktop::shell
