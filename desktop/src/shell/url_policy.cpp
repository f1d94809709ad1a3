// Address checks for links and navigations.
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

bool is_app_origin(std::string_view url) {
    if (!url.starts_with(kAppOrigin)) return false;
    auto rest = url.substr(kAppOrigin.size());
    // The host must end here: "app://main.evil/" and "app://main:1/" are others.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace nimbrel::desktop::shell
