// The anchor registration cycle's task and one pass.
#include "nimbrel/node/anchor_cycle.hpp"

#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/anchor_register.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/bootstrap_lists.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/referral_connect.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

using activity::ActivityCategory;
using activity::ActivityLevel;
using types::id_to_hex;

void entry(network::Network& net, ActivityLevel level, std::string message, std::optional<NodeId> peer = std::nullopt) {
    net.log_activity(level, ActivityCategory::Anchor, std::move(message), peer);
}

// Steps of one pass over `net`; each failure is reported and skipped.
asio::awaitable<std::set<NodeId>> reregister_mesh(network::Network& net,
                                                  const std::vector<connection::ConnectionInfo>& mesh) {
    // Holds successes only: a peer that is no anchor, or whose registration failed, is left out,
    // so the session step does not take it for done.
    std::set<NodeId> registered;
    for (const auto& link : mesh) {
        const NodeId peer = link.node_id;
        auto asking = network::is_anchor_peer(net, peer);
        const bool asking_result = co_await std::move(asking);
        if (!asking_result) continue;
        try {
            auto registering = network::send_anchor_register(net, peer);
            co_await std::move(registering);
        } catch (const std::exception& e) {
            // Cancellation arrives as an exception too and has to travel on up; swallowed here, a
            // closing node would carry on with the next link.
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Anchor re-register failed error={}", e.what());
            entry(net, ActivityLevel::Warn, std::string("Re-register failed: ") + e.what(), peer);
            continue;
        }
        entry(net, ActivityLevel::Info, "Re-registered with anchor", peer);
        registered.insert(peer);
    }
    co_return registered;
}

asio::awaitable<void> reregister_sessions(network::Network& net, std::vector<NodeId> sessions) {
    for (const auto& peer : sessions) {
        auto asking = network::is_anchor_peer(net, peer);
        const bool asking_result = co_await std::move(asking);
        if (!asking_result) continue;
        try {
            auto registering = network::send_anchor_register(net, peer);
            co_await std::move(registering);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            // A session's failure goes to the debug log only, whereas the mesh step also writes a
            // warning to the activity log.
            log()->debug("Anchor session re-register failed error={}", e.what());
            continue;
        }
        entry(net, ActivityLevel::Info, "Re-registered with anchor (session)", peer);
    }
}

asio::awaitable<void> referrals_from(const std::shared_ptr<Node>& node, const KnownAnchor& anchor) {
    auto& net = *node->network;
    const NodeId id = anchor.first;
    if (id == node->node_id) co_return;
    auto asking = net.conn_handle.is_connected_or_session(id);
    const bool asking_result = co_await std::move(asking);
    // An anchor already reached over the mesh or a session is asked over what exists. Otherwise it
    // is dialled first, and an id that is no valid public key is dropped before a dial is tried.
    if (!asking_result) {
        if (!transport::is_valid_public_key(id)) co_return;
        try {
            auto connecting = network::connect_to_anchor(net, id, anchor_endpoint(anchor));
            co_await std::move(connecting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Anchor cycle: connect failed error={}", e.what());
            co_return;
        }
    }
    std::vector<protocol::AnchorReferral> referrals;
    try {
        auto requesting = network::request_anchor_referrals(net, id);
        referrals = co_await std::move(requesting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Anchor cycle: referral request failed error={}", e.what());
        co_return;
    }
    // This anchor's referrals are worked through before the caller turns to the next anchor. The
    // list lives in this frame, so the call has to be awaited here.
    auto connecting = connect_referrals_or_punch(
        node, referrals, id,
        {"Anchor cycle: connected to referred peer", "Anchor cycle: connected via hole punch", "Anchor cycle: hole punch failed",
         ActivityCategory::Anchor});
    co_await std::move(connecting);
}

asio::awaitable<void> anchor_pass(const std::shared_ptr<Node>& node) {
    auto& net = *node->network;
    // Stamped before the first wait, so the time marks the start of the pass even if a later step
    // throws.
    node->anchor_register_last_ms->store(net.clock->now_ms());

    auto listing_mesh = net.conn_handle.connection_info();
    const auto mesh = co_await std::move(listing_mesh);
    auto listing_sessions = net.conn_handle.session_peer_ids();
    const auto sessions = co_await std::move(listing_sessions);

    auto on_mesh = reregister_mesh(net, mesh);
    const std::set<NodeId> registered = co_await std::move(on_mesh);
    // Needs the result of the finished mesh step to leave out peers registered a moment ago over a
    // mesh link, so the two steps cannot be swapped or run side by side.
    auto on_sessions = reregister_sessions(net, sessions_to_register(sessions, registered));
    co_await std::move(on_sessions);

    auto counting = network::connection_count(net);
    // Counted afresh instead of taken from the list above, since links may come or go while the
    // registrations are awaited. With 9 links the pass asks for referrals, with 10 it does not.
    const std::size_t count = co_await std::move(counting);
    if (count < kLowConnectionThreshold) {
        entry(net, ActivityLevel::Info, "Low connections (" + std::to_string(count) + "), requesting referrals");
        std::vector<KnownAnchor> known;
        {
            // The inner block drops the storage handle before an anchor is contacted, so it is not
            // held through network waits. If listing the anchors throws, the list is left empty
            // and the pass goes on to the probe check.
            auto getting = node->storage->get();
            auto db = co_await std::move(getting);
            try {
                known = db->list_known_anchors();
            } catch (const std::exception&) {
                known.clear();
            }
        }
        for (const auto& anchor : known) {
            auto asking = referrals_from(node, anchor);
            co_await std::move(asking);
        }
    }

    auto checking = net.conn_handle.probe_due();
    const bool checking_result = co_await std::move(checking);
    if (checking_result) {
        entry(net, ActivityLevel::Info, "Initiating anchor self-verification probe");
        // A failed probe is only logged, so the pass still ends normally and the cycle waits for
        // its next tick.
        try {
            auto probing = net.conn_handle.initiate_anchor_probe();
            co_await std::move(probing);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Anchor probe error error={}", e.what());
        }
    }
}

// Takes the shared pointer by value so that the node outlives the loop's waits, while the steps it
// calls borrow that pointer by reference. Each pass is awaited before the next tick, so passes
// never overlap. The loop has no exit of its own and stops when an exception, such as
// cancellation, comes out of a wait.
asio::awaitable<void> run_anchor_cycle(std::shared_ptr<Node> node, std::uint64_t period_secs) {
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        auto passing = anchor_pass(node);
        co_await std::move(passing);
    }
}

}  // namespace

bool start_anchor_register_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    // A pass dereferences the network without a test of its own, so the cycle must not start when
    // there is none.
    if (!node->network) return false;
    return node->spawn(run_anchor_cycle(node, settings.clamped().anchor_register_period_secs));
}

}  // namespace nimbrel::node
