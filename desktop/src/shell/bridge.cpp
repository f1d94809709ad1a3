// Bridge calls: [name, arguments] in, a JSON value or an error message out.
// The arguments arrive as a structured clone and are turned into JSON values
// directly (no JSON text in between: a 10 MiB attachment is copied once). A pending call keeps its reply object and its JavaScript
// context alive until the answer arrives; both are touched only on the main
// thread, also when the page reloaded meanwhile (the answer then goes nowhere).
#include "shell/bridge.hpp"

#include <cmath>

#include "embedded.hpp"
#include "nimbrel/util/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace {

constexpr std::size_t kArrivalsKept = 8192;
constexpr int kMaxDepth = 64;

// The JSON value of a cloned JavaScript value, as JSON.stringify would see
// plain data: undefined and functions in objects are left out, non-finite
// numbers become null, integral numbers stay integers. False when the value
// nests deeper than kMaxDepth (a cycle ends there too).
bool to_json(JSCValue* value, int depth, Json& out) {
    if (depth > kMaxDepth) return false;
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
        out = nullptr;
    } else if (jsc_value_is_boolean(value)) {
        out = static_cast<bool>(jsc_value_to_boolean(value));
    } else if (jsc_value_is_number(value)) {
        double d = jsc_value_to_double(value);
        constexpr double kExact = 9007199254740992.0;  // 2^53
        if (!std::isfinite(d)) {
            out = nullptr;
        } else if (d == std::trunc(d) && d >= -kExact && d <= kExact) {
            if (d >= 0) {
                out = static_cast<std::uint64_t>(d);
            } else {
                out = static_cast<std::int64_t>(d);
            }
        } else {
            out = d;
        }
    } else if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = std::string(text);
        g_free(text);
    } else if (jsc_value_is_array(value)) {
        JSCValue* length_value = jsc_value_object_get_property(value, "length");
        auto length = static_cast<unsigned>(jsc_value_to_int32(length_value));
        g_object_unref(length_value);
        out = Json::array();
        for (unsigned i = 0; i < length; ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(value, i);
            Json element;
            bool ok = to_json(item, depth + 1, element);
            g_object_unref(item);
            if (!ok) return false;
            out.push_back(std::move(element));
        }
    } else if (jsc_value_is_object(value)) {
        out = Json::object();
        gchar** names = jsc_value_object_enumerate_properties(value);
        for (gchar** name = names; name && *name; ++name) {
            JSCValue* item = jsc_value_object_get_property(value, *name);
            bool skip = jsc_value_is_undefined(item) || jsc_value_is_function(item);
            Json member;
            bool ok = skip || to_json(item, depth + 1, member);
            g_object_unref(item);
            if (!ok) {
                g_strfreev(names);
                return false;
            }
            if (!skip) out[*name] = std::move(member);
        }
        g_strfreev(names);
    } else {
        out = nullptr;
    }
    return true;
}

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
    if (record_arrivals_) {
        // Test mode: a bare handler that answers null at once, with no
        // dispatcher behind it: the reference of the bridge benchmark.
        g_signal_connect(content, "script-message-with-reply-received::nimbrel_raw",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer) -> gboolean {
                             JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
                             webkit_script_message_reply_return_value(reply, null_value);
                             g_object_unref(null_value);
                             return TRUE;
                         }),
                         nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbrel_raw", nullptr);
    }
}

std::vector<std::int64_t> Bridge::arrivals() const {
    std::lock_guard lock(mutex_);
    return {arrivals_.begin(), arrivals_.end()};
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (self->record_arrivals_) {
        std::lock_guard lock(self->mutex_);
        if (self->arrivals_.size() >= kArrivalsKept) self->arrivals_.pop_front();
        self->arrivals_.push_back(g_get_monotonic_time());
    }
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !is_app_origin(page)) {
        util::logger("desktop")->warn("bridge call from another origin refused");
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the app's page");
        return TRUE;
    }
    bool name_ok = false;
    std::string name;
    Json args;
    if (jsc_value_is_array(value)) {
        name = string_at(value, 0, name_ok);
        JSCValue* args_value = jsc_value_object_get_property_at_index(value, 1);
        if (!to_json(args_value, 0, args)) {
            g_object_unref(args_value);
            webkit_script_message_reply_return_error_message(reply, "arguments nest too deeply");
            return TRUE;
        }
        g_object_unref(args_value);
    }
    if (!name_ok) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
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
