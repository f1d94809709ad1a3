// Profile posts: the signed profile record a node publishes as a post, its
// JSON form, building and checking it; applying one keeps the newest profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/json/schema.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"

namespace nimbrel::profile {

struct ProfilePostContent {
    std::string display_name;
    std::string bio;
    std::optional<types::BlobId> avatar_cid;
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint8_t> signature;
    bool operator==(const ProfilePostContent&) const = default;
};

constexpr auto json_record(json::tag<ProfilePostContent>) {
    return json::record<ProfilePostContent>("ProfilePostContent",
        json::field("display_name", &ProfilePostContent::display_name),
        json::field("bio", &ProfilePostContent::bio).with_default(),
        json::field("avatar_cid", &ProfilePostContent::avatar_cid),
        json::field("timestamp_ms", &ProfilePostContent::timestamp_ms),
        json::field("signature", &ProfilePostContent::signature));
}

types::Post build_profile_post(const types::NodeId& author, const crypto::Seed& seed, std::string_view display_name,
                               std::string_view bio, const std::optional<types::BlobId>& avatar);

// Fails with "profile post content is not a valid ProfilePostContent: ..." or
// "invalid profile-post signature".
ProfilePostContent verify_profile_post(const types::Post& post);

types::PostId profile_post_id(const types::Post& post);

// The stored profile a verified profile post stands for: no peer lists,
// publicly visible.
types::PublicProfile profile_from_post(const types::Post& post, const ProfilePostContent& content);

// Nothing unless the intent is Profile. Verifies the post and stores its
// profile when it is strictly newer than the one held for the author.
void apply_profile_post_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent);

}  // namespace nimbrel::profile
