// Browser hand-over through GIO's default handler for the address's scheme.
#include "shell/links.hpp"

#include <gio/gio.h>

#include "nimbrel/util/error.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

void open_in_browser(const std::string& url) {
    if (!is_web_url(url)) throw Error("only http(s) urls are allowed");
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "the address could not be opened";
        if (error) g_error_free(error);
        throw Error(message);
    }
}

}  // namespace nimbrel::desktop::shell
