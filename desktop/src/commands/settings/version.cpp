// NIMBREL_VERSION is the project version, handed to this one file by the
// build.
#include "commands/settings/version.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "nimbrel/node/cache_size.hpp"

#ifndef NIMBREL_VERSION
#error "the build defines NIMBREL_VERSION (the project version) for this file"
#endif

namespace nimbrel::desktop::commands::settings {

std::string_view current_version() { return NIMBREL_VERSION; }

ParsedVersion parse_version(std::string_view text) {
    ParsedVersion out;
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        text = text.substr(0, hyphen);
        out.pre_release = true;
    }
    while (true) {
        const auto stop = text.find('.');
        const std::string_view piece = text.substr(0, stop);
        // The one reader of unsigned decimal text: "+" allowed, digits only.
        if (const auto n = node::parse_unsigned_decimal(piece); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
            out.numbers.push_back(static_cast<std::uint32_t>(*n));
        }
        if (stop == std::string_view::npos) break;
        text.remove_prefix(stop + 1);
    }
    return out;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
    const ParsedVersion a = parse_version(candidate);
    const ParsedVersion b = parse_version(current);
    const std::size_t places = std::max(a.numbers.size(), b.numbers.size());
    for (std::size_t i = 0; i < places; ++i) {
        const std::uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
        const std::uint32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y) return x > y;
    }
    return b.pre_release && !a.pre_release;
}

}  // namespace nimbrel::desktop::commands::settings
