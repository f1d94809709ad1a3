// Who may read a post (public, encrypted to recipients, encrypted to a circle
// group) and the wrapped content keys. The compact JSON of a visibility is
// signed by visibility changes, so two writings of one value are identical.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

// One recipient's copy of a post's content key (60 bytes as wrapped; any
// length reads).
struct WrappedKey {
    NodeId recipient{};
    std::vector<std::uint8_t> wrapped_cek;
    bool operator==(const WrappedKey&) const = default;
};

struct PostVisibility {
    struct Public {
        bool operator==(const Public&) const = default;
    };
    struct Encrypted {
        std::vector<WrappedKey> recipients;
        bool operator==(const Encrypted&) const = default;
    };
    struct GroupEncrypted {
        GroupId group_id{};
        std::uint64_t epoch = 0;
        std::vector<std::uint8_t> wrapped_cek;
        bool operator==(const GroupEncrypted&) const = default;
    };
    std::variant<Public, Encrypted, GroupEncrypted> value;

    bool is_public() const { return std::holds_alternative<Public>(value); }
    bool operator==(const PostVisibility&) const = default;
};

// A circle group's private seed wrapped for one member; only ever written.
struct GroupMemberKey {
    NodeId member{};
    std::uint64_t epoch = 0;
    std::vector<std::uint8_t> wrapped_group_key;
    bool operator==(const GroupMemberKey&) const = default;
};

// A circle group's key row, in memory only (the seed is stored beside it).
struct GroupKeyRecord {
    GroupId group_id{};
    std::string circle_name;
    std::uint64_t epoch = 0;
    std::array<std::uint8_t, 32> group_public_key{};
    NodeId admin{};
    std::int64_t created_at = 0;
    std::optional<PostId> canonical_root_post_id;
    bool operator==(const GroupKeyRecord&) const = default;
};

constexpr auto json_record(json::tag<WrappedKey>) {
    return json::record<WrappedKey>("WrappedKey",
        json::field("recipient", &WrappedKey::recipient),
        json::field("wrapped_cek", &WrappedKey::wrapped_cek));
}

constexpr auto json_record(json::tag<PostVisibility::Encrypted>) {
    return json::record<PostVisibility::Encrypted>("Encrypted",
        json::field("recipients", &PostVisibility::Encrypted::recipients));
}

constexpr auto json_record(json::tag<PostVisibility::GroupEncrypted>) {
    using G = PostVisibility::GroupEncrypted;
    return json::record<G>("GroupEncrypted",
        json::field("group_id", &G::group_id),
        json::field("epoch", &G::epoch),
        json::field("wrapped_cek", &G::wrapped_cek));
}

constexpr auto json_enum(json::tag<PostVisibility>) {
    return json::variant_enum<PostVisibility>("PostVisibility", &PostVisibility::value,
        json::unit_variant<PostVisibility::Public>("Public"),
        json::struct_variant<PostVisibility::Encrypted>("Encrypted"),
        json::struct_variant<PostVisibility::GroupEncrypted>("GroupEncrypted"));
}

constexpr auto json_record(json::tag<GroupMemberKey>) {
    return json::record<GroupMemberKey>("GroupMemberKey",
        json::field("member", &GroupMemberKey::member),
        json::field("epoch", &GroupMemberKey::epoch),
        json::field("wrapped_group_key", &GroupMemberKey::wrapped_group_key));
}

}  // namespace nimbrel::types
