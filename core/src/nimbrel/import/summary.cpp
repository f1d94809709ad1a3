/*
 * Reads an archive's manifest for a preview and turns an archive into a new identity folder. Both
 * calls open the archive themselves and take the node id from its manifest. The import runs its
 * checks in order, key present, id well formed, key matching id, and writes only after the last
 * one has passed.
 */
#include "nimbrel/import/summary.hpp"

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/export/format.hpp"
#include "nimbrel/identity/staged_folder.hpp"
#include "nimbrel/import/archive.hpp"
#include "nimbrel/types/identity_meta.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::imports {
namespace {

auto log() { return util::logger("import"); }

// The id becomes a folder name and is compared with id_to_hex output, so only 64 characters of 0-9
// and a-f pass; upper case is refused.
bool is_lower_hex_id(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::uint64_t now_ms() { return exports::now_ms(); }

ImportSummary read_import_summary(const std::filesystem::path& archive) {
    ZipReader zip(archive);
    const auto m = read_manifest(zip);
    ImportSummary s;
    s.node_id = m.node_id;
    s.scope = std::string(exports::variant_name(m.scope));
    s.export_date = m.export_date;
    s.post_count = m.post_count;
    s.blob_count = m.blob_count;
    // Presence only: the members are not read here, so a key listed as present may still fail the
    // import's checks.
    s.has_identity_key = zip.find(exports::kKeyMember).has_value();
    s.has_follows = zip.find(exports::kFollowsMember).has_value();
    s.has_settings = zip.find(exports::kSettingsMember).has_value();
    return s;
}

std::string import_as_identity(const std::filesystem::path& archive, const std::filesystem::path& data_dir) {
    ZipReader zip(archive);
    const auto m = read_manifest(zip);
    const auto key_index = zip.find(exports::kKeyMember);
    if (!key_index) throw Error("Export doesn't contain an identity key");
    std::vector<std::uint8_t> key = zip.read(*key_index, kKeyMaxBytes);
    // Declared after key, so it runs before the vector is freed, on return and on each throw
    // below.
    struct WipeKey {
        std::vector<std::uint8_t>& k;
        ~WipeKey() { crypto::wipe(k); }
    } wipe_key{key};

    if (!is_lower_hex_id(m.node_id)) throw Error("invalid node id in archive manifest");
    const std::string short_id = m.node_id.substr(0, 12);
    // The folder is named by the manifest: its key must be the one that id is
    // the public half of, or the identity could never open.
    bool matches = key.size() == 32;
    if (matches) {
        crypto::Seed seed;
        std::copy(key.begin(), key.end(), seed.begin());
        // Wipes the second copy of the key when this block ends.
        crypto::Wiped wipe_seed(seed);
        matches = types::id_to_hex(crypto::public_key_from_seed(seed)) == m.node_id;
    }
    if (!matches) throw Error("identity key in archive does not match node id " + short_id);

    const std::uint64_t now = now_ms();
    types::IdentityMeta meta{"Imported " + short_id, now, now};
    identity::write_new_identity_folder(data_dir, m.node_id, key,
                                        types::write_identity_meta(meta, types::MetaKeyOrder::Alphabetical));
    log()->info("Imported identity from ZIP \u2014 switch to it to restore data identity={}", m.node_id);
    return m.node_id;
}

}  // namespace nimbrel::imports
