// Scheme handlers. Every page response carries the policy header; an unknown
// page path is a 404, and an asset outside the scope fails without saying more
// than the log at debug level.
#include "shell/schemes.hpp"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "embedded.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "shell/url_policy.hpp"

namespace nimbrel::desktop::shell {

namespace {

constexpr std::string_view kAssetPrefix = "asset://localhost/";

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, std::string_view type, int status,
            const char* reason, bool with_policy) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, status, reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (with_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    }
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // After the headers: setting them replaces what was set before.
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::string_view path_of(std::string_view uri) {
    auto end = uri.find_first_of("?#");
    return end == std::string_view::npos ? uri : uri.substr(0, end);
}

}  // namespace

Schemes::Schemes(AssetScope scope, bool record_requests) : scope_(std::move(scope)), record_requests_(record_requests) {}

void Schemes::register_on(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "app", &Schemes::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &Schemes::on_asset_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
}

std::vector<std::string> Schemes::page_requests() const {
    std::lock_guard lock(mutex_);
    return page_requests_;
}

void Schemes::on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Schemes*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (self->record_requests_) {
        std::lock_guard lock(self->mutex_);
        self->page_requests_.emplace_back(uri);
    }
    const EmbeddedFile* file = nullptr;
    if (is_app_origin(uri)) {
        std::string_view path = path_of(uri.substr(kAppOrigin.size()));
        if (path.empty() || path == "/") path = "/index.html";
        file = find_embedded(embedded_frontend(), path);
    }
    if (!file) {
        static constexpr std::string_view kMissing = "not found";
        GInputStream* stream = g_memory_input_stream_new_from_data(kMissing.data(), kMissing.size(), nullptr);
        finish(request, stream, kMissing.size(), "text/plain", 404, "Not Found", true);
        g_object_unref(stream);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(file->data.data(), file->data.size(), nullptr);
    finish(request, stream, static_cast<gint64>(file->data.size()), media_type_for(file->path), 200, "OK", true);
    g_object_unref(stream);
}

void Schemes::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Schemes*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    try {
        if (!uri.starts_with(kAssetPrefix)) throw Error("unknown asset host");
        OpenedAsset asset = self->scope_.open(path_of(uri.substr(kAssetPrefix.size() - 1)));
        GInputStream* stream = g_unix_input_stream_new(asset.fd, TRUE);
        finish(request, stream, static_cast<gint64>(asset.size), media_type_for(asset.path.string()), 200, "OK",
               false);
        g_object_unref(stream);
    } catch (const std::exception& e) {
        util::logger("desktop")->debug("asset refused: {}", e.what());
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

}  // namespace nimbrel::desktop::shell
