// Network keys held per database file, wiped when dropped.
#include "nimbrel/storage/network_key.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace nimbrel::storage {

namespace {

struct HeldKey {
    types::NodeId id{};
    crypto::Seed seed{};
};

struct Held {
    std::mutex mutex;
    std::map<std::string, HeldKey> keys;
};

// One map serves the whole process, built on first use. Every function that touches it takes its
// mutex first.
Held& held() {
    static Held instance;
    return instance;
}

// The same text for every spelling of one file.
std::string key_of(const std::filesystem::path& file) {
    // With the error_code form a failed resolution does not throw; the absolute, normalised path
    // serves instead. So "data/../a.db" and "a.db" lead to the same entry.
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(file, ec);
    return (ec ? std::filesystem::absolute(file).lexically_normal() : canonical).string();
}

}  // namespace

void hold_network_key(const std::filesystem::path& db_file, const types::NodeId& id, const crypto::Seed& seed) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    // A file has one slot, so holding a second key for it replaces the first.
    auto& slot = h.keys[key_of(db_file)];
    slot.id = id;
    slot.seed = seed;
}

void drop_network_key(const std::filesystem::path& db_file) {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    auto it = h.keys.find(key_of(db_file));
    if (it == h.keys.end()) return;
    // The wipe comes before the erase, because erasing frees the memory without clearing it.
    crypto::wipe(it->second.seed);
    h.keys.erase(it);
}

std::vector<types::PostingIdentity> own_identities(Storage& storage) {
    auto out = storage.list_posting_identities();
    const std::string file = key_of(storage.db().sqlite().getFilename());
    auto& h = held();
    std::lock_guard lock(h.mutex);
    auto it = h.keys.find(file);
    if (it == h.keys.end()) return out;
    const auto& key = it->second;
    // The network id may itself be a stored persona. Comparing ids keeps it from being returned
    // twice.
    const bool listed =
        std::any_of(out.begin(), out.end(), [&](const types::PostingIdentity& p) { return p.node_id == key.id; });
    if (!listed) {
        types::PostingIdentity identity;
        identity.node_id = key.id;
        // Only the id and the seed are known here; the name and creation time keep their defaults.
        identity.secret_seed = key.seed;
        out.push_back(std::move(identity));
    }
    return out;
}

}  // namespace nimbrel::storage
