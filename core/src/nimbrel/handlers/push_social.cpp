/*
 * Turns three kinds of peer message into small updates of this node's database. Each handler
 * checks what the sender may claim, takes the manager's lock, borrows a database from the
 * manager's pool and writes, holding the lock until it returns. The two social handlers write only
 * when a route for the named node already exists. Failed writes are swallowed, but a manager
 * without a pool makes the handler throw.
 */
#include "nimbrel/handlers/push_social.hpp"

#include <exception>
#include <vector>

#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("handlers"); }

// Wraps one write at a time, so a failure in one leaves the next still to run. Only exceptions
// derived from std::exception are caught.
template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

storage::StoragePool& pool_of(connection::ConnectionManager& m) {
    if (!m.storage) throw Error("no database");
    return *m.storage;
}

// A failed lookup counts as no route, so the caller then writes nothing.
bool has_route(storage::Storage& db, const types::NodeId& node) {
    try {
        return db.has_social_route(node);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

asio::awaitable<void> handle_social_address_update(const connection::ManagerHandle& manager,
                                                   const types::NodeId& sender,
                                                   const protocol::SocialAddressUpdatePayload& payload) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    // Needs the lock, since is_connected reads the manager's state. A sender naming itself passes
    // without a mesh link.
    if (payload.node_id != sender && !m->is_connected(sender)) {
        log()->debug("Ignored social address update from a peer without a mesh link peer={} target={}",
                     types::id_to_hex(sender), types::id_to_hex(payload.node_id));
        co_return;
    }
    auto getting = pool_of(*m).get();
    auto db = co_await std::move(getting);
    if (has_route(*db, payload.node_id)) {
        std::vector<types::SocketAddr> addresses;
        for (const auto& text : payload.addresses) {
            // Texts that do not parse are left out: three addresses with one malformed give two.
            // If none parses, the route is still touched, with an empty list.
            if (auto parsed = util::parse_socket_address(text)) addresses.push_back(*parsed);
        }
        quietly([&] { db->touch_social_route_connect(payload.node_id, addresses, types::ReachMethod::Referral); });
        quietly([&] { db->update_social_route_peer_addrs(payload.node_id, payload.peer_addresses); });
    }
    log()->debug("Received social address update peer={} target={}", types::id_to_hex(sender),
                 types::id_to_hex(payload.node_id));
}

asio::awaitable<void> handle_social_disconnect_notice(const connection::ManagerHandle& manager,
                                                      const types::NodeId& sender,
                                                      const protocol::SocialDisconnectNoticePayload& payload) {
    // Compares only the message with its sender, so a refused notice never waits for the lock.
    if (payload.node_id != sender) {
        log()->debug("Ignored social disconnect notice about another node peer={} target={}",
                     types::id_to_hex(sender), types::id_to_hex(payload.node_id));
        co_return;
    }
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    auto getting = pool_of(*m).get();
    auto db = co_await std::move(getting);
    if (has_route(*db, payload.node_id)) {
        quietly([&] { db->set_social_route_status(payload.node_id, types::SocialStatus::Disconnected); });
    }
    log()->debug("Received social disconnect notice peer={} target={}", types::id_to_hex(sender),
                 types::id_to_hex(payload.node_id));
}

asio::awaitable<void> handle_post_downstream_register(const connection::ManagerHandle& manager,
                                                      const types::NodeId& sender,
                                                      const protocol::PostDownstreamRegisterPayload& payload) {
    auto locking = manager->lock();
    auto m = co_await std::move(locking);
    {
        auto getting = pool_of(*m).get();
        auto db = co_await std::move(getting);
        // No route is required here. The holder recorded is the sender itself, with no address, so
        // the payload cannot name another node.
        quietly([&] { db->touch_file_holder(payload.post_id, sender, {}, storage::HolderDirection::Sent); });
    }
    log()->trace("Registered as post downstream peer={} post={}", types::id_to_hex(sender),
                 types::id_to_hex(payload.post_id));
}

}  // namespace nimbrel::handlers
