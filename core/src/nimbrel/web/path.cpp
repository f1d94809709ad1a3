/*
 * Reads ids out of paths by fixed offsets, without allocating; sent_hex remains a view into the
 * caller's path.
 */
#include "nimbrel/web/path.hpp"

#include <algorithm>

namespace nimbrel::web {

namespace {

constexpr std::size_t kIdDigits = 64;
// Only its length is used here; the handler has already matched the text.
constexpr std::string_view kPostPrefix = "/p/";
// "/p/", 64 digits, one separator, 64 digits.
constexpr std::size_t kHintedPath = kPostPrefix.size() + kIdDigits + 1 + kIdDigits;

}  // namespace

std::variant<PostPath, PostPathRefusal> read_post_path(std::string_view path) {
    // The min keeps substr from throwing on a path shorter than the prefix.
    const std::string_view rest = path.substr(std::min(path.size(), kPostPrefix.size()));
    if (rest.size() < kIdDigits) return PostPathRefusal::not_found;
    PostPath out;
    out.sent_hex = rest.substr(0, kIdDigits);
    const auto id = types::id_from_hex(out.sent_hex);
    if (!id) return PostPathRefusal::close;
    out.post_id = *id;
    // 3 + 64 + 1 + 64 makes 132, so the separator is at index 67 and the hint starts at 68. A hint
    // that is not hexadecimal leaves author_hint empty and the post is still served.
    if (path.size() == kHintedPath) {
        // The separator is not looked at.
        out.author_hint = types::id_from_hex(path.substr(kHintedPath - kIdDigits));
    }
    return out;
}

std::optional<types::BlobId> read_blob_id(std::string_view rest) {
    if (rest.size() != kIdDigits) return std::nullopt;
    return types::id_from_hex(rest);
}

}  // namespace nimbrel::web
