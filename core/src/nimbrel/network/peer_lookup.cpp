/*
 * Answers where a peer may be found in two independent ways: one reads the peer's stored record
 * over a pooled database connection, the other puts the question to the connection actor and
 * returns its reply.
 */
#include "nimbrel/network/peer_lookup.hpp"

#include <exception>
#include <utility>

#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(const Network& net, NodeId target) {
    if (!transport::is_valid_public_key(target)) co_return std::nullopt;
    transport::EndpointAddr addr;
    addr.node_id = target;
    std::shared_ptr<storage::StoragePool> pool = net.storage;
    auto getting = pool->get();
    // Awaited outside the try block, so a failure to obtain the pooled connection reaches the
    // caller; only an error from the read itself falls back to the bare key.
    auto db = co_await std::move(getting);
    try {
        if (auto record = db->get_peer_record(target)) {
            for (const auto& a : record->addresses) addr.direct_addresses.insert(a);
        }
    } catch (const std::exception&) {
        // A row that cannot be read leaves the bare key to dial.
    }
    co_return addr;
}

asio::awaitable<std::optional<types::WormResult>> worm_lookup(const Network& net, NodeId target) {
    connection::ConnHandle handle = net.conn_handle;
    auto looking = handle.worm_lookup(target);
    co_return co_await std::move(looking);
}

}  // namespace nimbrel::network
