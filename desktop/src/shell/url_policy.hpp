// Which addresses may leave the application for the user's browser, and which
// may be shown inside the web view. Pure text checks, shared by the window and
// the tests.
#pragma once

#include <string_view>

namespace nimbrel::desktop::shell {

// The origin of the embedded page and the address it is loaded from.
inline constexpr std::string_view kAppOrigin = "app://main";
inline constexpr std::string_view kAppStartUrl = "app://main/index.html";

// True for an address beginning with "https://" or "http://", byte for byte
// in lower case (no leading blank, no other scheme).
bool is_web_url(std::string_view url);

// True when `url` is on the embedded page's origin (scheme and host).
bool is_app_origin(std::string_view url);

}  // namespace nimbrel::desktop::shell
