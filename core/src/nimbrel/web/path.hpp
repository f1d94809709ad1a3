// The web handler's paths: "/p/" with a post id (and, in a path of exactly
// 132 bytes, an author hint after one separator) and "/b/" with a blob id.
// Pure readers over the path text; ids are hexadecimal of either case.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::web {

struct PostPath {
    types::PostId post_id{};
    // The 64 digits as the request wrote them, for log lines.
    std::string_view sent_hex;
    std::optional<types::NodeId> author_hint;
};

// A path the post request does not serve: answered 404 "Not found" (fewer
// than 64 bytes after "/p/") or closed without an answer (the first 64 are
// not all hexadecimal digits).
enum class PostPathRefusal { not_found, close };

// `path` is the whole path and starts with "/p/". Text after the 64 digits
// that does not form a hint (a query, say) is ignored.
std::variant<PostPath, PostPathRefusal> read_post_path(std::string_view path);

// The text after "/b/": exactly 64 hexadecimal digits and nothing after.
std::optional<types::BlobId> read_blob_id(std::string_view rest);

}  // namespace nimbrel::web
