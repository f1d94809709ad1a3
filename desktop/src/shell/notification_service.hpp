// The page's notification service, answered by the shell itself (it never
// reaches the dispatcher): permission is always granted, a send under an id
// that is still shown replaces that notification, and removal closes it.
// Calls from anything but the app's own page are refused.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/notifier.hpp"

namespace nimbrel::desktop::shell {

class NotificationService {
public:
    explicit NotificationService(Notifier& notifier) : notifier_(notifier) {}
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Registers the handler; `view` is the only view whose page may call.
    void attach(WebKitUserContentManager* content, WebKitWebView* view);

    static constexpr const char* kHandlerName = "nimbrel_notify";

private:
    static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    Notifier& notifier_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace nimbrel::desktop::shell
