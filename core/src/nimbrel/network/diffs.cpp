#include "nimbrel/network/diffs.hpp"

#include <utility>

#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/mesh.hpp"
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
    const auto push = EncodedPush::of(protocol::MessageType::NodeListUpdate, payload);
    std::size_t reached = 0;
    for (const auto& entry : snapshot.connections) {
        const NodeId& peer = entry.first;
        auto pushing = try_push_on(entry.second, push, net.clock);
        const auto failure = co_await std::move(pushing);
        if (failure) {
            util::logger(kLogTarget)->debug("Failed to send routing diff peer={}", types::id_to_hex(peer));
            continue;
        }
        ++reached;
    }
    co_return reached;
}

}  // namespace nimbrel::network
