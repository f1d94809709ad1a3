// A post's comment policy and its three small enumerations. A post without a
// stored policy follows default_comment_policy().
#pragma once

#include <string_view>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

enum class CommentPermission { Public, FollowersOnly, None };
enum class ReactPermission { Public, Private, Both, None };
enum class ModerationMode { AuthorBlocklist, FollowersOnly };

struct CommentPolicy {
    CommentPermission allow_comments = CommentPermission::Public;
    ReactPermission allow_reacts = ReactPermission::Both;
    ModerationMode moderation = ModerationMode::AuthorBlocklist;
    std::vector<NodeId> blocklist;
    bool operator==(const CommentPolicy&) const = default;
};

// Comments Public, reactions Both, moderation AuthorBlocklist, empty blocklist.
inline CommentPolicy default_comment_policy() { return CommentPolicy{}; }

// The variant names ("FollowersOnly"); the page shows them lower-cased.
std::string_view to_text(CommentPermission v);
std::string_view to_text(ReactPermission v);
std::string_view to_text(ModerationMode v);

constexpr auto json_enum(json::tag<CommentPermission>) {
    using E = CommentPermission;
    return json::unit_enum<E>("CommentPermission", json::value(E::Public, "Public"),
                              json::value(E::FollowersOnly, "FollowersOnly"), json::value(E::None, "None"));
}

constexpr auto json_enum(json::tag<ReactPermission>) {
    using E = ReactPermission;
    return json::unit_enum<E>("ReactPermission", json::value(E::Public, "Public"), json::value(E::Private, "Private"),
                              json::value(E::Both, "Both"), json::value(E::None, "None"));
}

constexpr auto json_enum(json::tag<ModerationMode>) {
    using E = ModerationMode;
    return json::unit_enum<E>("ModerationMode", json::value(E::AuthorBlocklist, "AuthorBlocklist"),
                              json::value(E::FollowersOnly, "FollowersOnly"));
}

constexpr auto json_record(json::tag<CommentPolicy>) {
    return json::record<CommentPolicy>("CommentPolicy",
        json::field("allow_comments", &CommentPolicy::allow_comments),
        json::field("allow_reacts", &CommentPolicy::allow_reacts),
        json::field("moderation", &CommentPolicy::moderation),
        json::field("blocklist", &CommentPolicy::blocklist).with_default());
}

}  // namespace nimbrel::types
