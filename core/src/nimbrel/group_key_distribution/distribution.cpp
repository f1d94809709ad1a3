// Distribution posts are trusted only from the group's admin, and a held key
// never goes back to an older epoch, so replaying every stored distribution
// post in any order leaves each member on the newest key.
#include "nimbrel/group_key_distribution/distribution.hpp"

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::group_key_distribution {

DistributionPost build_distribution_post(const types::NodeId& author, const crypto::Seed& author_seed,
                                         const types::GroupKeyRecord& group, const crypto::Seed& group_seed,
                                         std::span<const types::NodeId> members) {
    GroupKeyDistributionContent content;
    content.group_id = group.group_id;
    content.circle_name = group.circle_name;
    content.epoch = group.epoch;
    content.group_public_key = group.group_public_key;
    content.admin = author;
    content.canonical_root_post_id = group.canonical_root_post_id;
    content.group_seed = group_seed;
    const std::string plaintext = json::write(content);
    crypto::EncryptedPost encrypted = crypto::encrypt_post(plaintext, author_seed, author, members);
    DistributionPost out;
    out.post.author = author;
    out.post.content = std::move(encrypted.content);
    out.post.timestamp_ms = runtime::system_clock()->now_ms();
    out.post_id = content::compute_post_id(out.post);
    out.visibility = types::PostVisibility{types::PostVisibility::Encrypted{std::move(encrypted.recipients)}};
    return out;
}

std::optional<GroupKeyDistributionContent> read_distribution_post(const types::Post& post,
                                                                  const types::PostVisibility& visibility,
                                                                  std::span<const IdentityKey> identities) {
    const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&visibility.value);
    if (!enc) return std::nullopt;
    for (const IdentityKey& id : identities) {
        std::optional<std::string> plain;
        try {
            plain = crypto::decrypt_post(post.content, id.seed, id.node_id, post.author, enc->recipients);
        } catch (const Error&) {
            continue;
        }
        if (!plain) continue;
        GroupKeyDistributionContent content;
        try {
            content = json::read<GroupKeyDistributionContent>(*plain);
        } catch (const Error&) {
            continue;
        }
        if (content.admin != post.author) {
            util::logger("group_key_distribution")
                ->warn("rejecting group-key-distribution post: claimed admin != post author post_author={} "
                       "claimed_admin={} group_id={}",
                       types::id_to_hex(post.author), types::id_to_hex(content.admin),
                       types::id_to_hex(content.group_id));
            continue;
        }
        return content;
    }
    return std::nullopt;
}

KeyDecision decide(const std::optional<types::GroupKeyRecord>& held, const GroupKeyDistributionContent& content,
                   const types::NodeId& post_author) {
    if (content.admin != post_author) return KeyDecision::refuse;
    if (!held) return KeyDecision::replace;
    if (held->admin != post_author) return KeyDecision::refuse;
    if (content.epoch < held->epoch) return KeyDecision::store_seed_only;
    return KeyDecision::replace;
}

}  // namespace nimbrel::group_key_distribution
