// Adding a peer by its connect string (record, follow, connect, pull) and
// ending a follow. connect_peer undoes nothing: a step that fails leaves
// what the steps before it did.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/sync_with_addr.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::commands::people {

namespace asio = boost::asio;

namespace {

// The peer's name as this node has it stored, else the first 12 digits of its id.
asio::awaitable<std::string> name_or_short_id(node::Node& node, const types::NodeId& peer) {
    try {
        auto naming = node::get_display_name(node, peer);
        auto name = co_await std::move(naming);
        if (name) co_return *name;
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    co_return types::id_to_hex(peer).substr(0, 12);
}

asio::awaitable<std::string> connect_peer(NodeHandle& state, std::string connect_string) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);

    // A host name is looked up off the run time's threads.
    auto parsing = node->blocking_pool->run([text = std::move(connect_string), resolver = node->resolver] {
        return protocol::parse_connect_string(text, resolver);
    });
    const transport::EndpointAddr address = co_await std::move(parsing);
    const types::NodeId peer = address.node_id;
    const std::vector<types::SocketAddr> addresses(address.direct_addresses.begin(), address.direct_addresses.end());

    {
        auto taking = node->storage->get();
        auto db = co_await std::move(taking);
        if (addresses.empty()) db->add_peer(peer);
        else db->upsert_peer(peer, addresses, std::nullopt);
    }

    auto following = node::follow(*node, peer);
    co_await std::move(following);

    auto syncing = node::sync_with_addr(*node, address);
    co_await std::move(syncing);

    auto naming = name_or_short_id(*node, peer);
    co_return "Connected and synced with " + co_await std::move(naming);
}

asio::awaitable<void> unfollow_node(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const types::NodeId id = parse_node_id(node_id_hex);
    auto taking = node->storage->get();
    auto db = co_await std::move(taking);
    db->remove_follow(id);
    db->remove_social_route(id);
}

const Linked bound_connect_peer("connect_peer", &connect_peer);
const Linked bound_unfollow_node("unfollow_node", &unfollow_node);

}  // namespace

}  // namespace nimbrel::desktop::commands::people
