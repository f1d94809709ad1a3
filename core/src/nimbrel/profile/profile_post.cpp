// Building, checking and applying profile posts; the record and the carrying post share
// one time so that the post's id and the profile's age agree.
#include "nimbrel/profile/profile_post.hpp"

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::profile {

types::Post build_profile_post(const types::NodeId& author, const crypto::Seed& seed, std::string_view display_name,
                               std::string_view bio, const std::optional<types::BlobId>& avatar) {
    const std::uint64_t now = runtime::system_clock()->now_ms();
    ProfilePostContent content;
    content.display_name = std::string(display_name);
    content.bio = std::string(bio);
    content.avatar_cid = avatar;
    content.timestamp_ms = now;
    // Signs the same values that verify_profile_post checks, the time included, so changing any of
    // these content fields afterwards makes the post fail verification.
    content.signature = crypto::sign_profile(seed, display_name, bio, avatar, now);
    types::Post post;
    post.author = author;
    // Written only once the signature is set, because the JSON text has to carry it.
    post.content = json::write(content);
    post.timestamp_ms = now;
    return post;
}

// Checks the record against the post's author, so a record signed with another node's key is
// refused. Only an Error from the JSON reader gets the added prefix.
ProfilePostContent verify_profile_post(const types::Post& post) {
    ProfilePostContent content;
    try {
        content = json::read<ProfilePostContent>(post.content);
    } catch (const Error& e) {
        throw Error(std::string("profile post content is not a valid ProfilePostContent: ") + e.what());
    }
    if (!crypto::verify_profile(post.author, content.display_name, content.bio, content.avatar_cid,
                                content.timestamp_ms, content.signature)) {
        throw Error("invalid profile-post signature");
    }
    return content;
}

types::PostId profile_post_id(const types::Post& post) {
    return content::compute_post_id(post);
}

// Does no checking of its own: the caller passes content that verify_profile_post returned. The
// profile's age comes from the signed time in the content, not from the post's own field.
types::PublicProfile profile_from_post(const types::Post& post, const ProfilePostContent& content) {
    types::PublicProfile p;
    p.node_id = post.author;
    p.display_name = content.display_name;
    p.bio = content.bio;
    p.updated_at = content.timestamp_ms;
    p.public_visible = true;
    p.avatar_cid = content.avatar_cid;
    return p;
}

void apply_profile_post_if_applicable(storage::Storage& storage, const types::Post& post,
                                      const std::optional<types::VisibilityIntent>& intent) {
    // Posts with another intent, or none, leave here before verification, so ordinary content is
    // not parsed as a profile and cannot fail as one.
    if (!intent || !std::holds_alternative<types::VisibilityIntent::Profile>(intent->value)) return;
    // Throws on a bad post before storage is read or written.
    const ProfilePostContent content = verify_profile_post(post);
    auto stored = storage.get_profile(post.author);
    // An equal time counts as already held, so applying a post twice writes once: with 2000
    // stored, 1000 and 2000 are dropped and 2001 replaces it.
    if (stored && stored->updated_at >= content.timestamp_ms) return;
    // The author signed name and bio, so empty ones are meant and are written.
    storage.store_signed_profile(profile_from_post(post, content));
}

}  // namespace nimbrel::profile
