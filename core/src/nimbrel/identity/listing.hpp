// The identities of an installation as the identity folders show them.
// Reads only; an identity folder is listed only once it holds its key file.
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
// network key. A key file that is not 32 bytes fails the whole listing with
// "invalid key in {folder name}"; a meta.json that does not read as
// IdentityMeta gives the fallback name and zero times.
std::vector<IdentityInfo> list_identities(const std::filesystem::path& base_dir);

}  // namespace nimbrel::identity
