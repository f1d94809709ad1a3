/*
 * Asks the node's anchors for referrals and connects the referred peers, one after another,
 * counting the results for a status line. The candidates are read from storage once at the start;
 * each anchor is then linked, queried and its referrals worked through before the next anchor is
 * touched. An ordinary failure costs just the anchor or referral it concerns, while a cancellation
 * caught around a network step is rethrown and ends the whole walk.
 */
#include "nimbrel/node/referral_walk.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/resolve.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
using types::NodeId;

namespace {

struct Candidate {
    NodeId id{};
    std::vector<types::SocketAddr> addresses;
};

// The bare `throw` passes on the exception being handled, so this may be called only from inside a
// catch block; elsewhere it would terminate the program.
void rethrow_cancellation(const std::exception& e) {
    if (runtime::is_cancellation(e)) throw;
}

asio::awaitable<std::vector<Candidate>> candidates_of(Node& node) {
    std::vector<Candidate> out;
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    try {
        for (auto& [id, addresses] : db->list_known_anchors()) out.push_back({id, std::move(addresses)});
    } catch (const std::exception&) {
        // Drops anything added before the error, so the emptiness test below falls through to the
        // flagged peers.
        out.clear();
    }
    if (!out.empty()) co_return out;
    try {
        for (auto& peer : db->list_anchor_peers()) out.push_back({peer.node_id, std::move(peer.addresses)});
    } catch (const std::exception&) {
        // With both reads failed the list is empty, which the caller cannot tell from having no
        // anchors.
        out.clear();
    }
    co_return out;
}

// A mesh link to the anchor unless one is up; false when it cannot be made.
asio::awaitable<bool> reach_anchor(network::Network& net, const Candidate& anchor) {
    connection::ConnHandle conn = net.conn_handle;
    auto asking = conn.is_connected(anchor.id);
    if (co_await std::move(asking)) co_return true;
    if (!transport::is_valid_public_key(anchor.id)) co_return false;
    transport::EndpointAddr address;
    address.node_id = anchor.id;
    // An anchor stored without addresses is still tried, with an address that carries its id
    // alone.
    address.direct_addresses.insert(anchor.addresses.begin(), anchor.addresses.end());
    try {
        auto connecting = network::connect_to_peer(net, anchor.id, std::move(address));
        co_await std::move(connecting);
    } catch (const std::exception& e) {
        rethrow_cancellation(e);
        co_return false;
    }
    co_return true;
}

// Directly, else by the anchor's introduction and a punched session.
asio::awaitable<void> reach_referral(Node& node, const protocol::EndpointAddr& address, const NodeId& anchor) {
    network::Network& net = *node.network;
    try {
        auto connecting = network::connect_to_peer(net, address.node_id, address);
        co_await std::move(connecting);
        co_return;
    } catch (const std::exception& e) {
        rethrow_cancellation(e);
    }
    // The outcome is not passed back: request_referrals counts the referral whether or not this
    // worked.
    try {
        auto introducing = network::connect_via_introduction_inner(net, address.node_id, anchor, false);
        co_await std::move(introducing);
    } catch (const std::exception& e) {
        rethrow_cancellation(e);
    }
}

}  // namespace

asio::awaitable<std::optional<ReferralTally>> request_referrals(std::shared_ptr<Node> node) {
    auto listing = candidates_of(*node);
    const auto candidates = co_await std::move(listing);
    if (candidates.empty()) co_return std::nullopt;

    network::Network& net = *node->network;
    ReferralTally tally;
    for (const auto& anchor : candidates) {
        if (anchor.id == node->node_id) continue;
        auto reaching = reach_anchor(net, anchor);
        if (!co_await std::move(reaching)) continue;
        std::vector<protocol::AnchorReferral> referrals;
        try {
            auto requesting = network::request_anchor_referrals(net, anchor.id);
            referrals = co_await std::move(requesting);
        } catch (const std::exception& e) {
            rethrow_cancellation(e);
            continue;
        }
        // Counted once the request has returned, even with an empty list. With three anchors, one
        // unreachable and the others referring 4 peers and none, the tally is 2 anchors and 4
        // referrals, or 3 referrals if one of the four has no address.
        ++tally.anchors;
        for (const auto& referral : referrals) {
            if (referral.node_id == node->node_id || referral.addresses.empty()) continue;
            protocol::EndpointAddr address;
            try {
                auto resolving =
                    resolve_connect_string(*node, types::id_to_hex(referral.node_id) + "@" + referral.addresses.front());
                address = co_await std::move(resolving);
            } catch (const std::exception& e) {
                rethrow_cancellation(e);
                continue;
            }
            auto reaching_referral = reach_referral(*node, address, anchor.id);
            co_await std::move(reaching_referral);
            // Peers are not compared across anchors, so one referred by two anchors is tried and
            // counted twice.
            ++tally.referrals;
        }
    }
    co_return tally;
}

// No tally and a tally of zeros read differently: when anchors exist but none answers, the text is
// "Got 0 referrals from 0 anchors".
std::string referral_status(const std::optional<ReferralTally>& tally) {
    if (!tally) return "No known anchors";
    return "Got " + std::to_string(tally->referrals) + " referrals from " + std::to_string(tally->anchors) +
           " anchors";
}

}  // namespace nimbrel::node
