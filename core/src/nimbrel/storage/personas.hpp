// Posting personas: one Ed25519 key pair each with a display name, the seed
// sealed at rest, and the settings entry naming the default persona. Nothing
// ties the default to a stored persona; callers decide what a missing one means.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::storage {

inline constexpr std::string_view kDefaultPostingIdSetting = "active_default_posting_id";

class PersonaStore {
public:
    explicit PersonaStore(Db& db) : db_(db) {}

    // Inserts the persona; a known id only takes the new display name (seed and
    // creation time stay). A seed still stored plain is sealed by this write.
    void upsert_posting_identity(const types::PostingIdentity& identity);
    // Fails on a malformed row ("invalid posting identity node_id" / "... seed").
    std::optional<types::PostingIdentity> get_posting_identity(const types::NodeId& node_id);
    // Oldest first; malformed rows are left out.
    std::vector<types::PostingIdentity> list_posting_identities();
    std::uint64_t count_posting_identities();
    // The default setting is left as it is.
    void delete_posting_identity(const types::NodeId& node_id);

    // None when unset or when the stored text is not 32 bytes of hex.
    std::optional<types::NodeId> get_default_posting_id();
    void set_default_posting_id(const types::NodeId& node_id);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
