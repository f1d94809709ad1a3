// The two URI schemes of the web view: "app", which serves the embedded page
// from memory under the content security policy, and "asset", which serves
// local files inside the asset scope. Both are registered as secure.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/asset_scope.hpp"

namespace nimbrel::desktop::shell {

// The page's policy: its own origin, inline scripts and styles, blob and asset
// images and media, and no frames at all (a frame could reach the bridge).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: asset://localhost; media-src 'self' blob: asset://localhost; frame-src 'none'";

class Schemes {
public:
    Schemes(AssetScope scope, bool record_requests);

    // Registers both schemes on the context; call before the first load.
    void register_on(WebKitWebContext* context);

    // Addresses the page scheme was asked for (test mode only).
    [[nodiscard]] std::vector<std::string> page_requests() const;

private:
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);

    AssetScope scope_;
    bool record_requests_;
    mutable std::mutex mutex_;
    std::vector<std::string> page_requests_;
};

}  // namespace nimbrel::desktop::shell
