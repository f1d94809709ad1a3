// Replication offers of one's own posts and their answer, and group-key
// requests to a circle's administrator with the answer peers read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::protocol {

// Offers posts by id only; the posts themselves are not in the message. priority ranges from 0 to
// 255, with 0 when the sender sets nothing.
struct ReplicationRequestPayload {
    std::vector<types::PostId> post_ids;
    std::uint8_t priority = 0;
    bool operator==(const ReplicationRequestPayload&) const = default;
};

// Sorts ids into two lists. The type does not ensure that they are disjoint or that together they
// cover the ids offered, so an id found in neither has no answer.
struct ReplicationResponsePayload {
    std::vector<types::PostId> accepted;
    std::vector<types::PostId> rejected;
    bool operator==(const ReplicationResponsePayload&) const = default;
};

// known_epoch names the epoch the requester already has; it is 0 unless set, so 0 cannot be told
// apart from a field left unset.
struct GroupKeyRequestPayload {
    types::GroupId group_id{};
    std::uint64_t known_epoch = 0;
    bool operator==(const GroupKeyRequestPayload&) const = default;
};

// member_key may be none while the group's id, epoch, public key and administrator are still
// given, so check it before use. The public key's length is fixed by its array type at 32 bytes.
struct GroupKeyResponsePayload {
    types::GroupId group_id{};
    std::uint64_t epoch = 0;
    std::array<std::uint8_t, 32> group_public_key{};
    types::NodeId admin{};
    std::optional<types::GroupMemberKey> member_key;
    bool operator==(const GroupKeyResponsePayload&) const = default;
};

constexpr auto json_record(json::tag<ReplicationRequestPayload>) {
    using P = ReplicationRequestPayload;
    return json::record<P>("ReplicationRequestPayload",
        json::field("post_ids", &P::post_ids),
        json::field("priority", &P::priority));
}

// The keys alone tell the two lists apart, since both hold the same element type; swapping the
// member pointers would compile and reverse the answer.
constexpr auto json_record(json::tag<ReplicationResponsePayload>) {
    using P = ReplicationResponsePayload;
    return json::record<P>("ReplicationResponsePayload",
        json::field("accepted", &P::accepted),
        json::field("rejected", &P::rejected));
}

constexpr auto json_record(json::tag<GroupKeyRequestPayload>) {
    using P = GroupKeyRequestPayload;
    return json::record<P>("GroupKeyRequestPayload",
        json::field("group_id", &P::group_id),
        json::field("known_epoch", &P::known_epoch));
}

// Only ever written by this node; the reading form takes member_key as
// optional and the other four as required.
constexpr auto json_record(json::tag<GroupKeyResponsePayload>) {
    using P = GroupKeyResponsePayload;
    // member_key is not marked omit_when_none, unlike the NAT texts of the relay records.
    return json::record<P>("GroupKeyResponsePayload",
        json::field("group_id", &P::group_id),
        json::field("epoch", &P::epoch),
        json::field("group_public_key", &P::group_public_key),
        json::field("admin", &P::admin),
        json::field("member_key", &P::member_key));
}

}  // namespace nimbrel::protocol
