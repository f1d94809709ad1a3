// The newest public profile known for each node, and the name, bio and avatar
// an author shows a given viewer: a named circle profile of a circle that
// lists the viewer, else the author's public profile when it may be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

// What an author shows one viewer; all empty when nothing may be shown.
struct DisplayInfo {
    std::string display_name;
    std::string bio;
    std::optional<types::BlobId> avatar_cid;
    bool operator==(const DisplayInfo&) const = default;
};

class ProfileStore {
public:
    explicit ProfileStore(Db& db) : db_(db) {}

    std::optional<types::PublicProfile> get_profile(const types::NodeId& node_id);
    // Writes the profile unless the stored one is newer (false then); equal
    // times replace. A profile with an empty name and bio is the form peers
    // send each other: it updates the time, the peer lists and the visibility
    // flag, and keeps the stored name, bio and avatar.
    bool store_profile(const types::PublicProfile& profile);
    // The same age rule, but name, bio and avatar are written as given even
    // when empty: for a profile whose name and bio its author signed.
    bool store_signed_profile(const types::PublicProfile& profile);
    std::vector<types::PublicProfile> list_profiles();

    // These three never fail: no row or any failure is nothing / empty.
    std::optional<std::string> get_display_name(const types::NodeId& node_id) noexcept;
    std::vector<types::NodeId> get_peer_anchors(const types::NodeId& node_id) noexcept;
    std::vector<types::NodeId> get_recent_peers(const types::NodeId& node_id) noexcept;

    DisplayInfo resolve_display_for_peer(const types::NodeId& author, const types::NodeId& viewer);

private:
    bool write_profile(const types::PublicProfile& profile, bool keep_stored_name);
    Db& db_;
};

}  // namespace nimbrel::storage
