// Bridge calls: [name, arguments] in, a JSON value or an error message out.
// The arguments arrive as a structured clone and are turned into JSON values
// directly, or as JSON text when they hold many values; an object or array
// answer goes back as JSON text. A pending call keeps its reply object and
// its JavaScript context alive until the answer arrives; both are touched
// only on the main thread, also when the page reloaded meanwhile (the answer
// then goes nowhere). The table of pending calls outlives the bridge: a
// command may answer after the window has gone, and its answer then finds
// nothing to touch.
#include "shell/bridge.hpp"

#include <unordered_map>

#include "embedded.hpp"
#include "nimbrel/util/log.hpp"
#include "shell/js_values.hpp"
#include "shell/main_thread.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace {

constexpr std::size_t kArrivalsKept = 8192;

void record_arrival(std::mutex& mutex, std::deque<std::int64_t>& arrivals) {
    std::lock_guard lock(mutex);
    if (arrivals.size() >= kArrivalsKept) arrivals.pop_front();
    arrivals.push_back(g_get_monotonic_time());
}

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

// A container answer travels as its JSON text, the one item of an array,
// which the page's bridge parses (so an array answer is always that
// wrapper): the engine copies a container to the page value by value, about
// a quarter of a millisecond a post of a feed page, where a text crosses in
// one piece. Single values go as they are.
JSCValue* answer_value(JSCContext* context, const Json& value) {
    if (!value.is_structured()) return js_from_json(context, value);
    // Control characters are escaped, and bytes that are not UTF-8 replaced:
    // the text is one C string of UTF-8.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return jsc_value_new_array(context, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
}

}  // namespace

// Main thread only.
struct Bridge::Calls {
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::unordered_map<std::uint64_t, Pending> pending;
    std::uint64_t next_id = 0;
    bool closed = false;

    std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context) {
        std::uint64_t id = next_id++;
        pending.emplace(id, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
        return id;
    }

    void finish(std::uint64_t id, const Answer& answer) {
        auto it = pending.find(id);
        if (it == pending.end()) return;  // closed meanwhile
        Pending call = it->second;
        pending.erase(it);
        if (answer.ok) {
            JSCValue* value = answer_value(call.context, answer.value);
            if (value) {
                webkit_script_message_reply_return_value(call.reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(call.reply, "result is not valid JSON");
            }
        } else {
            std::string text = answer.error_text();
            webkit_script_message_reply_return_error_message(call.reply, text.c_str());
        }
        release(call);
    }

    void close() {
        closed = true;
        auto calls = std::move(pending);
        pending.clear();
        if (!calls.empty()) {
            util::logger("desktop")->info("{} calls still running rejected as the window closed", calls.size());
        }
        for (auto& [id, call] : calls) {
            webkit_script_message_reply_return_error_message(call.reply, "the window closed");
            release(call);
        }
    }

    static void release(const Pending& call) {
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.context);
    }
};

Bridge::Bridge(Dispatcher& dispatcher, bool record_arrivals, std::string page_script)
    : dispatcher_(dispatcher),
      record_arrivals_(record_arrivals),
      page_script_(std::move(page_script)),
      calls_(std::make_shared<Calls>()) {}

Bridge::~Bridge() { close(); }

void Bridge::close() { calls_->close(); }

void Bridge::attach(WebKitUserContentManager* content, WebKitWebView* view) {
    view_ = view;
    // While the view is still whole, before WebKit tears its page down.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* bridge = static_cast<Bridge*>(self);
                         bridge->close();
                         bridge->view_ = nullptr;
                     }),
                     this);
    const char* source = page_script_.empty() ? find_embedded(embedded_shell_scripts(), "/bridge.js")->data.data()
                                              : page_script_.c_str();
    static const char* const kAllowed[] = {"app://main/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
                                        gpointer data) -> gboolean {
                             auto* self = static_cast<Bridge*>(data);
                             record_arrival(self->mutex_, self->bare_arrivals_);
                             JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
                             webkit_script_message_reply_return_value(reply, null_value);
                             g_object_unref(null_value);
                             return TRUE;
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbrel_raw", nullptr);
    }
}

std::vector<std::int64_t> Bridge::arrivals(bool bare) const {
    std::lock_guard lock(mutex_);
    const auto& kept = bare ? bare_arrivals_ : arrivals_;
    return {kept.begin(), kept.end()};
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (self->record_arrivals_) record_arrival(self->mutex_, self->arrivals_);
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!page || !is_app_origin(page) || self->calls_->closed) {
        if (page) util::logger("desktop")->warn("bridge call from another origin refused");
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the app's page");
        return TRUE;
    }
    bool name_ok = false;
    std::string name;
    Json args;
    if (jsc_value_is_array(value)) {
        name = string_at(value, 0, name_ok);
        // [name, arguments] or, for raw bytes, [name, null, byte values].
        JSCValue* bytes_value = jsc_value_object_get_property_at_index(value, 2);
        bool args_ok;
        const char* refusal = "arguments nest too deeply";
        if (bytes_value && !jsc_value_is_undefined(bytes_value)) {
            args_ok = bytes_from_js(bytes_value, args);
            refusal = "malformed bridge call";
        } else {
            // Arguments of many values, and any that are no object, come as
            // JSON text; others as they are.
            JSCValue* args_value = jsc_value_object_get_property_at_index(value, 1);
            if (jsc_value_is_string(args_value)) {
                GBytes* bytes = jsc_value_to_string_as_bytes(args_value);
                gsize size = 0;
                const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                std::string text(data ? data : "", size);
                g_bytes_unref(bytes);
                args_ok = json_from_text(text, args);
                wipe_text(text);
                refusal = "malformed bridge call";
            } else {
                args_ok = json_from_js(args_value, args);
            }
            g_object_unref(args_value);
        }
        if (bytes_value) g_object_unref(bytes_value);
        if (!args_ok) {
            webkit_script_message_reply_return_error_message(reply, refusal);
            return TRUE;
        }
    }
    if (!name_ok) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
        return TRUE;
    }
    std::uint64_t id = self->calls_->add(reply, jsc_value_get_context(value));
    // The responder runs once, on whichever thread the command finished.
    self->dispatcher_.dispatch(std::move(name), std::move(args), [calls = self->calls_, id](Answer answer) {
        run_on_main([calls, id, answer = std::move(answer)] { calls->finish(id, answer); });
    });
    return TRUE;
}

}  // namespace nimbrel::desktop::shell
