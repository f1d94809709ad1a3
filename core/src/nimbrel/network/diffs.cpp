/*
 * Sends routing updates to the mesh links listed in one snapshot taken from the connection actor.
 * Both functions follow the same path: take the snapshot, build a payload under its sequence,
 * encode it once, then push it link by link and count the successes. The diff carries the changes
 * held in the snapshot, while the full state gathers its lists afresh from the actor and the
 * storage. One link's failure doesn't stop the pushes to the links after it.
 */
#include "nimbrel/network/diffs.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

asio::awaitable<std::size_t> broadcast_diff(const Network& net) {
    connection::ConnHandle handle = net.conn_handle;
    auto taking = handle.get_diff_data();
    const auto snapshot = co_await std::move(taking);
    if (snapshot.n1_added.empty() && snapshot.n1_removed.empty() && snapshot.n2_added.empty() &&
        snapshot.n2_removed.empty()) {
        co_return 0;
    }
    const protocol::NodeListUpdatePayload payload{snapshot.seq, snapshot.n1_added, snapshot.n1_removed,
                                                  snapshot.n2_added, snapshot.n2_removed};
    // Encoded once before the loop, so each link is handed the same bytes and the cost of encoding
    // doesn't grow with the number of links.
    const auto push = EncodedPush::of(protocol::MessageType::NodeListUpdate, payload);
    std::size_t reached = 0;
    for (const auto& entry : snapshot.connections) {
        const NodeId& peer = entry.first;
        auto pushing = try_push_on(entry.second, push, net.clock);
        const auto failure = co_await std::move(pushing);
        if (failure) {
            util::logger(kLogTarget)->debug("Failed to send routing diff peer={}", types::id_to_hex(peer));
            // The failed peer is left out of the count and isn't tried again here: with 5 links
            // and 1 failure the result is 4.
            continue;
        }
        ++reached;
    }
    co_return reached;
}

asio::awaitable<std::size_t> broadcast_full_state(const Network& net) {
    connection::ConnHandle handle = net.conn_handle;
    auto taking = handle.get_diff_data();
    const auto snapshot = co_await std::move(taking);
    auto listing = handle.connected_peers();
    std::vector<NodeId> n1 = co_await std::move(listing);
    std::vector<NodeId> n2;
    // Without storage n2 stays empty and the push can still go out with n1 alone.
    if (net.storage) {
        auto getting = net.storage->get();
        auto db = co_await std::move(getting);
        try {
            n2 = db->build_n2_share();
        } catch (const std::exception&) {
            // A share that cannot be read is sent as none.
        }
    }
    if (n1.empty() && n2.empty()) co_return 0;
    const protocol::NodeListUpdatePayload payload{snapshot.seq, std::move(n1), {}, std::move(n2), {}};
    const auto push = EncodedPush::of(protocol::MessageType::NodeListUpdate, payload);
    std::size_t reached = 0;
    for (const auto& entry : snapshot.connections) {
        auto pushing = try_push_on(entry.second, push, net.clock);
        const auto failure = co_await std::move(pushing);
        if (!failure) ++reached;
    }
    co_return reached;
}

}  // namespace nimbrel::network
