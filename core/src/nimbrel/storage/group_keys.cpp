// Group keys, group seeds (sealed) and member keys.
#include "nimbrel/storage/group_keys.hpp"

#include <algorithm>

#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/storage/circles.hpp"
#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// Stores and reads group key material in three tables: group_keys for a group's current epoch,
// group_seeds for seeds by group and epoch, group_member_keys for wrapped keys by member. Seeds
// pass through seal_seed on the way in and unseal_seed on the way out, both with
// kGroupSeedPurpose. The tables are written separately, so a caller that moves a group to a new
// epoch also calls store_group_seed and store_group_member_key if lookups at that epoch are to
// find them. This column list must keep the order in which row_to_group_key reads it by index.
constexpr const char* kRecordColumns =
    "SELECT group_id, circle_name, epoch, group_public_key, admin, created_at, canonical_root_post_id "
    "FROM group_keys ";

// The where text is appended to the column list and must use ?1 for the key. When several rows
// match, just the first is returned, in no set order.
template <class Key>
std::optional<types::GroupKeyRecord> first_record(Db& db, const std::string& where, const Key& key) {
    auto st = db.prepare(kRecordColumns + where);
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return GroupKeyStore::row_to_group_key(st);
}

std::optional<std::vector<std::uint8_t>> sealed_or_null(Db& db, const std::optional<GroupSeed>& seed) {
    if (!seed) return std::nullopt;
    return seal_seed(db, *seed, kGroupSeedPurpose);
}

// Checks the length before the copy, since the target array is fixed at 32 bytes; 31 or 33 bytes
// give nothing, which the callers turn into an error.
std::optional<GroupSeed> to_seed(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != 32) return std::nullopt;
    GroupSeed seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

// Expects member, epoch and wrapped key in columns 0 to 2, so both member key queries select them
// in that order.
types::GroupMemberKey read_member_key(const Stmt& st) {
    types::GroupMemberKey key;
    key.member = blob_to_nodeid(st.blob_view(0));
    key.epoch = st.u64(1);
    key.wrapped_group_key = st.blob(2);
    return key;
}

}  // namespace

types::GroupKeyRecord GroupKeyStore::row_to_group_key(const Stmt& st) {
    auto group_id = st.blob_view(0);
    std::string circle_name = st.text(1);
    std::uint64_t epoch = st.u64(2);
    auto public_key = st.blob_view(3);
    auto admin = st.blob_view(4);
    std::uint64_t created_at = st.u64(5);
    auto root = st.opt_blob(6);

    types::GroupKeyRecord record;
    // The root is optional: a null column leaves canonical_root_post_id unset.
    if (root) record.canonical_root_post_id = blob_to_postid(*root);
    record.group_id = types::GroupId(blob_to_nodeid(group_id));
    // Without this check a longer blob would be copied past the end of the key array, and a
    // shorter one would fill only part of it.
    if (public_key.size() != 32) throw Error("invalid group public key");
    std::copy(public_key.begin(), public_key.end(), record.group_public_key.begin());
    record.admin = blob_to_nodeid(admin);
    record.circle_name = std::move(circle_name);
    record.epoch = epoch;
    record.created_at = created_at;
    return record;
}

// The seed goes into the group row alone; get_group_seed reads group_seeds, which store_group_seed
// fills.
void GroupKeyStore::create_group_key(const types::GroupKeyRecord& record, const std::optional<GroupSeed>& seed) {
    auto sealed = sealed_or_null(db_, seed);
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO group_keys (group_id, circle_name, epoch, group_public_key, group_seed, admin, "
        "created_at, canonical_root_post_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind_all(record.group_id, record.circle_name, record.epoch, record.group_public_key, sealed, record.admin,
                record.created_at, record.canonical_root_post_id);
    st.exec();
}

std::optional<types::GroupKeyRecord> GroupKeyStore::get_group_key(const types::GroupId& group_id) {
    return first_record(db_, "WHERE group_id = ?1", group_id);
}

std::optional<types::GroupKeyRecord> GroupKeyStore::get_group_key_by_circle(std::string_view circle_name,
                                                                           std::span<const types::NodeId> own_ids) {
    // Oldest first, with group_id breaking ties, so the same rows give the same choice each time.
    // With a foreign row created at 100 and own rows at 200 and 300, the one from 200 is returned;
    // an empty own_ids matches nothing.
    auto st = db_.prepare(std::string(kRecordColumns) + "WHERE circle_name = ?1 ORDER BY created_at, group_id");
    st.bind(1, circle_name);
    while (st.step()) {
        auto record = row_to_group_key(st);
        if (std::find(own_ids.begin(), own_ids.end(), record.admin) != own_ids.end()) return record;
    }
    return std::nullopt;
}

std::optional<types::GroupKeyRecord> GroupKeyStore::get_group_by_canonical_root(const types::PostId& root) {
    return first_record(db_, "WHERE canonical_root_post_id = ?1", root);
}

// Moves the existing row to the given epoch and leaves name, admin, creation time and root alone.
// Without a seed, the group_seed column loses the one it had. A group with no row is not created.
void GroupKeyStore::update_group_epoch(const types::GroupId& group_id, std::uint64_t epoch,
                                       const GroupPublicKey& public_key, const std::optional<GroupSeed>& seed) {
    auto sealed = sealed_or_null(db_, seed);
    auto st = db_.prepare(
        "UPDATE group_keys SET epoch = ?1, group_public_key = ?2, group_seed = ?3 WHERE group_id = ?4");
    st.bind_all(epoch, public_key, sealed, group_id);
    st.exec();
}

void GroupKeyStore::delete_group_key(const types::GroupId& group_id) {
    db_.transaction([&] {
        db_.prepare("DELETE FROM group_member_keys WHERE group_id = ?1").bind(1, group_id).exec();
        db_.prepare("DELETE FROM group_seeds WHERE group_id = ?1").bind(1, group_id).exec();
        db_.prepare("DELETE FROM group_keys WHERE group_id = ?1").bind(1, group_id).exec();
    });
}

void GroupKeyStore::store_group_seed(const types::GroupId& group_id, std::uint64_t epoch, const GroupSeed& seed) {
    auto sealed = seal_seed(db_, seed, kGroupSeedPurpose);
    auto st = db_.prepare("INSERT OR REPLACE INTO group_seeds (group_id, epoch, group_seed) VALUES (?1, ?2, ?3)");
    st.bind_all(group_id, epoch, sealed);
    st.exec();
}

// A missing row gives nothing, while a stored seed that does not unseal to 32 bytes throws, so
// damage is not taken for a seed never held.
std::optional<GroupSeed> GroupKeyStore::get_group_seed(const types::GroupId& group_id, std::uint64_t epoch) {
    auto st = db_.prepare("SELECT group_seed FROM group_seeds WHERE group_id = ?1 AND epoch = ?2");
    st.bind_all(group_id, epoch);
    if (!st.step()) return std::nullopt;
    auto seed = to_seed(unseal_seed(db_, st.blob_view(0), kGroupSeedPurpose));
    if (!seed) throw Error("invalid group seed");
    return seed;
}

void GroupKeyStore::delete_group_seeds(const types::GroupId& group_id) {
    db_.prepare("DELETE FROM group_seeds WHERE group_id = ?1").bind(1, group_id).exec();
}

std::map<std::pair<types::GroupId, std::uint64_t>, std::pair<GroupSeed, GroupPublicKey>>
GroupKeyStore::get_all_group_seeds_map() {
    std::map<std::pair<types::GroupId, std::uint64_t>, std::pair<GroupSeed, GroupPublicKey>> out;
    auto st = db_.prepare("SELECT group_id, epoch, group_seed FROM group_seeds");
    while (st.step()) {
        auto group_id = types::GroupId(blob_to_nodeid(st.blob_view(0)));
        std::uint64_t epoch = st.u64(1);
        auto seed = to_seed(unseal_seed(db_, st.blob_view(2), kGroupSeedPurpose));
        if (!seed) throw Error("invalid seed");
        // The public key is computed from the seed, not read from group_keys, so seeds of past
        // epochs keep their matching key and groups with no key row are included.
        out[{group_id, epoch}] = {*seed, crypto::public_key_from_seed(*seed)};
    }
    return out;
}

std::vector<GroupSeedEntry> GroupKeyStore::get_all_group_seeds() {
    std::vector<GroupSeedEntry> out;
    // The join repeats the group's key row for each seed: seeds for epochs 1, 2 and 3 give three
    // entries with the same public_key.
    auto st = db_.prepare(
        "SELECT gs.group_id, gs.epoch, gs.group_seed, gk.group_public_key FROM group_seeds gs "
        "INNER JOIN group_keys gk ON gs.group_id = gk.group_id");
    while (st.step()) {
        GroupSeedEntry e;
        e.group_id = types::GroupId(blob_to_nodeid(st.blob_view(0)));
        e.epoch = st.u64(1);
        auto seed = to_seed(unseal_seed(db_, st.blob_view(2), kGroupSeedPurpose));
        if (!seed) throw Error("invalid seed");
        e.seed = *seed;
        auto pk = st.blob_view(3);
        if (pk.size() != 32) throw Error("invalid pubkey");
        std::copy(pk.begin(), pk.end(), e.public_key.begin());
        out.push_back(e);
    }
    return out;
}

void GroupKeyStore::store_group_member_key(const types::GroupId& group_id, const types::GroupMemberKey& key) {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO group_member_keys (group_id, member, epoch, wrapped_group_key) "
        "VALUES (?1, ?2, ?3, ?4)");
    st.bind_all(group_id, key.member, key.epoch, key.wrapped_group_key);
    st.exec();
}

std::vector<types::GroupMemberKey> GroupKeyStore::get_group_member_keys(const types::GroupId& group_id,
                                                                        std::uint64_t epoch) {
    std::vector<types::GroupMemberKey> out;
    auto st = db_.prepare(
        "SELECT member, epoch, wrapped_group_key FROM group_member_keys WHERE group_id = ?1 AND epoch = ?2");
    st.bind_all(group_id, epoch);
    while (st.step()) out.push_back(read_member_key(st));
    return out;
}

// Nothing means no key is stored for this member at this exact epoch; keys of other epochs are not
// tried.
std::optional<types::GroupMemberKey> GroupKeyStore::get_my_group_member_key(const types::GroupId& group_id,
                                                                            std::uint64_t epoch,
                                                                            const types::NodeId& member) {
    auto st = db_.prepare(
        "SELECT member, epoch, wrapped_group_key FROM group_member_keys "
        "WHERE group_id = ?1 AND epoch = ?2 AND member = ?3");
    st.bind_all(group_id, epoch, member);
    if (!st.step()) return std::nullopt;
    return read_member_key(st);
}

std::map<types::GroupId, std::set<types::NodeId>> GroupKeyStore::get_all_group_members() {
    std::map<types::GroupId, std::set<types::NodeId>> out;
    CircleStore circles(db_);
    auto st = db_.prepare("SELECT group_id, circle_name FROM group_keys");
    while (st.step()) {
        auto group_id = types::GroupId(blob_to_nodeid(st.blob_view(0)));
        // Members come from the circle of that name, not from group_member_keys, so a member with
        // no wrapped key yet is listed too.
        auto members = circles.get_circle_members(st.text(1));
        out[group_id] = std::set<types::NodeId>(members.begin(), members.end());
    }
    return out;
}

}  // namespace nimbrel::storage
