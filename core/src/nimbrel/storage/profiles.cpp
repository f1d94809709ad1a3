// Profile rows. The age check and the write run in one transaction, so two
// connections storing profiles of one node can never leave the older one.
#include "nimbrel/storage/profiles.hpp"

#include "nimbrel/storage/convert.hpp"

namespace nimbrel::storage {

namespace {

// read_profile takes these columns by position, 0 for node_id through 8 for avatar_cid, so a
// change to their order here must be made there too.
constexpr const char* kSelectProfile =
    "SELECT node_id, display_name, bio, updated_at, anchors, recent_peers, preferred_peers, public_visible, "
    "avatar_cid FROM profiles";

// A column that does not hold text, such as NULL, gives an empty list and never reaches the JSON
// parser.
std::vector<types::NodeId> lenient_id_list(const Stmt& st, int col) {
    if (st.type(col) != SQLITE_TEXT) return {};
    return parse_anchors_json(st.text(col));
}

// NULL, another type, or a blob that blob_to_id32 does not accept gives no id, so a bad avatar
// value does not lose the rest of the profile.
std::optional<types::BlobId> optional_blob_id(const Stmt& st, int col) {
    if (st.type(col) != SQLITE_BLOB) return std::nullopt;
    if (auto id = blob_to_id32(st.blob_view(col))) return types::BlobId(*id);
    return std::nullopt;
}

types::PublicProfile read_profile(const Stmt& st) {
    types::PublicProfile p;
    p.node_id = blob_to_nodeid(st.blob_view(0));
    p.display_name = st.text(1);
    p.bio = st.text(2);
    p.updated_at = st.u64(3);
    p.anchors = parse_anchors_json(st.text(4));
    p.recent_peers = lenient_id_list(st, 5);
    p.preferred_peers = lenient_id_list(st, 6);
    // Only a stored integer 0 hides the profile: NULL or a value of another type reads as visible.
    p.public_visible = st.type(7) != SQLITE_INTEGER || st.int64(7) != 0;
    p.avatar_cid = optional_blob_id(st, 8);
    return p;
}

// One id-list column of a profile; never fails.
std::vector<types::NodeId> id_list_column(Db& db, const char* sql, const types::NodeId& node_id) noexcept {
    // An exception leaving a noexcept function would end the process, so the try has to surround
    // the whole read.
    try {
        auto st = db.prepare(sql);
        st.bind(1, node_id);
        if (!st.step()) return {};
        return lenient_id_list(st, 0);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::optional<types::PublicProfile> ProfileStore::get_profile(const types::NodeId& node_id) {
    auto st = db_.prepare(std::string(kSelectProfile) + " WHERE node_id = ?1");
    st.bind(1, node_id);
    if (!st.step()) return std::nullopt;
    return read_profile(st);
}

bool ProfileStore::store_profile(const types::PublicProfile& profile) {
    // The stored name is kept only when both name and bio are empty; an empty name with the bio
    // "x" is written as given and clears the stored name.
    return write_profile(profile, profile.display_name.empty() && profile.bio.empty());
}

bool ProfileStore::store_signed_profile(const types::PublicProfile& profile) {
    return write_profile(profile, false);
}

bool ProfileStore::write_profile(const types::PublicProfile& profile, bool keep_stored_name) {
    return db_.transaction([&] {
        bool stored_row = false;
        {
            // With 200 stored, an offered 150 returns false before anything is written, while 200
            // or 201 goes on to the write.
            auto st = db_.prepare("SELECT updated_at FROM profiles WHERE node_id = ?1");
            st.bind(1, profile.node_id);
            if (st.step()) {
                stored_row = true;
                // A stored time that does not read as an integer does not hold
                // the offered profile back.
                if (st.type(0) == SQLITE_INTEGER && st.u64(0) > profile.updated_at) return false;
            }
        }
        const std::string anchors = node_ids_to_json(profile.anchors);
        const std::string recent = node_ids_to_json(profile.recent_peers);
        const std::string preferred = node_ids_to_json(profile.preferred_peers);
        // Without a stored row there is no name to keep, so even a nameless profile takes the
        // insert below, empty name and bio included.
        if (stored_row && keep_stored_name) {
            // Leaving display_name and bio out of the SET list is what keeps them. COALESCE keeps
            // the stored avatar only when the profile brings none; an avatar it does bring
            // replaces the stored one.
            auto st = db_.prepare(
                "UPDATE profiles SET updated_at = ?2, anchors = ?3, recent_peers = ?4, preferred_peers = ?5, "
                "public_visible = ?6, avatar_cid = COALESCE(?7, avatar_cid) WHERE node_id = ?1");
            st.bind_all(profile.node_id, profile.updated_at, anchors, recent, preferred, profile.public_visible,
                        profile.avatar_cid);
            st.exec();
            return true;
        }
        // REPLACE removes the old row and inserts a new one, so nothing carries over: a profile
        // without an avatar clears the stored one, and a column left out of this list would fall
        // back to its default.
        auto st = db_.prepare(
            "INSERT OR REPLACE INTO profiles (node_id, display_name, bio, updated_at, anchors, recent_peers, "
            "preferred_peers, public_visible, avatar_cid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        st.bind_all(profile.node_id, profile.display_name, profile.bio, profile.updated_at, anchors, recent,
                    preferred, profile.public_visible, profile.avatar_cid);
        st.exec();
        return true;
    });
}

std::vector<types::PublicProfile> ProfileStore::list_profiles() {
    std::vector<types::PublicProfile> out;
    auto st = db_.prepare(kSelectProfile);
    while (st.step()) out.push_back(read_profile(st));
    return out;
}

std::optional<std::string> ProfileStore::get_display_name(const types::NodeId& node_id) noexcept {
    try {
        auto st = db_.prepare("SELECT display_name FROM profiles WHERE node_id = ?1");
        st.bind(1, node_id);
        // A missing row and a name that is not text both give nothing, but a stored empty name
        // comes back as an empty string.
        if (!st.step() || st.type(0) != SQLITE_TEXT) return std::nullopt;
        return st.text(0);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<types::NodeId> ProfileStore::get_peer_anchors(const types::NodeId& node_id) noexcept {
    return id_list_column(db_, "SELECT anchors FROM profiles WHERE node_id = ?1", node_id);
}

std::vector<types::NodeId> ProfileStore::get_recent_peers(const types::NodeId& node_id) noexcept {
    return id_list_column(db_, "SELECT recent_peers FROM profiles WHERE node_id = ?1", node_id);
}

DisplayInfo ProfileStore::resolve_display_for_peer(const types::NodeId& author, const types::NodeId& viewer) {
    {
        auto st = db_.prepare(
            "SELECT cp.display_name, cp.bio, cp.avatar_cid, cp.updated_at FROM circle_profiles cp "
            "INNER JOIN circle_members cm ON cp.circle_name = cm.circle_name "
            "WHERE cp.author = ?1 AND cm.node_id = ?2 ORDER BY cp.updated_at DESC LIMIT 1");
        st.bind_all(author, viewer);
        if (st.step()) {
            std::string name = st.text(0);
            if (!name.empty()) return DisplayInfo{std::move(name), st.text(1), optional_blob_id(st, 2)};
        }
    }
    {
        // On a member's node the circle's members are not listed, but the
        // circle's group key is held with the author as its admin. Never
        // for an author of this node's own.
        auto st = db_.prepare(
            "SELECT cp.display_name, cp.bio, cp.avatar_cid FROM circle_profiles cp "
            "WHERE cp.author = ?1 AND cp.author != ?2 AND cp.display_name != '' "
            "AND cp.author NOT IN (SELECT node_id FROM posting_identities) AND EXISTS ("
            "SELECT 1 FROM group_keys gk WHERE gk.admin = cp.author AND "
            "(gk.group_id = cp.group_id OR gk.circle_name = cp.circle_name)) "
            "ORDER BY cp.updated_at DESC LIMIT 1");
        // The viewer is bound as ?2 to rule out an author viewing itself. Unnamed rows are
        // filtered before LIMIT 1, so the newest named row is taken. A NULL group_id matches no
        // key, yet the row can still qualify through circle_name.
        st.bind_all(author, viewer);
        if (st.step()) return DisplayInfo{st.text(0), st.text(1), optional_blob_id(st, 2)};
    }
    // Encrypted-only circle rows have an empty name: the public profile stands in.
    auto profile = get_profile(author);
    // A profile not marked visible is treated like a missing one: both end in the empty
    // DisplayInfo below.
    if (profile && profile->public_visible) {
        return DisplayInfo{profile->display_name, profile->bio, profile->avatar_cid};
    }
    return {};
}

}  // namespace nimbrel::storage
