// Bridge calls: [name, JSON text of the arguments] in, a JSON value or an
// error message out. A pending call keeps its reply object and its JavaScript
// context alive until the answer arrives; both are touched only on the main
// thread, also when the page reloaded meanwhile (the answer then goes nowhere).
#include "shell/bridge.hpp"

#include "embedded.hpp"
#include "nimbrel/util/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace {

constexpr std::size_t kArrivalsKept = 8192;

struct PendingCall {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    // Main thread only; frees the call.
    void finish(const Answer& answer) {
        if (answer.ok) {
            std::string text = answer.value.dump(-1, ' ', false, Json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(context, text.c_str());
            if (value) {
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, "result is not valid JSON");
            }
        } else {
            std::string text = answer.error_text();
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        delete this;
    }
};

std::string string_at(JSCValue* array, unsigned index, bool& ok) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    ok = item && jsc_value_is_string(item);
    if (ok) {
        char* text = jsc_value_to_string(item);
        out = text;
        g_free(text);
    }
    if (item) g_object_unref(item);
    return out;
}

}  // namespace

Bridge::Bridge(Dispatcher& dispatcher, bool record_arrivals)
    : dispatcher_(dispatcher), record_arrivals_(record_arrivals) {}

void Bridge::attach(WebKitUserContentManager* content, WebKitWebView* view) {
    view_ = view;
    const EmbeddedFile* script = find_embedded(embedded_shell_scripts(), "/bridge.js");
    static const char* const kAllowed[] = {"app://main/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script->data.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowed, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-with-reply-received::nimbrel", G_CALLBACK(&Bridge::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
}

std::vector<std::int64_t> Bridge::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (self->record_arrivals_) {
        std::lock_guard lock(self->mutex_);
        if (self->arrivals_.size() >= kArrivalsKept) self->arrivals_.erase(self->arrivals_.begin());
        self->arrivals_.push_back(g_get_monotonic_time());
    }
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !is_app_origin(page)) {
        util::logger("desktop")->warn("bridge call from another origin refused");
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the app's page");
        return TRUE;
    }
    bool name_ok = false, args_ok = false;
    std::string name, args_text;
    if (jsc_value_is_array(value)) {
        name = string_at(value, 0, name_ok);
        args_text = string_at(value, 1, args_ok);
    }
    if (!name_ok || !args_ok) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
        return TRUE;
    }
    Json args = Json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
        webkit_script_message_reply_return_error_message(reply, "arguments are not valid JSON");
        return TRUE;
    }
    auto* pending = new PendingCall{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The responder runs once, on whichever thread the command finished.
    self->dispatcher_.dispatch(std::move(name), std::move(args), [pending](Answer answer) {
        run_on_main([pending, answer = std::move(answer)] { pending->finish(answer); });
    });
    return TRUE;
}

}  // namespace nimbrel::desktop::shell
