// Window and web view set-up. The view shows only the app origin: every other
// navigation (links, scripts, frames) is refused, no new window ever opens,
// and every permission the page asks for is denied.
#include "shell/window.hpp"

#include "nimbrel/util/log.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace fs = std::filesystem;

namespace {

// Returning TRUE tells WebKit that the decision was settled here, so its default handler does not
// run as well. Each branch that returns TRUE must therefore have called use or ignore on the
// decision first.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && is_app_origin(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                util::logger("desktop")->info("navigation away from the app refused");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        // Other decision types, such as those about a response, are left to WebKit's default
        // handling.
        default: return FALSE;
    }
}

// window.open and target=_blank end here; no view means no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// Destroying the window emits the "destroy" signal, which build() ties to gtk_main_quit, so a
// close asked for by the page also ends the loop in Shell::run().
void on_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// Only logs the reason: the window stays open and the page is not loaded again.
void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    util::logger("desktop")->error("web process ended (reason {})", static_cast<int>(reason));
}

// Hands the automation session the view that already exists, so that the tests drive the real
// window and not a second one. `view` is the pointer that build() passed to the
// "automation-started" handler.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAppName);
    webkit_application_info_set_version(info, 0, 6, 2);
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info, so the one from webkit_application_info_new
    // is given back here.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), view);
}

// The window icon: a 32 x 32 RGBA disc in the page's accent colour.
GdkPixbuf* make_icon() {
    constexpr int kSize = 32;
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
    guchar* pixels = gdk_pixbuf_get_pixels(icon);
    int stride = gdk_pixbuf_get_rowstride(icon);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Rows are stepped by the stride, not by 32 * 4 bytes, because a pixbuf may pad its
            // rows.
            guchar* p = pixels + y * stride + x * 4;
            // The centre of a 32-pixel side lies between pixels 15 and 16, hence 15.5. In row 15,
            // x = 0 gives 240.25 + 0.25 = 240.5, above 225 and so transparent; x = 1 gives 210.25
            // + 0.25 = 210.5 and is opaque.
            double dx = x - 15.5, dy = y - 15.5;
            bool inside = dx * dx + dy * dy <= 15.0 * 15.0;
            p[0] = 0x5b;
            p[1] = 0x8d;
            p[2] = 0xef;
            p[3] = inside ? 0xff : 0x00;
        }
    }
    return icon;
}

}  // namespace

fs::path app_data_dir() { return fs::path(g_get_user_data_dir()) / kAppId; }

// The initialisers read the parameter `options`, which stays intact because options_ is a copy of
// it. An empty data_dir selects the per-user asset scope. build() runs in the body, once the
// members it uses exist.
Shell::Shell(Dispatcher& dispatcher, ShellOptions options)
    : dispatcher_(dispatcher),
      options_(options),
      schemes_(options.data_dir.empty() ? AssetScope::for_user(app_data_dir())
                                        : AssetScope::for_app(app_data_dir(), options.data_dir),
               options.automation),
      bridge_(dispatcher, options.automation, options.bridge_script),
      notifier_(kWindowTitle) {
    build();
}

Shell::~Shell() = default;

void Shell::build() {
    fs::path data = app_data_dir() / "webview";
    fs::path cache = fs::path(g_get_user_cache_dir()) / kAppId / "webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The sandbox has to be switched on before the context starts its first web process, so it is
    // set before the view is created.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    schemes_.register_on(context_);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls",
                 FALSE, "allow-universal-access-from-file-urls", FALSE, "enable-write-console-messages-to-stdout",
                 options_.automation ? TRUE : FALSE, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The context, the content manager and the automation flag can only be given while the view is
    // being constructed, hence g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // Both attach calls come before any page is loaded, which happens only in run(), so the page
    // finds the bridge in place from its start.
    bridge_.attach(content, view_);
    notifications_.attach(content, view_);
    g_object_unref(content);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kWindowTitle);
    gtk_window_set_default_size(window_, 800, 700);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), window_);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);

    // Outside test mode the context never allows automation, so no driver can take hold of the
    // view.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), view_);
    }
}

// The resume callback looks up on_resume_ when the event arrives, so it may be set or replaced
// after this point, and an unset one is skipped. The load only starts here; it progresses inside
// gtk_main, which returns once the window is destroyed.
int Shell::run() {
    resume_ = std::make_unique<ResumeWatch>([this] {
        if (on_resume_) on_resume_();
    });
    resume_->start();
    gtk_widget_show_all(GTK_WIDGET(window_));
    // WebKit needs a null-terminated string, which a string_view does not promise; the temporary
    // lives until the call returns.
    webkit_web_view_load_uri(view_, std::string(kAppStartUrl).c_str());
    gtk_main();
    // Commands still running answer into nothing from here on.
    bridge_.close();
    resume_.reset();
    return 0;
}

}  // namespace nimbrel::desktop::shell
