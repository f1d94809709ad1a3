// The identity folders read into the listing: key file, id and meta.json of
// each; a folder whose key file is damaged is set aside with its reason.
#include "nimbrel/identity/listing.hpp"

#include <algorithm>

#include "nimbrel/identity/layout.hpp"
#include "nimbrel/types/identity_meta.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::identity {

namespace fs = std::filesystem;

IdentityScan scan_identities(const fs::path& base_dir) {
    const fs::path identities = base_dir / kIdentitiesFolder;
    IdentityScan scan;
    std::vector<IdentityInfo>& list = scan.identities;
    if (!entry_exists(identities)) return scan;
    std::error_code ec;
    fs::directory_iterator it(identities, ec);
    if (ec) throw Error("cannot list folder " + identities.string() + ": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec) throw Error("cannot inspect " + it->path().string() + ": " + status_ec.message());
        if (status.type() != fs::file_type::directory) continue;
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        const fs::path key_path = folder / kKeyFile;
        if (!entry_exists(key_path)) continue;

        IdentityInfo info;
        NodeId derived{};
        try {
            derived = id_of_key_file(key_path, "invalid key in " + name);
        } catch (const Error& e) {
            // One damaged folder hides no other identity. The reason names
            // the folder (and for an unreadable file the system's error),
            // never the file's bytes.
            util::logger("identity")->warn("Identity folder left out of the listing folder={} reason={}", name,
                                           e.what());
            scan.damaged.push_back({name, e.what()});
            continue;
        }
        info.node_id = id_of_folder_name(name).value_or(derived);
        info.node_id_hex = types::id_to_hex(info.node_id);
        info.display_name = short_id(info.node_id);
        const fs::path meta_path = folder / kMetaFile;
        if (entry_exists(meta_path)) {
            const std::string text = read_file(meta_path);
            try {
                const types::IdentityMeta meta = types::read_identity_meta(text);
                info.display_name = meta.display_name;
                info.created_at = meta.created_at;
                info.last_used_at = meta.last_used_at;
            } catch (const Error&) {
                // Not a valid IdentityMeta: listed like a folder without one.
            }
        }
        list.push_back(std::move(info));
    }
    if (ec) throw Error("cannot list folder " + identities.string() + ": " + ec.message());
    std::stable_sort(list.begin(), list.end(),
                     [](const IdentityInfo& a, const IdentityInfo& b) { return a.last_used_at > b.last_used_at; });
    return scan;
}

std::vector<IdentityInfo> list_identities(const fs::path& base_dir) { return scan_identities(base_dir).identities; }

}  // namespace nimbrel::identity
