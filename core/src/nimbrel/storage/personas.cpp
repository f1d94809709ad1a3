// Posting personas with sealed seeds, and the default persona setting.
#include "nimbrel/storage/personas.hpp"

#include <algorithm>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/settings.hpp"

namespace nimbrel::storage {

namespace {

// read_row takes these columns by position, so their order must not change. The trailing space
// lets callers append a WHERE or ORDER BY clause directly.
constexpr const char* kColumns = "SELECT node_id, secret_seed, display_name, created_at FROM posting_identities ";

// The row as a persona, or nothing with the reason when an id or the seed is
// not 32 bytes. A seed that does not open reads as malformed.
std::optional<types::PostingIdentity> read_row(Db& db, const Stmt& st, const char** why) {
    auto node_id = blob_to_id32(st.blob_view(0));
    // The blob is opened before its length is judged, so the check for 32 below applies to the
    // opened seed and not to the longer sealed form.
    auto seed = unseal_seed(db, st.blob_view(1), kPostingSeedPurpose);
    std::string display_name = st.text(2);
    std::uint64_t created_at = st.u64(3);
    if (!node_id) {
        *why = "invalid posting identity node_id";
        return std::nullopt;
    }
    if (seed.size() != 32) {
        *why = "invalid posting identity seed";
        return std::nullopt;
    }
    types::PostingIdentity p;
    p.node_id = *node_id;
    // The length check above is what keeps this copy within the seed's bounds.
    std::copy(seed.begin(), seed.end(), p.secret_seed.begin());
    p.display_name = std::move(display_name);
    p.created_at = created_at;
    return p;
}

// Both tests count: the length alone would not rule out stored bytes that carry the mark of a
// sealed value.
bool is_plain_seed(std::span<const std::uint8_t> stored) {
    return stored.size() == 32 && !crypto::DataProtection::looks_sealed(stored);
}

}  // namespace

void PersonaStore::upsert_posting_identity(const types::PostingIdentity& identity) {
    // The look at the stored seed and the write that depends on it share one transaction, so the
    // row cannot change between them.
    db_.transaction([&] {
        auto existing = db_.prepare("SELECT secret_seed FROM posting_identities WHERE node_id = ?1");
        existing.bind(1, identity.node_id);
        if (existing.step() && existing.type(0) == SQLITE_BLOB && is_plain_seed(existing.blob_view(0))) {
            // A seed written before sealing existed: keep it, sealed from now on.
            auto resealed = seal_seed(db_, existing.blob_view(0), kPostingSeedPurpose);
            auto st = db_.prepare(
                "UPDATE posting_identities SET display_name = ?2, secret_seed = ?3 WHERE node_id = ?1");
            // The seed sealed here is the stored one, not the one passed in, and the creation time
            // is not touched.
            st.bind_all(identity.node_id, identity.display_name, resealed);
            st.exec();
            return;
        }
        // Reached for a new id and for one whose seed is already sealed. In the second case the
        // conflict clause drops this seed and time: a persona created at 100 and written again
        // with 900 stays at 100.
        auto sealed = seal_seed(db_, identity.secret_seed, kPostingSeedPurpose);
        auto st = db_.prepare(
            "INSERT INTO posting_identities (node_id, secret_seed, display_name, created_at) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(node_id) DO UPDATE SET display_name = excluded.display_name");
        st.bind_all(identity.node_id, sealed, identity.display_name, identity.created_at);
        st.exec();
    });
}

std::optional<types::PostingIdentity> PersonaStore::get_posting_identity(const types::NodeId& node_id) {
    auto st = db_.prepare(std::string(kColumns) + "WHERE node_id = ?1");
    st.bind(1, node_id);
    if (!st.step()) return std::nullopt;
    const char* why = nullptr;
    auto p = read_row(db_, st, &why);
    // read_row sets the reason on each path that returns nothing, so it is not null here. A
    // missing row was already answered with nullopt; only a malformed one throws.
    if (!p) throw Error(why);
    return p;
}

std::vector<types::PostingIdentity> PersonaStore::list_posting_identities() {
    auto st = db_.prepare(std::string(kColumns) + "ORDER BY created_at ASC");
    std::vector<types::PostingIdentity> out;
    while (st.step()) {
        const char* why = nullptr;
        // The reason is ignored on purpose of the listing: one malformed row does not hide the
        // others.
        if (auto p = read_row(db_, st, &why)) out.push_back(std::move(*p));
    }
    return out;
}

// Counts rows without reading them, so malformed ones are included and the number can exceed the
// length of the list.
std::uint64_t PersonaStore::count_posting_identities() {
    auto st = db_.prepare("SELECT COUNT(*) FROM posting_identities");
    st.step();
    return st.u64(0);
}

void PersonaStore::delete_posting_identity(const types::NodeId& node_id) {
    // Deleting an unknown id removes nothing and is not an error.
    db_.prepare("DELETE FROM posting_identities WHERE node_id = ?1").bind(1, node_id).exec();
}

std::optional<types::NodeId> PersonaStore::get_default_posting_id() {
    auto text = SettingsStore(db_).get_setting(kDefaultPostingIdSetting);
    if (!text) return std::nullopt;
    return types::id_from_hex(*text);
}

void PersonaStore::set_default_posting_id(const types::NodeId& node_id) {
    SettingsStore(db_).set_setting(kDefaultPostingIdSetting, types::id_to_hex(node_id));
}

}  // namespace nimbrel::storage
