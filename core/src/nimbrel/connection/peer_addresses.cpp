// The merge of new addresses into a peer's stored ones.
#include "nimbrel/connection/peer_addresses.hpp"

#include <algorithm>

namespace nimbrel::connection {

// Merges address lists under one cap, dropping repeats with linear searches that stay short
// because the lists do. The filter here serves both writers below: one appends what is new to a
// peer's record, the other rebuilds the list with the reached addresses in front. With 14 known
// and 5 new ones, the first 2 are returned.
std::vector<types::SocketAddr> fresh_addresses(const std::vector<types::SocketAddr>& known,
                                               const std::vector<types::SocketAddr>& addresses) {
    std::vector<types::SocketAddr> fresh;
    // Clamped so that the equality test below also stops at once for a record already holding more
    // than the cap.
    const auto held = std::min(known.size(), kMaxAddressesPerNode);
    for (const auto& address : addresses) {
        if (held + fresh.size() == kMaxAddressesPerNode) break;
        if (std::find(known.begin(), known.end(), address) != known.end()) continue;
        if (std::find(fresh.begin(), fresh.end(), address) != fresh.end()) continue;
        fresh.push_back(address);
    }
    return fresh;
}

bool add_peer_addresses(storage::Storage& db, const types::NodeId& peer,
                        const std::vector<types::SocketAddr>& addresses) {
    if (addresses.empty()) return false;
    auto known = db.get_peer_record(peer);
    auto fresh = fresh_addresses(known ? known->addresses : std::vector<types::SocketAddr>{}, addresses);
    if (fresh.empty()) return false;
    if (known) {
        db.merge_peer_addresses(peer, fresh);
    } else {
        db.upsert_peer(peer, fresh, std::nullopt);
    }
    return true;
}

void put_reached_addresses_first(storage::Storage& db, const types::NodeId& peer,
                                 const std::vector<types::SocketAddr>& reached) {
    db.db().transaction([&] {
        auto known = db.get_peer_record(peer);
        // Filtering against an empty list removes repeats within `reached` and caps it at 16.
        auto list = fresh_addresses({}, reached);
        if (known) {
            for (const auto& address : known->addresses) {
                if (list.size() == kMaxAddressesPerNode) break;
                if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
            }
        }
        // Stored A, B and reached at A gives A, B again, so no list is written; reached at B gives
        // B, A, which is.
        if (list.empty() || (known && list == known->addresses)) {
            db.add_peer(peer);  // seen now; its addresses stay as they are
        } else {
            db.upsert_peer(peer, list, std::nullopt);
        }
        return true;
    });
}

}  // namespace nimbrel::connection
