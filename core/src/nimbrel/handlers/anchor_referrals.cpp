// The anchor's referral list: registrations from connected peers (the
// one-way AnchorRegister and the implicit one of each referral request) and
// the referral replies, topped up from this node's own mesh. A reply never
// holds the requester, this node or a node twice.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "nimbrel/connection/relays.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::AnchorReferral;
using protocol::MessageType;
using types::NodeId;

namespace {
auto log() { return util::logger("handlers"); }
constexpr std::size_t kReferralCount = 3;
}  // namespace

// The manager comes by reference and is used across the storage wait, so the caller must hold its
// lock until this finishes. The caller must also have matched the payload's node id to the sending
// peer: here the id is only looked up among the connections and sessions.
asio::awaitable<void> handle_anchor_register(connection::ConnectionManager& m, protocol::AnchorRegisterPayload payload) {
    if (!m.is_anchor->load()) co_return;
    if (m.connections.count(payload.node_id) == 0 && m.sessions.count(payload.node_id) == 0) {
        log()->debug("AnchorRegister from non-connected/session peer, ignoring peer={}", types::id_to_hex(payload.node_id));
        co_return;
    }
    std::vector<std::string> addresses;
    {
        // Addresses from the stored peer record win over those the peer sends about itself.
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        try {
            if (auto record = db->get_peer_record(payload.node_id)) {
                for (const auto& a : record->addresses) addresses.push_back(storage::socket_addr_text(a));
            }
        } catch (const std::exception&) {
            // A failure part way through the list drops what was already copied, so the fallback
            // below sees an empty list and not half a record.
            addresses.clear();
        }
    }
    // The peer's own list may be empty too; the entry is still written then, with no addresses.
    if (addresses.empty()) addresses = std::move(payload.addresses);
    // Assigning by node id keeps one entry per node: registering again replaces the addresses,
    // renews the time and sets the last field back to 0.
    m.referrals[payload.node_id] =
        connection::ReferralEntry{std::nullopt, std::move(addresses), payload.node_id, m.now_ms(), 0};
    log()->debug("Anchor: registered peer in referral list peer={} list_size={}", types::id_to_hex(payload.node_id),
                 m.referrals.size());
}

asio::awaitable<void> handle_anchor_register_push(PushCall call) {
    auto payload = protocol::decode_payload<protocol::AnchorRegisterPayload>(call.body.text());
    // A peer may register only itself. The registration would accept any connected node's id, so
    // the comparison has to come before it.
    if (payload.node_id != call.origin.peer) {
        log()->debug("AnchorRegister names another node, ignoring peer={} node={}", types::id_to_hex(call.origin.peer),
                     types::id_to_hex(payload.node_id));
        co_return;
    }
    auto locking = call.origin.manager->lock();
    auto m = co_await std::move(locking);
    auto registering = handle_anchor_register(*m, std::move(payload));
    co_await std::move(registering);
}

asio::awaitable<void> handle_anchor_referral_request(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::AnchorReferralRequestPayload>(call.body.text());
    const NodeId& sender = call.origin.peer;
    protocol::AnchorReferralResponsePayload reply;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        // The shared pointer is copied out because the reply's time limit needs the clock after
        // the manager is unlocked.
        clock = m->clock;
        // A request naming another node as requester registers nothing but is still answered.
        if (request.requester == sender) {
            auto registering = handle_anchor_register(*m, {request.requester, request.requester_addresses});
            co_await std::move(registering);
        }
        // Left out whatever the entries hold: the requester, this node, and a
        // node already in the reply.
        std::set<NodeId> excluded{request.requester, m->our_node_id};
        // Inserting also marks the node for the mesh top-up below. If three are picked and one is
        // this node, two remain and one place is left to fill.
        for (auto& referral : connection::pick_referrals(*m, request.requester, kReferralCount)) {
            if (excluded.insert(referral.node_id).second) reply.referrals.push_back(std::move(referral));
        }
        if (reply.referrals.size() < kReferralCount) {
            std::vector<AnchorReferral> candidates;
            for (const auto& [id, link] : m->connections) {
                // A link with no known remote address gives the requester nothing to dial, so it
                // is passed over.
                if (link.remote_addr && excluded.count(id) == 0) {
                    candidates.push_back({id, {storage::socket_addr_text(*link.remote_addr)}});
                }
            }
            // Seeded once per thread. The shuffle keeps the map's order from favouring the same
            // peers in every reply.
            thread_local std::mt19937_64 rng{std::random_device{}()};
            std::shuffle(candidates.begin(), candidates.end(), rng);
            for (auto& c : candidates) {
                // With two referrals already in the reply and five candidates, one is added and
                // the loop stops.
                if (reply.referrals.size() >= kReferralCount) break;
                reply.referrals.push_back(std::move(c));
            }
        }
        log()->info("Anchor: serving referrals requester={} referral_count={}", types::id_to_hex(request.requester),
                    reply.referrals.size());
    }
    // Written after the lock is let go: a slow requester holds up no one else.
    auto replying =
        write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::AnchorReferralResponse, reply);
    co_await std::move(replying);
}

}  // namespace nimbrel::handlers
