// The installation's own ids.
#include "nimbrel/node/own_ids.hpp"

#include <algorithm>
#include <exception>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::node {

std::vector<types::NodeId> own_ids(storage::Storage& db, const Node& node) {
    std::vector<types::NodeId> out{node.node_id};
    // A linear search instead of sorting keeps the network id first; a default persona met again
    // among the stored rows is dropped here.
    auto add = [&](const types::NodeId& id) {
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    add(node.default_posting_id);
    try {
        for (auto& p : db.list_posting_identities()) {
            // Only the id is needed, so the seed is wiped before the row is used.
            crypto::wipe(p.secret_seed);
            add(p.node_id);
        }
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace nimbrel::node
