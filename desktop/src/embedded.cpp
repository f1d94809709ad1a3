// Media types of the files the shell serves, chosen by extension.
#include "embedded.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace nimbrel::desktop {

std::string_view media_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"}, {"htm", "text/html"},
        {"css", "text/css"},   {"js", "text/javascript"},
        {"json", "application/json"},         {"svg", "image/svg+xml"},
        {"png", "image/png"},                 {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"webp", "image/webp"},               {"ico", "image/x-icon"},
        {"mp4", "video/mp4"},                 {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},                {"ogg", "audio/ogg"},
        {"wav", "audio/wav"},                 {"txt", "text/plain"},
        {"woff2", "font/woff2"},              {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

}  // namespace nimbrel::desktop
