// Where a target can be reached, answered from the mesh table, the stored
// peer record and the target's social route (a requester asking about a
// disconnected contact is remembered as its reconnect watcher); and the
// social check-in, which refreshes the route of the node checking in only
// when that node is the authenticated peer itself.
#include <optional>
#include <vector>

#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/network/social_checkin.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;
using types::NodeId;

namespace {

auto log() { return util::logger("handlers"); }

// Gives the text of the first address in the list, or nothing for an empty list; later entries are
// not tried.
std::optional<std::string> first_address(const std::vector<types::SocketAddr>& addresses) {
    if (addresses.empty()) return std::nullopt;
    return storage::socket_addr_text(addresses.front());
}

std::optional<std::string> record_address(storage::Storage& db, const NodeId& target) {
    try {
        auto record = db.get_peer_record(target);
        if (record) return first_address(record->addresses);
    } catch (const std::exception&) {
        // An unreadable record counts as none.
    }
    return std::nullopt;
}

}  // namespace

// The reply depends on what is known of the target. A connected target, or one without a social
// route, is answered from its peer record. A disconnected route gives the time it was last seen
// and its peers' addresses, but no address of its own. A route in another state gives its first
// address together with its peers' addresses.
asio::awaitable<void> handle_address_request(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::AddressRequestPayload>(call.body.text());
    protocol::AddressResponsePayload reply{request.target, std::nullopt, std::nullopt, {}};
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        auto getting = m->storage->get();
        auto db = co_await std::move(getting);
        // A live mesh connection is tested first, so a stale route marked disconnected neither
        // hides a connected target's address nor adds a watcher for it.
        if (m->connections.count(request.target) != 0) {
            reply.address = record_address(*db, request.target);
        } else {
            std::optional<types::SocialRouteEntry> route;
            try {
                route = db->get_social_route(request.target);
            } catch (const std::exception&) {
                // A route that cannot be read is treated as absent, which sends the lookup on to
                // the peer record.
                route.reset();
            }
            if (!route) {
                reply.address = record_address(*db, request.target);
            } else if (route->status == types::SocialStatus::Disconnected) {
                try {
                    // The watcher is the peer that opened this stream, so a requester can only
                    // sign up itself.
                    db->add_reconnect_watcher(request.target, call.origin.peer);
                } catch (const std::exception&) {
                    // The reply does not depend on the watcher row.
                }
                // Negative times are clamped before the cast: -1 becomes 0, where the bare
                // conversion to unsigned would give 18446744073709551615.
                reply.disconnected_at = static_cast<std::uint64_t>(std::max<std::int64_t>(route->last_seen_ms, 0));
                reply.peer_addresses = route->peer_addresses;
            } else {
                reply.address = first_address(route->addresses);
                reply.peer_addresses = route->peer_addresses;
            }
        }
    }
    // The lock and the storage connection are released by now, so a peer that is slow to take the
    // reply holds up neither.
    auto replying = write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::AddressResponse, reply);
    co_await std::move(replying);
}

// Exchanges addresses with the peer: its reported ones may refresh its stored route, and ours go
// back in a payload of the same type. The reply is sent whether or not anything was stored.
asio::awaitable<void> handle_social_checkin(RequestCall call) {
    // What the requester reports of itself is bounded before it is stored.
    const auto request =
        network::capped_checkin(protocol::decode_payload<protocol::SocialCheckinPayload>(call.body.text()));
    // This is a reference into `call`, which stays in the coroutine's frame until the last log
    // line uses it.
    const NodeId& requester = call.origin.peer;
    protocol::SocialCheckinPayload reply;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        auto getting = m->storage->get();
        auto db = co_await std::move(getting);
        if (request.node_id != requester) {
            log()->debug("Social checkin names another node, storing nothing peer={} node={}",
                         types::id_to_hex(requester), types::id_to_hex(request.node_id));
        } else {
            bool has_route = false;
            try {
                // Only a node that already has a route is refreshed; a check-in from one without a
                // route stores nothing. A failed lookup counts as no route.
                has_route = db->has_social_route(request.node_id);
            } catch (const std::exception&) {
                has_route = false;
            }
            if (has_route) {
                std::vector<types::SocketAddr> parsed;
                for (const auto& text : request.addresses) {
                    // Texts that do not parse are dropped one by one, so a single bad entry does
                    // not lose the others. If none parse, the route is still touched, with an
                    // empty list.
                    if (auto a = storage::parse_socket_addr(text)) parsed.push_back(*a);
                }
                try {
                    db->touch_social_route_connect(request.node_id, parsed, types::ReachMethod::Direct);
                } catch (const std::exception&) {
                }
                // The two updates have separate handlers, so a failure to record the connection
                // does not stop the peer addresses from being stored.
                try {
                    db->update_social_route_peer_addrs(request.node_id, request.peer_addresses);
                } catch (const std::exception&) {
                }
            }
        }
        reply.node_id = m->our_node_id;
        // Without an endpoint the reply carries our node id and no addresses.
        if (m->endpoint) {
            for (const auto& a : m->endpoint.direct_addresses()) reply.addresses.push_back(storage::socket_addr_text(a));
        }
    }
    auto replying = write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::SocialCheckin, reply);
    co_await std::move(replying);
    log()->debug("Handled social checkin peer={}", types::id_to_hex(requester));
}

}  // namespace nimbrel::handlers
