// The connect cascade's logic over the connect calls.
#include "nimbrel/node/connect_by_id.hpp"

#include <exception>
#include <utility>

#include "nimbrel/node/relay_stage.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// A dial that failed in any way is only a way that did not work.
asio::awaitable<bool> try_connect(ConnectCalls& calls, NodeId peer, transport::EndpointAddr addr) {
    try {
        // The address is taken by value and moved on, so a caller that wants to dial it again must
        // keep its own copy.
        auto connecting = calls.connect_to_peer(peer, std::move(addr));
        co_await std::move(connecting);
        co_return true;
    } catch (const std::exception& e) {
        // A cancellation must not count as a failed dial, or the cascade would go on to the next
        // way after being told to stop.
        if (runtime::is_cancellation(e)) throw;
    }
    co_return false;
}

// "<hex of id>@<address text>" parsed, or none.
asio::awaitable<std::optional<transport::EndpointAddr>> parse_at(ConnectCalls& calls, const NodeId& id,
                                                                 const std::string& address) {
    try {
        auto parsing = calls.parse_connect_string(types::id_to_hex(id) + "@" + address);
        co_return co_await std::move(parsing);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    co_return std::nullopt;
}

// Resolve and connect: the address is always asked for the target itself,
// whichever peer made it worth asking.
asio::awaitable<bool> resolve_and_connect(ConnectCalls& calls, NodeId target) {
    std::optional<std::string> address;
    try {
        auto resolving = calls.resolve_address(target);
        address = co_await std::move(resolving);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    // No answer and a failed lookup end alike: this way did not work, and the caller moves on to
    // its next one.
    if (!address) co_return false;
    auto parsing = parse_at(calls, target, *address);
    auto parsed = co_await std::move(parsing);
    if (!parsed) co_return false;
    auto connecting = try_connect(calls, target, std::move(*parsed));
    co_return co_await std::move(connecting);
}

transport::EndpointAddr with_one(const NodeId& id, const types::SocketAddr& addr) {
    transport::EndpointAddr out;
    out.node_id = id;
    // A single direct address is set and the other fields keep their defaults, so the dial has
    // just this one address to go by.
    out.direct_addresses.insert(addr);
    return out;
}

// Steps 4 and 5: the route's first address, then its peers. True once the
// target is linked.
asio::awaitable<bool> through_route(ConnectCalls& calls, NodeId target, const types::SocialRouteEntry& route) {
    const std::string target_hex = types::id_to_hex(target);
    // Only the first cached address is tried. The key check comes first, so an id that is no
    // public key is not dialled, though the peers below are still asked.
    if (!route.addresses.empty() && transport::is_valid_public_key(target)) {
        auto connecting = try_connect(calls, target, with_one(target, route.addresses.front()));
        const bool cached = co_await std::move(connecting);
        if (cached) {
            log()->info("Connected via social route cache peer={}", target_hex);
            co_return true;
        }
    }
    for (const auto& entry : route.peer_addresses) {
        const auto peer = route_peer_of(entry);
        // An entry whose id cannot be read is passed over and does not end the search through the
        // remaining ones.
        if (!peer) continue;
        auto asking = calls.is_connected(peer->id);
        const bool linked = co_await std::move(asking);
        // A route peer that is already linked needs no dial, so the lookup runs straight away. If
        // it fails, the continue below moves to the next entry without dialling this peer again.
        if (linked) {
            auto reaching = resolve_and_connect(calls, target);
            const bool reached = co_await std::move(reaching);
            if (reached) {
                log()->info("Connected via social route peer referral peer={} via={}", target_hex, peer->via);
                co_return true;
            }
            continue;
        }
        // An unlinked peer without a usable address cannot help. With three entries, one unlinked
        // without an address, one linked whose lookup fails and one unlinked with an address, just
        // the third is dialled, and the target is looked up after that link is made.
        if (!peer->dial) continue;
        auto linking = try_connect(calls, peer->id, with_one(peer->id, *peer->dial));
        const bool link_made = co_await std::move(linking);
        if (!link_made) continue;
        // The new link to the route peer stays whatever follows.
        auto reaching = resolve_and_connect(calls, target);
        const bool reached = co_await std::move(reaching);
        if (reached) {
            log()->info("Connected via social route peer referral (new conn) peer={} via={}", target_hex, peer->via);
            co_return true;
        }
    }
    co_return false;
}

// Step 8 without its final mark.
asio::awaitable<bool> through_worm(ConnectCalls& calls, NodeId target) {
    const std::string target_hex = types::id_to_hex(target);
    log()->info("Trying worm lookup... peer={}", target_hex);
    std::optional<types::WormResult> found;
    // A lookup that throws and one that finds nothing both leave found empty, and the step then
    // reports no success.
    try {
        auto looking = calls.worm_lookup(target);
        found = co_await std::move(looking);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    if (!found) co_return false;
    // The lookup may name the target itself or another peer that led to it. For the target, its
    // first address is dialled directly and nothing further is tried here.
    if (found->node_id == target) {
        if (found->addresses.empty()) co_return false;
        auto parsing = parse_at(calls, target, found->addresses.front());
        auto parsed = co_await std::move(parsing);
        if (!parsed) co_return false;
        auto connecting = try_connect(calls, target, std::move(*parsed));
        co_return co_await std::move(connecting);
    }
    log()->info("Worm found target via recent peer target={} found_via={}", target_hex,
                types::id_to_hex(found->node_id));
    if (found->addresses.empty()) co_return false;
    // Here the address belongs to the peer that was found, so it is parsed with that peer's id.
    // Pairing it with the target's id would dial the wrong key.
    auto parsing = parse_at(calls, found->node_id, found->addresses.front());
    auto parsed = co_await std::move(parsing);
    if (!parsed) co_return false;
    auto linking = try_connect(calls, found->node_id, std::move(*parsed));
    const bool link_made = co_await std::move(linking);
    if (!link_made) co_return false;
    // The link to the found peer is a means to an end: the target's address is looked up once that
    // link exists. The link is not closed here when the lookup fails.
    auto reaching = resolve_and_connect(calls, target);
    co_return co_await std::move(reaching);
}

// Steps 4 to 8; true once the target is linked. Only the route read's
// database error leaves it.
asio::awaitable<bool> direct_ways(ConnectCalls& calls, NodeId target) {
    // This read stands outside any try block, unlike the later steps, so its error ends the
    // cascade before the relay stage.
    auto reading = calls.get_social_route(target);
    const auto route = co_await std::move(reading);
    // No stored route is a normal case and simply moves on to the next way.
    if (route) {
        auto routing = through_route(calls, target, *route);
        const bool routed = co_await std::move(routing);
        if (routed) co_return true;
    }

    // The order matters, since the first success returns: the route, the stored address, a fresh
    // lookup, then the worm lookup.
    std::optional<transport::EndpointAddr> stored;
    try {
        auto looking = calls.addr_from_storage(target);
        stored = co_await std::move(looking);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    if (stored) {
        auto connecting = try_connect(calls, target, std::move(*stored));
        const bool from_table = co_await std::move(connecting);
        if (from_table) co_return true;
    }

    // The route's peers may already have led to the same lookup. It is made here regardless, as it
    // needs neither a route nor a stored address.
    auto resolving = resolve_and_connect(calls, target);
    const bool resolved = co_await std::move(resolving);
    if (resolved) co_return true;

    auto worming = through_worm(calls, target);
    const bool wormed = co_await std::move(worming);
    if (wormed) co_return true;
    // Reached only when each way above has come back without a link. A cancellation or a failed
    // route read leaves earlier and puts no mark on the target. connect_cascade asks for such a
    // mark before it comes here.
    calls.mark_unreachable(target);
    co_return false;
}

}  // namespace

std::string cannot_resolve_message(const NodeId& target) {
    return "cannot resolve address for peer " + types::id_to_hex(target) +
           " (tried social routes, peers table, N2/N3, worm lookup, and relay introduction)";
}

std::optional<RoutePeer> route_peer_of(const types::PeerWithAddress& entry) {
    RoutePeer peer;
    try {
        // The entry's n must be a readable node id. Failure to parse is answered with none, so
        // callers need no try block of their own.
        peer.id = protocol::parse_node_id_hex(entry.n);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The first 12 characters of the id text serve as a short name in the log lines. Taken from
    // position 0, substr accepts a shorter text as well.
    peer.via = entry.n.substr(0, 12);
    // A peer without a dial address is still returned, because it is of use when it is already
    // linked. Just the first address is considered.
    if (!entry.a.empty() && transport::is_valid_public_key(peer.id)) peer.dial = util::parse_socket_address(entry.a.front());
    return peer;
}

asio::awaitable<Reached> connect_cascade(ConnectCalls& calls, NodeId target) {
    auto linking = calls.is_connected(target);
    // An existing link or session ends the cascade with a default Reached, the same answer a
    // successful direct way gives.
    const bool linked = co_await std::move(linking);
    if (linked) co_return Reached{};
    auto sessioning = calls.has_session(target);
    const bool in_session = co_await std::move(sessioning);
    if (in_session) co_return Reached{};

    // A target marked as likely unreachable skips the direct ways with their dials and lookups,
    // but still gets the relay stage.
    auto marking = calls.is_likely_unreachable(target);
    const bool unreachable = co_await std::move(marking);
    if (!unreachable) {
        auto trying = direct_ways(calls, target);
        const bool direct = co_await std::move(trying);
        if (direct) co_return Reached{};
    }

    auto relaying = relay_stage(calls, target);
    auto reached = co_await std::move(relaying);
    // The relay stage may return a Reached of its own, which is passed on as it is. An empty
    // result means the last way has failed, and the caller gets an error instead of a value.
    if (reached) co_return std::move(*reached);
    throw Error(cannot_resolve_message(target));
}

asio::awaitable<Reached> connect_by_node_id(std::shared_ptr<Node> node, NodeId target) {
    // The calls object is a local of this coroutine and the cascade holds a reference to it, so
    // the cascade has to be awaited here and not handed back unfinished.
    auto calls = node_connect_calls(std::move(node));
    auto cascading = connect_cascade(*calls, target);
    co_return co_await std::move(cascading);
}

}  // namespace nimbrel::node
