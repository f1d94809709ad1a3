// Text forms of the comment-policy enumerations: their variant names.
#include "nimbrel/types/policy.hpp"

namespace nimbrel::types {

std::string_view to_text(CommentPermission v) {
    switch (v) {
        case CommentPermission::Public: return "Public";
        case CommentPermission::FollowersOnly: return "FollowersOnly";
        case CommentPermission::None: return "None";
    }
    return "Public";
}

std::string_view to_text(ReactPermission v) {
    switch (v) {
        case ReactPermission::Public: return "Public";
        case ReactPermission::Private: return "Private";
        case ReactPermission::Both: return "Both";
        case ReactPermission::None: return "None";
    }
    return "Public";
}

std::string_view to_text(ModerationMode v) {
    switch (v) {
        case ModerationMode::AuthorBlocklist: return "AuthorBlocklist";
        case ModerationMode::FollowersOnly: return "FollowersOnly";
    }
    return "AuthorBlocklist";
}

}  // namespace nimbrel::types
