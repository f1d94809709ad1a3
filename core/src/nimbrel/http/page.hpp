// The page a browser gets for a public post: one fixed template around the
// escaped author label, the escaped content, the attachments as video or
// image elements and the post's time in seconds, which the page's own
// script formats. Escaping is the only transformation of user text.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/post.hpp"

namespace nimbrel::http {

// The text with '"', '&', '\'', '<' and '>' replaced by "&quot;", "&amp;",
// "&#39;", "&lt;" and "&gt;"; every other byte unchanged.
std::string html_escape(std::string_view text);
// The same, appended to `out`.
void html_escape_into(std::string& out, std::string_view text);

// The author label is `author_name`, or, when it is empty, the first 12 hex
// digits of the author's id. Lines are joined by LF, with no final LF.
std::string render_post_html(const types::Post& post, const types::PostId& post_id, std::string_view author_name);

}  // namespace nimbrel::http
