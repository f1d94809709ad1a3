// Circle group keys: the current key of each group, the seeds of every epoch
// held (sealed at rest), and the seed wrapped for each member and epoch.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/storage/record_types.hpp"

namespace nimbrel::storage {

using GroupSeed = std::array<std::uint8_t, 32>;
using GroupPublicKey = std::array<std::uint8_t, 32>;

struct GroupSeedEntry {
    types::GroupId group_id{};
    std::uint64_t epoch = 0;
    GroupSeed seed{};
    GroupPublicKey public_key{};
};

class GroupKeyStore {
public:
    explicit GroupKeyStore(Db& db) : db_(db) {}

    // Replaces any row of the same group whole, its seed included.
    void create_group_key(const types::GroupKeyRecord& record, const std::optional<GroupSeed>& seed);
    std::optional<types::GroupKeyRecord> get_group_key(const types::GroupId& group_id);
    // The key of one of our own circles: only a row whose admin is one of
    // own_ids (the network id and every posting identity) counts, since a
    // foreign group's key may carry any circle name.
    std::optional<types::GroupKeyRecord> get_group_key_by_circle(std::string_view circle_name,
                                                                 std::span<const types::NodeId> own_ids);
    std::optional<types::GroupKeyRecord> get_group_by_canonical_root(const types::PostId& root);
    void update_group_epoch(const types::GroupId& group_id, std::uint64_t epoch,
                            const GroupPublicKey& public_key, const std::optional<GroupSeed>& seed);
    // Member keys, seeds of every epoch and the group row, in one transaction.
    void delete_group_key(const types::GroupId& group_id);

    void store_group_seed(const types::GroupId& group_id, std::uint64_t epoch, const GroupSeed& seed);
    std::optional<GroupSeed> get_group_seed(const types::GroupId& group_id, std::uint64_t epoch);
    void delete_group_seeds(const types::GroupId& group_id);
    // Every held seed by (group, epoch), each with the public key of its own seed.
    std::map<std::pair<types::GroupId, std::uint64_t>, std::pair<GroupSeed, GroupPublicKey>>
    get_all_group_seeds_map();
    // Every held seed of a group that has a key row, with the group's current public key.
    std::vector<GroupSeedEntry> get_all_group_seeds();

    void store_group_member_key(const types::GroupId& group_id, const types::GroupMemberKey& key);
    std::vector<types::GroupMemberKey> get_group_member_keys(const types::GroupId& group_id, std::uint64_t epoch);
    std::optional<types::GroupMemberKey> get_my_group_member_key(const types::GroupId& group_id,
                                                                 std::uint64_t epoch,
                                                                 const types::NodeId& member);
    // Each group id of group_keys with the member set of its circle.
    std::map<types::GroupId, std::set<types::NodeId>> get_all_group_members();

    // Maps a row of the seven record columns (group_id, circle_name, epoch,
    // group_public_key, admin, created_at, canonical_root_post_id).
    static types::GroupKeyRecord row_to_group_key(const Stmt& st);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
