// Building the routing-diff snapshot on the locked manager.
#include "nimbrel/connection/diff_snapshot.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace {
// Both inputs are std::set, so they are already in the one sorted order that std::set_difference
// requires, and the result comes out sorted too: {1,2,3} minus {2,4} gives {1,3}.
std::vector<NodeId> minus(const std::set<NodeId>& a, const std::set<NodeId>& b) {
    std::vector<NodeId> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}
}  // namespace

boost::asio::awaitable<DiffSnapshot> take_diff_snapshot(ConnectionManager& m) {
    std::uint64_t now = m.now_ms();
    std::set<NodeId> n1;
    for (auto it = m.sticky_n1.begin(); it != m.sticky_n1.end();) {
        // A sticky id whose expiry equals the current time already counts as expired: with now at
        // 500, an entry for 500 goes and one for 501 stays. Erasing yields the next valid
        // iterator, so only the other branch advances.
        if (it->second <= now) {
            it = m.sticky_n1.erase(it);
        } else {
            n1.insert(it->first);
            ++it;
        }
    }
    for (const auto& [id, entry] : m.connections) n1.insert(id);
    std::set<NodeId> n2;
    if (m.storage) {
        auto db = co_await m.storage->get();
        try {
            for (const auto& route : db->list_social_routes()) {
                if (route.status == types::SocialStatus::Online) n1.insert(route.node_id);
            }
        } catch (const std::exception& e) {
            util::logger("connection")->debug("Routes left out of the N1 share error={}", e.what());
        }
        try {
            auto share = db->build_n2_share();
            n2.insert(share.begin(), share.end());
        } catch (const std::exception& e) {
            util::logger("connection")->debug("N2 share left empty error={}", e.what());
        }
    }
    DiffSnapshot snap;
    // All four differences must be taken before the moves below replace the last shares. With
    // {A,B} announced last and {B,C} now, C is added and A removed.
    snap.n1_added = minus(n1, m.last_n1_share);
    snap.n1_removed = minus(m.last_n1_share, n1);
    snap.n2_added = minus(n2, m.last_n2_share);
    snap.n2_removed = minus(m.last_n2_share, n2);
    m.last_n1_share = std::move(n1);
    m.last_n2_share = std::move(n2);
    // fetch_add returns the value before the increment, so the first snapshot carries the
    // counter's starting value.
    snap.seq = m.diff_seq.fetch_add(1);
    snap.connections.reserve(m.connections.size());
    for (const auto& [id, entry] : m.connections) snap.connections.emplace_back(id, entry.conn);
    snap.node_id = m.our_node_id;
    co_return snap;
}

}  // namespace nimbrel::connection
