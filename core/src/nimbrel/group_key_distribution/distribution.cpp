// Distribution posts are trusted only from the group's admin, and a held key
// never goes back to an older epoch, so replaying every stored distribution
// post in any order leaves each member on the newest key.
#include "nimbrel/group_key_distribution/distribution.hpp"

#include <algorithm>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/key_agreement.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::group_key_distribution {

namespace {

// The JSON of a distribution carries the group's seed in clear.
class WipedText {
public:
    // Keeps a reference, so the string must outlive this object. Declaring it right after the
    // string ensures that, as locals are destroyed in reverse order, and the wipe also runs when
    // an exception leaves the scope.
    explicit WipedText(std::string& text) noexcept : text_(text) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() {
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()));
    }

private:
    std::string& text_;
};

}  // namespace

DistributionPost build_distribution_post(const types::NodeId& author, const crypto::Seed& author_seed,
                                         const types::GroupKeyRecord& group, const crypto::Seed& group_seed,
                                         std::span<const types::NodeId> members) {
    // Lives for this one call; the other overload takes the caller's object, which can then serve
    // several posts.
    crypto::KeyAgreements author_keys(author_seed);
    return build_distribution_post(author, author_keys, group, group_seed, members);
}

// Puts the group's current key and seed into JSON, encrypts it for the members and wraps the
// result in a post. The author is entered as admin, which is what lets readers accept the post:
// they compare the two.
DistributionPost build_distribution_post(const types::NodeId& author, crypto::KeyAgreements& author_keys,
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
    const crypto::Wiped wipe_seed(content.group_seed);
    std::string plaintext = json::write(content);
    const WipedText wipe_plain(plaintext);
    crypto::EncryptedPost encrypted = crypto::encrypt_post(plaintext, author_keys, author, members);
    DistributionPost out;
    out.post.author = author;
    out.post.content = std::move(encrypted.content);
    out.post.timestamp_ms = runtime::system_clock()->now_ms();
    // The id is computed from the post, so author, content and timestamp must be set by now. The
    // recipients travel in the visibility, outside the post that is passed in.
    out.post_id = content::compute_post_id(out.post);
    out.visibility = types::PostVisibility{types::PostVisibility::Encrypted{std::move(encrypted.recipients)}};
    return out;
}

// Tries the identities in order and returns the first content that decrypts, parses and names the
// post's author as admin. A failure moves on to the next identity; nullopt means none succeeded or
// the post is not encrypted.
std::optional<GroupKeyDistributionContent> read_distribution_post(const types::Post& post,
                                                                  const types::PostVisibility& visibility,
                                                                  std::span<const IdentityKey> identities) {
    const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&visibility.value);
    if (!enc) return std::nullopt;
    for (const IdentityKey& id : identities) {
        std::optional<std::string> plain;
        try {
            // Failure can show as an exception or as an empty result, and both mean just that this
            // identity cannot read the post.
            plain = crypto::decrypt_post(post.content, id.seed, id.node_id, post.author, enc->recipients);
        } catch (const Error&) {
            continue;
        }
        if (!plain) continue;
        const WipedText wipe_plain(*plain);
        GroupKeyDistributionContent content;
        const crypto::Wiped wipe_seed(content.group_seed);
        try {
            content = json::read<GroupKeyDistributionContent>(*plain);
        } catch (const Error&) {
            continue;
        }
        // The admin field is the content's own claim, so it counts only when it matches the post's
        // author.
        if (content.admin != post.author) {
            util::logger("group_key_distribution")
                ->warn("rejecting group-key-distribution post: claimed admin != post author post_author={} "
                       "claimed_admin={} group_id={}",
                       types::id_to_hex(post.author), types::id_to_hex(content.admin),
                       types::id_to_hex(content.group_id));
            continue;
        }
        // The return value is built before the locals are destroyed, so the wipes do not reach it;
        // wiping that seed is up to the caller.
        return content;
    }
    return std::nullopt;
}

// Chooses the outcome from its arguments alone and writes nothing. Checks on the content come
// first, then who may speak for the group, and last the epochs.
KeyDecision decide(const std::optional<types::GroupKeyRecord>& held, bool held_proven,
                   const GroupKeyDistributionContent& content, const types::NodeId& post_author,
                   bool author_followed) {
    if (content.admin != post_author) return KeyDecision::refuse;
    // The seed must produce the announced public key, or the stored pair would not belong
    // together.
    if (crypto::public_key_from_seed(content.group_seed) != content.group_public_key) return KeyDecision::refuse;
    // The group id is derived from the first public key, so an epoch 1 key can be checked against
    // the id without knowing the admin beforehand.
    const bool proves_itself = content.group_id == crypto::compute_group_id(content.group_public_key);
    if (content.epoch == 1 && !proves_itself) return KeyDecision::refuse;
    if (!held) {
        // Epoch 1 has proved itself above. A later epoch, say 3, has no such proof here and is
        // taken at once only from a followed author; otherwise it stays unverified and may be
        // tried again.
        return content.epoch == 1 || author_followed ? KeyDecision::replace : KeyDecision::unverified_admin;
    }
    if (held->admin != post_author) {
        // Once the first key is proven, its admin is settled and another author is refused for
        // good.
        if (held_proven) return KeyDecision::refuse;
        // The held key was never proven: the group's own first key takes its
        // place; a later epoch of another author waits until one does.
        return content.epoch == 1 ? KeyDecision::replace : KeyDecision::unverified_admin;
    }
    // With epoch 5 held, a post for epoch 3 adds its seed but leaves the current key alone. An
    // equal epoch goes on to replace.
    if (content.epoch < held->epoch) return KeyDecision::store_seed_only;
    return KeyDecision::replace;
}

// Derives the public key from the stored epoch 1 seed and checks that it hashes to the group id.
// Without that seed the answer is false, even if a later epoch is held.
bool holds_proven_first_key(storage::Storage& storage, const types::GroupId& group_id) {
    auto first = storage.get_group_seed(group_id, 1);
    if (!first) return false;
    const crypto::Wiped wipe_first(*first);
    return crypto::compute_group_id(crypto::public_key_from_seed(*first)) == group_id;
}

KeyDecision apply_distribution_post(storage::Storage& storage, const types::Post& post,
                                    const types::PostVisibility& visibility,
                                    std::span<const types::PostingIdentity> identities) {
    std::vector<IdentityKey> keys;
    // Reserving up front avoids a reallocation, which would leave copies of the seeds in freed
    // memory where the wipe below cannot reach them.
    keys.reserve(identities.size());
    for (const auto& id : identities) keys.push_back({id.node_id, id.secret_seed});
    auto content = read_distribution_post(post, visibility, keys);
    for (auto& k : keys) crypto::wipe(k.seed);
    // No identity could read the post, or its admin claim was wrong; storage has not been touched
    // yet.
    if (!content) return KeyDecision::refuse;
    const crypto::Wiped wipe_seed(content->group_seed);

    // Decided against the row as it is inside the write transaction, so two
    // connections applying posts of one group cannot step the key back.
    const KeyDecision decision = storage.transaction([&] {
        const auto held = storage.get_group_key(content->group_id);
        // Looked up only when a row is held, since decide ignores the flag otherwise.
        const bool held_proven = held && holds_proven_first_key(storage, content->group_id);
        const KeyDecision d =
            decide(held, held_proven, *content, post.author, storage::is_followed_author(storage.db(), post.author));
        // A provisional key giving way takes its seeds with it.
        if (d == KeyDecision::replace && held && held->admin != post.author) {
            // Must come before the new seed is stored, or it would be deleted along with the old
            // admin's.
            storage.delete_group_seeds(content->group_id);
        }
        if (d == KeyDecision::store_seed_only) {
            storage.store_group_seed(content->group_id, content->epoch, content->group_seed);
        } else if (d == KeyDecision::replace) {
            types::GroupKeyRecord record;
            record.group_id = content->group_id;
            record.circle_name = content->circle_name;
            record.epoch = content->epoch;
            record.group_public_key = content->group_public_key;
            record.admin = content->admin;
            // The local database clock at the time of applying, not the post's own timestamp.
            record.created_at = static_cast<std::int64_t>(storage.db().now_ms());
            record.canonical_root_post_id = content->canonical_root_post_id;
            storage.create_group_key(record, content->group_seed);
            // Seeds are looked up by group and epoch; holds_proven_first_key relies on finding the
            // one for epoch 1.
            storage.store_group_seed(content->group_id, content->epoch, content->group_seed);
        }
        return d;
    });
    // An unverified post that process_pending tries again is logged on each failed attempt.
    if (decision == KeyDecision::refuse || decision == KeyDecision::unverified_admin) {
        util::logger("group_key_distribution")
            ->warn("rejecting group-key-distribution post: admin not verified for this group post_author={} "
                   "group_id={}",
                   types::id_to_hex(post.author), types::id_to_hex(content->group_id));
    }
    return decision;
}

// False does not mean nothing was written: store_seed_only saves an older seed and still returns
// false.
bool try_apply_distribution_post(storage::Storage& storage, const types::Post& post,
                                 const types::PostVisibility& visibility,
                                 std::span<const types::PostingIdentity> identities) {
    return apply_distribution_post(storage, post, visibility, identities) == KeyDecision::replace;
}

// Applies the stored distribution posts in one pass, then retries those whose admin could not be
// verified yet. The result counts posts that wrote a current key, so one group can add several.
std::size_t process_pending(storage::Storage& storage, std::span<const types::PostingIdentity> identities,
                            std::span<const types::NodeId> skip_authors) {
    std::size_t applied = 0;
    std::vector<storage::PostListItem> waiting;
    for (auto& item : storage.list_posts_with_visibility()) {
        if (std::find(skip_authors.begin(), skip_authors.end(), item.post.author) != skip_authors.end()) continue;
        auto intent = storage.get_post_intent(item.id);
        // Posts without a stored intent, or with another one, are never decrypted here.
        if (!intent || !std::holds_alternative<types::VisibilityIntent::GroupKeyDistribute>(intent->value)) continue;
        switch (apply_distribution_post(storage, item.post, item.visibility, identities)) {
            case KeyDecision::replace: ++applied; break;
            case KeyDecision::unverified_admin: waiting.push_back(std::move(item)); break;
            // A refusal or a stored older seed is final for this run and is not retried.
            default: break;
        }
    }
    // Newest first, a later epoch is met before the first one that proves the
    // admin; each round that writes a key may verify more, so the rounds end.
    for (bool progress = true; progress && !waiting.empty();) {
        progress = false;
        std::vector<storage::PostListItem> still;
        for (auto& item : waiting) {
            const KeyDecision d = apply_distribution_post(storage, item.post, item.visibility, identities);
            if (d == KeyDecision::replace) {
                ++applied;
                progress = true;
            } else if (d == KeyDecision::unverified_admin) {
                // An applied or refused post is not carried over, so a round that made progress
                // leaves a shorter list, and one without progress ends the loop.
                still.push_back(std::move(item));
            }
        }
        waiting = std::move(still);
    }
    return applied;
}

}  // namespace nimbrel::group_key_distribution
