/*
 * Finds one header in the raw request and reduces the forwarded-for value to a single normalised
 * address. browser_address builds on extract_header and owns its result, whereas extract_header
 * returns a view that lives only as long as the request bytes.
 */
#include "nimbrel/web/header.hpp"

#include "nimbrel/http/request_line.hpp"
#include "nimbrel/util/address_text.hpp"

namespace nimbrel::web {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers only key; the caller must pass wanted_lower already in lower case, as extract_header
// does.
bool equal_lower(std::string_view key, std::string_view wanted_lower) {
    if (key.size() != wanted_lower.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (lower(key[i]) != wanted_lower[i]) return false;
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string_view> extract_header(std::string_view request, std::string_view name) {
    if (!http::is_utf8(request)) return std::nullopt;
    std::string wanted(name);
    for (auto& c : wanted) c = lower(c);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = request.find("\r\n", start);
        const std::string_view piece =
            request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t colon = piece.find(':');
        if (colon != std::string_view::npos && equal_lower(piece.substr(0, colon), wanted)) {
            return trim(piece.substr(colon + 1));
        }
        // A request ending in CR LF leaves start equal to its size: substr then gives an empty
        // piece without a colon, find gives npos, and the search ends here.
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 2;
    }
}

std::optional<std::string> browser_address(std::string_view request, bool peer_is_loopback) {
    if (!peer_is_loopback) return std::nullopt;
    const auto value = extract_header(request, "x-forwarded-for");
    if (!value) return std::nullopt;
    const std::size_t comma = value->rfind(',');
    // For "a, b" the comma is at 1, the rest is " b" and trimming gives "b"; without a comma the
    // whole value is the item.
    const std::string_view last = trim(comma == std::string_view::npos ? *value : value->substr(comma + 1));
    if (const auto v4 = util::parse_ipv4(last)) return util::ipv4_text(*v4);
    if (const auto v6 = util::parse_ipv6(last)) return util::ipv6_text(*v6);
    return std::nullopt;
}

}  // namespace nimbrel::web
