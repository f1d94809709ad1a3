// Group-key distribution posts: the circle admin's post, encrypted to the
// members, that carries the group's key pair; reading one back for any of the
// node's identities, deciding whether it may change the key held, and applying
// every stored one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/json/schema.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::crypto {
class KeyAgreements;
}  // namespace nimbrel::crypto

namespace nimbrel::group_key_distribution {

struct GroupKeyDistributionContent {
    types::GroupId group_id{};
    std::string circle_name;
    std::uint64_t epoch = 0;
    std::array<std::uint8_t, 32> group_public_key{};
    types::NodeId admin{};
    std::optional<types::PostId> canonical_root_post_id;
    crypto::Seed group_seed{};
};

constexpr auto json_record(json::tag<GroupKeyDistributionContent>) {
    using C = GroupKeyDistributionContent;
    return json::record<C>("GroupKeyDistributionContent",
        json::field("group_id", &C::group_id),
        json::field("circle_name", &C::circle_name),
        json::field("epoch", &C::epoch),
        json::field("group_public_key", &C::group_public_key),
        json::field("admin", &C::admin),
        json::field("canonical_root_post_id", &C::canonical_root_post_id),
        json::field("group_seed", &C::group_seed));
}

struct DistributionPost {
    types::PostId post_id{};
    types::Post post;
    types::PostVisibility visibility;
};

// One of the node's identities that may be a recipient.
struct IdentityKey {
    types::NodeId node_id{};
    crypto::Seed seed{};
};

DistributionPost build_distribution_post(const types::NodeId& author, const crypto::Seed& author_seed,
                                         const types::GroupKeyRecord& group, const crypto::Seed& group_seed,
                                         std::span<const types::NodeId> members);
// The same with the author's agreements: after a rotation wrapped the seed
// for the same members, their content keys cost no new agreement.
DistributionPost build_distribution_post(const types::NodeId& author, crypto::KeyAgreements& author_keys,
                                         const types::GroupKeyRecord& group, const crypto::Seed& group_seed,
                                         std::span<const types::NodeId> members);

// The content of the first identity that decrypts the post to a readable
// content whose admin is the post's author; none otherwise.
std::optional<GroupKeyDistributionContent> read_distribution_post(const types::Post& post,
                                                                  const types::PostVisibility& visibility,
                                                                  std::span<const IdentityKey> identities);

enum class KeyDecision {
    refuse,           // not from the group's admin, or a seed not of the key: nothing is written
    unverified_admin, // no key held and nothing shows the author is the group's admin
    store_seed_only,  // an older epoch: its seed is kept, the current key stays
    replace,          // same or newer epoch: the key row is written
};

// What an accepted content may change, given the key row held for its group.
// A group's id is fixed at its creation as BLAKE3 of its first public key, so
// a key at epoch 1 proves itself when its group id is that hash (only the
// key's maker can name that group) and is forged otherwise. A first key at a
// later epoch cannot be checked: it is taken only from a node this node
// follows, and stays provisional: `held_proven` says whether the held row
// descends from a proven first key (its epoch-1 seed is held and hashes to
// the group id). A provisional row gives way to a proven first key of
// another admin; a proven row changes only by its own admin.
KeyDecision decide(const std::optional<types::GroupKeyRecord>& held, bool held_proven,
                   const GroupKeyDistributionContent& content, const types::NodeId& post_author,
                   bool author_followed);

// Whether the seed held for the group's epoch 1 is the key its id names.
bool holds_proven_first_key(storage::Storage& storage, const types::GroupId& group_id);

// Reads the post with the first identity that can and stores what the
// decision allows, deciding against the key held inside the write
// transaction. The decision taken; a key row was written on replace.
KeyDecision apply_distribution_post(storage::Storage& storage, const types::Post& post,
                                    const types::PostVisibility& visibility,
                                    std::span<const types::PostingIdentity> identities);
// True when the group's key row was written.
bool try_apply_distribution_post(storage::Storage& storage, const types::Post& post,
                                 const types::PostVisibility& visibility,
                                 std::span<const types::PostingIdentity> identities);

// Applies every stored distribution post, newest first; a post whose admin
// could not be verified yet is tried again once another post has written its
// group's first key. Posts by `skip_authors` are passed over. The number
// that wrote a key row.
std::size_t process_pending(storage::Storage& storage, std::span<const types::PostingIdentity> identities,
                            std::span<const types::NodeId> skip_authors = {});

}  // namespace nimbrel::group_key_distribution
