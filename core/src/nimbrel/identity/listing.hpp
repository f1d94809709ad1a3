// The identities of an installation as the identity folders show them.
// Reads only; an identity folder is listed only once it holds its key file,
// and a folder whose key file is damaged is left out of the listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::identity {

struct IdentityInfo {
    std::string node_id_hex;
    std::string display_name;  // from meta.json, else the id's first 12 hex digits
    types::NodeId node_id{};
    std::uint64_t created_at = 0;    // from meta.json, else 0
    std::uint64_t last_used_at = 0;  // from meta.json, else 0
    bool operator==(const IdentityInfo&) const = default;
};

// Every folder of base_dir/identities (a link to a folder does not count)
// that holds `identity.key`, newest last_used_at first; equal times keep
// the order in which the folder listing gave them. The id is the public key
// of the key file, except for a folder named by an id (64 lowercase hex
// digits): that name is the id the folder is opened, switched to and
// deleted by, which stays when the node's opening gave the folder a new
// network key. A key file that is not 32 bytes or cannot be read leaves its
// folder out (logged by name and reason, never with key bytes) and the rest
// listed; a meta.json that does not read as IdentityMeta gives the fallback
// name and zero times.
std::vector<IdentityInfo> list_identities(const std::filesystem::path& base_dir);

// A folder left out for its key file: its name and why, "invalid key in
// {folder name}" for a key file that is not 32 bytes.
struct DamagedFolder {
    std::string name;
    std::string reason;
};

struct IdentityScan {
    std::vector<IdentityInfo> identities;  // as list_identities gives them
    std::vector<DamagedFolder> damaged;    // in the order of the folder listing
};

// The listing together with the folders it left out, for the start's choice
// of an identity when none is named.
IdentityScan scan_identities(const std::filesystem::path& base_dir);

}  // namespace nimbrel::identity
