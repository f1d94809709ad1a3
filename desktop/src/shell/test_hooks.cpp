// Test-mode commands and probes of the shell; registered only in test mode.
#include "shell/test_hooks.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/links.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace asio = boost::asio;

namespace {

void answer_path(const std::shared_ptr<Reply>& reply, const std::optional<std::string>& path) {
    reply->result(path ? Json(*path) : Json());
}

constexpr double kBareAnswerLimit = 64.0 * 1024 * 1024;

// Watches the welcome screen's ready button from the document's start and
// calls the start-up mark once, the moment the button is enabled.
constexpr const char* kStartMarkObserver = R"((() => {
  'use strict';
  const bridge = window.nimbrel;
  if (!bridge) return;
  let marked = false;
  function watch() {
    const button = document.getElementById('welcome-ready-btn');
    if (!button) return;
    const observer = new MutationObserver(check);
    function check() {
      if (marked || button.disabled) return;
      marked = true;
      observer.disconnect();
      bridge.invoke('test_start_mark').catch(() => {});
    }
    observer.observe(button, { attributes: true, attributeFilter: ['disabled'] });
    check();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, { once: true });
  else watch();
})();
)";

WebKitWebView* view_of(Shell& shell) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(shell.window()));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// [text, answer length] in; the text read out whole, then a text of that
// length (null for 0) or an error out.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
    const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    if (!page || !is_app_origin(page)) {
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the app's page");
        return TRUE;
    }
    JSCValue* text = jsc_value_is_array(value) ? jsc_value_object_get_property_at_index(value, 0) : nullptr;
    JSCValue* length = jsc_value_is_array(value) ? jsc_value_object_get_property_at_index(value, 1) : nullptr;
    const bool ok = text && jsc_value_is_string(text) && length && jsc_value_is_number(length);
    double wanted = ok ? jsc_value_to_double(length) : -1;
    if (ok) g_bytes_unref(jsc_value_to_string_as_bytes(text));  // taken out as the bridge takes its texts
    if (text) g_object_unref(text);
    if (length) g_object_unref(length);
    if (!ok || !(wanted >= 0 && wanted <= kBareAnswerLimit)) {
        webkit_script_message_reply_return_error_message(reply, "expected [text, answer length up to 64 Mi]");
        return TRUE;
    }
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* answer = wanted == 0 ? jsc_value_new_null(context)
                                   : jsc_value_new_string(context, std::string(static_cast<std::size_t>(wanted), 'x').c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// Calls one command `runs` times through the dispatcher from the window's
// thread, one after another as the bridge hands them on, and answers each
// call's time from the hand-over to its answer, in microseconds: the
// in-process share of a call through the window.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
public:
    static constexpr std::uint64_t kMostRuns = 100000;

    DispatchTimer(Dispatcher& dispatcher, std::string command, Json args, std::uint64_t runs, Reply reply)
        : dispatcher_(dispatcher),
          command_(std::move(command)),
          args_(std::move(args)),
          runs_(runs),
          reply_(std::move(reply)) {
        took_us_.reserve(runs_);
    }

    // On the window's thread.
    void next() {
        if (took_us_.size() == runs_) {
            reply_.result(Json(took_us_));
            return;
        }
        auto self = shared_from_this();
        const auto start = std::chrono::steady_clock::now();
        dispatcher_.dispatch(command_, args_, [self, start](Answer answer) {
            const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            std::string failure = answer.ok ? std::string() : answer.error_text();
            on_window_thread([self, took, failure = std::move(failure)] {
                if (!failure.empty()) {
                    self->reply_.error(command_failed(self->command_, failure));
                    return;
                }
                self->took_us_.push_back(took);
                self->next();
            });
        });
    }

private:
    static std::string command_failed(const std::string& command, const std::string& failure) {
        return command + " failed: " + failure;
    }

    static void on_window_thread(std::function<void()> work) {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    Dispatcher& dispatcher_;
    std::string command_;
    Json args_;
    std::uint64_t runs_;
    Reply reply_;
    std::vector<double> took_us_;
};

Json reading_json(const StallProbe::Reading& r) {
    Json out = Json::object();
    out["running"] = r.running;
    out["longestGapUs"] = r.longest_gap_us;
    out["ticks"] = r.ticks;
    out["sinceResetUs"] = r.since_reset_us;
    return out;
}

}  // namespace

StallProbe::StallProbe(GMainContext* context) : context_(context ? context : g_main_context_default()) {
    g_main_context_ref(context_);
}

StallProbe::~StallProbe() {
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    g_main_context_unref(context_);
}

void StallProbe::reset() {
    const std::int64_t now = g_get_monotonic_time();
    longest_.store(0);
    ticks_.store(0);
    last_tick_.store(now);
    reset_at_.store(now);
    if (!running_.exchange(true)) {
        source_ = g_timeout_source_new(1);
        g_source_set_priority(source_, G_PRIORITY_HIGH);
        g_source_set_callback(source_, &StallProbe::on_tick, this, nullptr);
        g_source_attach(source_, context_);
    }
}

StallProbe::Reading StallProbe::read() const {
    Reading r;
    r.running = running_.load();
    if (!r.running) return r;
    r.longest_gap_us = longest_.load();
    r.ticks = ticks_.load();
    r.since_reset_us = g_get_monotonic_time() - reset_at_.load();
    return r;
}

gboolean StallProbe::on_tick(gpointer data) {
    auto* self = static_cast<StallProbe*>(data);
    const std::int64_t now = g_get_monotonic_time();
    const std::int64_t gap = now - self->last_tick_.exchange(now);
    if (gap > self->longest_.load()) self->longest_.store(gap);
    self->ticks_.fetch_add(1);
    return G_SOURCE_CONTINUE;
}

void add_shell_test_commands(Dispatcher& dispatcher, Shell& shell, std::atomic<int>& resumes) {
    dispatcher.add({"test_notify", {{"title", ArgType::text}, {"body", ArgType::text}},
                    [&shell](const Call& call) -> asio::awaitable<Json> {
                        shell.notifier().notify(call.args.text("title"), call.args.text("body"));
                        co_return Json();
                    },
                    {}});

    dispatcher.add({"test_open_url", {{"url", ArgType::text}}, {}, [](const Call& call, Reply& reply) {
                        open_in_browser(call.args.text("url"));
                        reply.result(Json());
                    }});

    dispatcher.add({"test_pick_file",
                    {{"title", ArgType::text}, {"filterName", ArgType::text, true}, {"filterExt", ArgType::text_list, true}},
                    {},
                    [&shell](const Call& call, Reply& reply) {
                        std::optional<FileFilter> filter;
                        if (auto ext = call.args.opt_text_list("filterExt")) {
                            filter = FileFilter{call.args.opt_text("filterName").value_or(""), *ext};
                        }
                        auto r = std::make_shared<Reply>(std::move(reply));
                        pick_file(shell.window(), call.args.text("title"), filter,
                                  [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    dispatcher.add({"test_pick_folder", {{"title", ArgType::text}}, {}, [&shell](const Call& call, Reply& reply) {
                        auto r = std::make_shared<Reply>(std::move(reply));
                        pick_folder(shell.window(), call.args.text("title"),
                                    [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    dispatcher.add({"test_save_file", {{"title", ArgType::text}, {"name", ArgType::text}}, {},
                    [&shell](const Call& call, Reply& reply) {
                        auto r = std::make_shared<Reply>(std::move(reply));
                        save_file(shell.window(), call.args.text("title"), call.args.text("name"),
                                  [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    // The u64 argument as decimal text: an answer's number would round again in the page.
    dispatcher.add({"test_u64_text", {{"count", ArgType::u64}}, [](const Call& call) -> asio::awaitable<Json> {
                        co_return Json(std::to_string(call.args.u64("count")));
                    },
                    {}});

    dispatcher.add({"test_resume_count", {}, [&resumes](const Call&) -> asio::awaitable<Json> {
                        co_return Json(resumes.load());
                    },
                    {}});

    dispatcher.add({"test_page_requests", {}, [&shell](const Call&) -> asio::awaitable<Json> {
                        co_return Json(shell.schemes().page_requests());
                    },
                    {}});

    dispatcher.add({"test_bridge_arrivals", {{"bare", ArgType::boolean, true}},
                    [&shell](const Call& call) -> asio::awaitable<Json> {
                        co_return Json(shell.bridge().arrivals(call.args.opt_boolean("bare").value_or(false)));
                    },
                    {}});
}

void add_shell_probes(Dispatcher& dispatcher, Shell& shell, const ProbeOptions& options) {
    auto probe = std::make_shared<StallProbe>();
    dispatcher.add({"test_stall_reset", {}, {}, [probe](const Call&, Reply& reply) {
                        probe->reset();
                        reply.result(Json());
                    }});
    dispatcher.add({"test_stall_read", {{"reset", ArgType::boolean, true}}, {}, [probe](const Call& call, Reply& reply) {
                        Json reading = reading_json(probe->read());
                        if (call.args.opt_boolean("reset").value_or(false)) probe->reset();
                        reply.result(reading);
                    }});

    dispatcher.add({"test_dispatch_time",
                    {{"command", ArgType::text}, {"args", ArgType::any, true}, {"runs", ArgType::u64}},
                    {},
                    [](const Call& call, Reply& reply) {
                        const std::string command = call.args.text("command");
                        const std::uint64_t runs = call.args.u64("runs");
                        if (command == call.command) throw std::runtime_error("cannot time itself");
                        if (!call.dispatcher.has(command)) throw std::runtime_error("Command " + command + " not found");
                        if (runs == 0 || runs > DispatchTimer::kMostRuns) {
                            throw std::runtime_error("runs must be 1 to " + std::to_string(DispatchTimer::kMostRuns));
                        }
                        Json args = call.args.given("args") ? call.args.any("args") : Json::object();
                        std::make_shared<DispatchTimer>(call.dispatcher, command, std::move(args), runs, std::move(reply))
                            ->next();
                    }});

    WebKitWebView* view = view_of(shell);
    if (!view) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-with-reply-received::nimbrel_bare", G_CALLBACK(on_bare_message), view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbrel_bare", nullptr);
    if (options.start_mark) {
        // After the bridge's own script, which was added when the view was built.
        static const char* const kAllowed[] = {"app://main/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(kStartMarkObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowed, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

}  // namespace nimbrel::desktop::shell
