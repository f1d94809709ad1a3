// Messages are [operation, arguments]: ["send", {id?, title, body}] and
// ["remove", {ids}], each answered with null once the notifier has taken it,
// or with an error text.
#include "shell/notification_service.hpp"

#include <limits>
#include <string>

#include "nimbrel/util/log.hpp"
#include "shell/js_values.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace {

bool notification_id(const Json& value, std::uint32_t& id) {
    if (!value.is_number_unsigned() && !value.is_number_integer()) return false;
    if (value.is_number_integer() && value.get<std::int64_t>() < 0) return false;
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    id = static_cast<std::uint32_t>(n);
    return true;
}

// An empty text when the call was taken, else why not.
std::string serve(Notifier& notifier, const std::string& op, const Json& args) {
    if (!args.is_object()) return "malformed notification call";
    if (op == "send") {
        auto title = args.find("title");
        auto body = args.find("body");
        if (title == args.end() || !title->is_string()) return "a notification needs a title";
        std::string body_text = body != args.end() && body->is_string() ? body->get<std::string>() : "";
        auto id_value = args.find("id");
        bool queued;
        if (id_value != args.end() && !id_value->is_null()) {
            std::uint32_t id = 0;
            if (!notification_id(*id_value, id)) return "a notification id is a whole number below 2^32";
            queued = notifier.notify(id, title->get<std::string>(), body_text);
        } else {
            queued = notifier.notify(title->get<std::string>(), body_text);
        }
        return queued ? "" : "too many notifications waiting";
    }
    if (op == "remove") {
        auto ids = args.find("ids");
        if (ids == args.end() || !ids->is_array()) return "removal needs a list of ids";
        for (const auto& value : *ids) {
            std::uint32_t id = 0;
            if (!notification_id(value, id)) return "a notification id is a whole number below 2^32";
            notifier.close(id);
        }
        return "";
    }
    return "unknown notification operation";
}

}  // namespace

void NotificationService::attach(WebKitUserContentManager* content, WebKitWebView* view) {
    view_ = view;
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<NotificationService*>(self)->view_ = nullptr;
                     }),
                     this);
    g_signal_connect(content, "script-message-with-reply-received::nimbrel_notify",
                     G_CALLBACK(&NotificationService::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
}

gboolean NotificationService::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !is_app_origin(page)) {
        if (page) util::logger("desktop")->warn("notification call from another origin refused");
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the app's page");
        return TRUE;
    }
    Json message;
    std::string why = "malformed notification call";
    if (json_from_js(value, message) && message.is_array() && message.size() == 2 && message[0].is_string()) {
        why = serve(self->notifier_, message[0].get<std::string>(), message[1]);
    }
    if (why.empty()) {
        JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, null_value);
        g_object_unref(null_value);
    } else {
        webkit_script_message_reply_return_error_message(reply, why.c_str());
    }
    return TRUE;
}

}  // namespace nimbrel::desktop::shell
