// One-way pushes of changes to existing content: a node's public profile
// (broadcast form), signed deletions, changed visibility and an author's
// circle profile encrypted for the circle's group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/delete_record.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/profile.hpp"

namespace nimbrel::protocol {

// A list, although it holds the sender's own profile; an empty one is also a valid value of the
// type.
struct ProfileUpdatePayload {
    std::vector<types::PublicProfile> profiles;  // the sender's own, in broadcast form
    bool operator==(const ProfileUpdatePayload&) const = default;
};

// One push can carry several records, so a receiver has to go through the list and not just its
// first entry.
struct DeleteRecordPayload {
    std::vector<types::DeleteRecord> records;
    bool operator==(const DeleteRecordPayload&) const = default;
};

struct VisibilityUpdatePayload {
    std::vector<types::VisibilityUpdate> updates;
    bool operator==(const VisibilityUpdatePayload&) const = default;
};

// Only the profile content is encrypted. The author, circle name, group id, epoch and update time
// travel as plain fields beside it. The defaulted operator== therefore compares the encrypted text
// and wrapped key, not the profile behind them.
struct CircleProfileUpdatePayload {
    types::NodeId author{};
    std::string circle_name;
    types::GroupId group_id{};
    std::uint64_t epoch = 0;
    // Held as text, so its length is that of the encoding, not of the encrypted bytes: 100 bytes
    // become 136 characters, four for each started group of three.
    std::string encrypted_payload;          // standard base64, padded
    // A vector, unlike a fixed array, accepts other lengths, so code using the key cannot take the
    // 60 bytes for granted.
    std::vector<std::uint8_t> wrapped_cek;  // 60 bytes as written; any length reads
    std::uint64_t updated_at = 0;
    bool operator==(const CircleProfileUpdatePayload&) const = default;
};

constexpr auto json_record(json::tag<ProfileUpdatePayload>) {
    using P = ProfileUpdatePayload;
    return json::record<P>("ProfileUpdatePayload", json::field("profiles", &P::profiles));
}

constexpr auto json_record(json::tag<DeleteRecordPayload>) {
    using P = DeleteRecordPayload;
    return json::record<P>("DeleteRecordPayload", json::field("records", &P::records));
}

constexpr auto json_record(json::tag<VisibilityUpdatePayload>) {
    using P = VisibilityUpdatePayload;
    return json::record<P>("VisibilityUpdatePayload", json::field("updates", &P::updates));
}

// Lists all seven members, none marked as defaulted or left out. encrypted_payload goes in as the
// string it already is; no base64 step happens here.
constexpr auto json_record(json::tag<CircleProfileUpdatePayload>) {
    using P = CircleProfileUpdatePayload;
    return json::record<P>("CircleProfileUpdatePayload",
        json::field("author", &P::author),
        json::field("circle_name", &P::circle_name),
        json::field("group_id", &P::group_id),
        json::field("epoch", &P::epoch),
        json::field("encrypted_payload", &P::encrypted_payload),
        json::field("wrapped_cek", &P::wrapped_cek),
        json::field("updated_at", &P::updated_at));
}

}  // namespace nimbrel::protocol
