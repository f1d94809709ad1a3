// The words set_comment_policy takes, matched whole and case-sensitively; a
// word of neither list gives the open value (comments Public, reacts Both).
// get_comment_policy answers with other words (records/engagement.hpp):
// "followersonly" there, "followers_only" here.
#pragma once

#include <string_view>

#include "nimbrel/types/policy.hpp"

namespace nimbrel::desktop::commands {

// "none", "followers_only" or "audience_only"; anything else Public.
types::CommentPermission comment_permission_word(std::string_view word);
// "none", "private", "public"; anything else Both.
types::ReactPermission react_permission_word(std::string_view word);

}  // namespace nimbrel::desktop::commands
