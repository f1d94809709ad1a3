#include "nimbrel/handlers/push_neighbours.hpp"

#include "nimbrel/connection/relays.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {
auto log() { return util::logger("handlers"); }
}  // namespace

asio::awaitable<void> handle_node_list_update(const connection::ManagerHandle& manager, const types::NodeId& sender,
                                              const protocol::NodeListUpdatePayload& update) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto applying = connection::process_routing_diff(*m, sender, update);
    const std::uint64_t count = co_await std::move(applying);
    if (count > 0) log()->debug("Applied node list update peer={} count={}", types::id_to_hex(sender), count);
    // New neighbours of a peer may be candidates for a free slot, even when
    // every one of them was filtered out here.
    if (!update.n1_added.empty()) m->notify_growth();
}

}  // namespace nimbrel::handlers
