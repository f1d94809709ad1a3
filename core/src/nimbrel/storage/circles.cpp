// Circles, members and circle profiles.
#include "nimbrel/storage/circles.hpp"

#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// read_profile reads these columns by position, so their order must change in both places
// together. The trailing space lets callers append a WHERE clause directly.
constexpr const char* kProfileColumns =
    "SELECT author, circle_name, display_name, bio, avatar_cid, updated_at FROM circle_profiles ";

// Expects a statement already stepped onto a row selected with kProfileColumns.
types::CircleProfile read_profile(const Stmt& st) {
    types::CircleProfile p;
    p.author = blob_to_nodeid(st.blob_view(0));
    p.circle_name = st.text(1);
    p.display_name = st.text(2);
    p.bio = st.text(3);
    // The avatar is optional: NULL, a value of another type, or a blob that is not a 32-byte id
    // leaves avatar_cid at its default instead of failing the whole profile.
    if (st.type(4) == SQLITE_BLOB) {
        if (auto id = blob_to_id32(st.blob_view(4))) p.avatar_cid = types::BlobId(*id);
    }
    p.updated_at = st.u64(5);
    return p;
}

}  // namespace

// A name that clashes with an existing unique one is ignored without an error, and the first
// created_at stands.
void CircleStore::create_circle(std::string_view name) {
    auto st = db_.prepare("INSERT OR IGNORE INTO circles (name, created_at) VALUES (?1, ?2)");
    st.bind_all(name, db_.now_ms());
    st.exec();
}

// Both deletes share one transaction, so a failure cannot leave the circle standing with its
// members gone. No statement here touches circle_profiles; those rows are removed through
// delete_circle_profile.
void CircleStore::delete_circle(std::string_view name) {
    db_.transaction([&] {
        db_.prepare("DELETE FROM circle_members WHERE circle_name = ?1").bind(1, name).exec();
        db_.prepare("DELETE FROM circles WHERE name = ?1").bind(1, name).exec();
    });
}

std::vector<types::Circle> CircleStore::list_circles() {
    std::vector<types::Circle> out;
    auto st = db_.prepare("SELECT name, created_at FROM circles ORDER BY name");
    while (st.step()) {
        types::Circle c;
        c.name = st.text(0);
        c.created_at = st.u64(1);
        // Runs a second query while the outer one is still being stepped, one per circle: 20
        // circles take 21 queries. It reads c.name, so it must come before the move below.
        c.members = get_circle_members(c.name);
        out.push_back(std::move(c));
    }
    return out;
}

// Adding a known member again is ignored where the pair is unique, keeping the first added_at. The
// circle's existence is not checked by this code.
void CircleStore::add_circle_member(std::string_view circle_name, const types::NodeId& node_id) {
    auto st = db_.prepare(
        "INSERT OR IGNORE INTO circle_members (circle_name, node_id, added_at) VALUES (?1, ?2, ?3)");
    st.bind_all(circle_name, node_id, db_.now_ms());
    st.exec();
}

void CircleStore::remove_circle_member(std::string_view circle_name, const types::NodeId& node_id) {
    auto st = db_.prepare("DELETE FROM circle_members WHERE circle_name = ?1 AND node_id = ?2");
    st.bind_all(circle_name, node_id);
    st.exec();
}

// An unknown circle and one without members both give an empty list. The query has no ORDER BY, so
// callers must not rely on the order.
std::vector<types::NodeId> CircleStore::get_circle_members(std::string_view circle_name) {
    std::vector<types::NodeId> out;
    auto st = db_.prepare("SELECT node_id FROM circle_members WHERE circle_name = ?1");
    st.bind(1, circle_name);
    while (st.step()) out.push_back(blob_to_nodeid(st.blob_view(0)));
    return out;
}

// Nothing is returned only when there is no row. A row written by store_encrypted_circle_profile
// does come back, with an empty display name and bio.
std::optional<types::CircleProfile> CircleStore::get_circle_profile(const types::NodeId& author,
                                                                    std::string_view circle_name) {
    auto st = db_.prepare(std::string(kProfileColumns) + "WHERE author = ?1 AND circle_name = ?2");
    st.bind_all(author, circle_name);
    if (!st.step()) return std::nullopt;
    return read_profile(st);
}

std::vector<types::CircleProfile> CircleStore::list_circle_profiles_for_author(const types::NodeId& author) {
    std::vector<types::CircleProfile> out;
    auto st = db_.prepare(std::string(kProfileColumns) + "WHERE author = ?1 ORDER BY updated_at DESC");
    st.bind(1, author);
    while (st.step()) out.push_back(read_profile(st));
    return out;
}

// REPLACE deletes a clashing row and inserts a fresh one, so columns not named here take their
// defaults instead of keeping old values. A plain profile saved over an encrypted one therefore
// does not carry over its payload, wrapped key, group or epoch.
void CircleStore::set_circle_profile(const types::CircleProfile& profile) {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO circle_profiles (author, circle_name, display_name, bio, avatar_cid, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind_all(profile.author, profile.circle_name, profile.display_name, profile.bio, profile.avatar_cid,
                profile.updated_at);
    st.exec();
}

// Stores the readable fields and the encrypted form in one row, so both get_circle_profile and
// get_encrypted_circle_profile can serve it. The row is keyed by the author and circle_name
// arguments; the same fields inside `profile` are not used.
void CircleStore::store_remote_circle_profile(const types::NodeId& author, std::string_view circle_name,
                                              const types::CircleProfile& profile,
                                              std::string_view encrypted_payload,
                                              std::span<const std::uint8_t> wrapped_cek,
                                              const types::GroupId& group_id, std::uint64_t epoch) {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO circle_profiles (author, circle_name, display_name, bio, avatar_cid, updated_at, "
        "encrypted_payload, wrapped_cek, group_id, epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    st.bind_all(author, circle_name, profile.display_name, profile.bio, profile.avatar_cid, profile.updated_at,
                encrypted_payload, wrapped_cek, group_id, epoch);
    st.exec();
}

// Stores a profile of which only the encrypted form is at hand. The empty strings stand in for the
// display name and bio, and avatar_cid is left to its default; replacing an earlier row discards
// the readable fields it had.
void CircleStore::store_encrypted_circle_profile(const types::NodeId& author, std::string_view circle_name,
                                                 std::string_view encrypted_payload,
                                                 std::span<const std::uint8_t> wrapped_cek,
                                                 const types::GroupId& group_id, std::uint64_t epoch,
                                                 std::uint64_t updated_at) {
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO circle_profiles (author, circle_name, display_name, bio, updated_at, "
        "encrypted_payload, wrapped_cek, group_id, epoch) VALUES (?1, ?2, '', '', ?3, ?4, ?5, ?6, ?7)");
    st.bind_all(author, circle_name, updated_at, encrypted_payload, wrapped_cek, group_id, epoch);
    st.exec();
}

// The IS NOT NULL test tells rows with a payload from plain ones, so a profile that exists only in
// readable form gives nothing here.
std::optional<EncryptedCircleProfile> CircleStore::get_encrypted_circle_profile(const types::NodeId& author,
                                                                                std::string_view circle_name) {
    auto st = db_.prepare(
        "SELECT encrypted_payload, wrapped_cek, group_id, epoch FROM circle_profiles "
        "WHERE author = ?1 AND circle_name = ?2 AND encrypted_payload IS NOT NULL");
    st.bind_all(author, circle_name);
    if (!st.step()) return std::nullopt;
    EncryptedCircleProfile out;
    out.encrypted_payload = st.text(0);
    out.wrapped_cek = st.blob(1);
    out.epoch = st.u64(3);
    // The group id is read through the node id converter and then wrapped in its own type; it is
    // column 2, although epoch, column 3, is read first.
    out.group_id = types::GroupId(blob_to_nodeid(st.blob_view(2)));
    return out;
}

// Readable and encrypted forms share a row, so both go together; deleting a profile that is not
// there changes nothing.
void CircleStore::delete_circle_profile(const types::NodeId& author, std::string_view circle_name) {
    auto st = db_.prepare("DELETE FROM circle_profiles WHERE author = ?1 AND circle_name = ?2");
    st.bind_all(author, circle_name);
    st.exec();
}

}  // namespace nimbrel::storage
