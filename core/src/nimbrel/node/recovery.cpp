// The recovery loop's task and one pass.
#include "nimbrel/node/recovery.hpp"

#include <chrono>
#include <exception>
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
#include "nimbrel/runtime/signal.hpp"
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

// Adds a line to the network's activity log under the Recovery category; peer is left out for
// messages about the pass as a whole.
void entry(network::Network& net, ActivityLevel level, std::string message, std::optional<NodeId> peer = std::nullopt) {
    net.log_activity(level, ActivityCategory::Recovery, std::move(message), peer);
}

// The flagged peers are read only when no known anchor was found. A failed read counts as an empty
// list, so an error on the known anchors also leads to the flagged peers, and if both fail the
// list is built from two empty ones.
asio::awaitable<std::vector<KnownAnchor>> load_anchors(storage::StoragePool& pool) {
    auto getting = pool.get();
    auto db = co_await std::move(getting);
    std::vector<KnownAnchor> known;
    try {
        known = db->list_known_anchors();
    } catch (const std::exception&) {
        known.clear();
    }
    std::vector<types::PeerRecord> flagged;
    if (known.empty()) {
        try {
            flagged = db->list_anchor_peers();
        } catch (const std::exception&) {
            flagged.clear();
        }
    }
    co_return recovery_anchor_list(known, flagged);
}

// Handles one anchor in three steps: connect if needed, register, then ask for referrals and try
// those. Ordinary errors in these requests end at most this anchor's turn, so recovery_pass can go
// on to the next.
asio::awaitable<void> recover_through(const std::shared_ptr<Node>& node, const KnownAnchor& anchor) {
    auto& net = *node->network;
    const NodeId id = anchor.first;
    auto asking = net.conn_handle.is_connected_or_session(id);
    const bool asking_result = co_await std::move(asking);
    // An anchor that already has a connection or session is not dialled again, but it is still
    // registered with and asked for referrals.
    if (!asking_result) {
        // An id that is not a valid public key is skipped without a log entry, before any attempt
        // to dial it.
        if (!transport::is_valid_public_key(id)) co_return;
        try {
            auto connecting = network::connect_to_anchor(net, id, anchor_endpoint(anchor));
            co_await std::move(connecting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Recovery: anchor connect failed error={}", e.what());
            entry(net, ActivityLevel::Warn, std::string("Anchor connect failed: ") + e.what(), id);
            // Registration and referrals both go through this anchor, so there is no point in
            // continuing without a connection to it.
            co_return;
        }
        entry(net, ActivityLevel::Info, "Connected to anchor", id);
    }
    try {
        auto registering = network::send_anchor_register(net, id);
        // A failed registration is ignored and the referrals are requested anyway; only
        // cancellation gets through.
        co_await std::move(registering);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    std::vector<protocol::AnchorReferral> referrals;
    try {
        auto requesting = network::request_anchor_referrals(net, id);
        referrals = co_await std::move(requesting);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Recovery: referral request failed error={}", e.what());
        // Without an answer there are no referrals to try, so this anchor's turn ends here.
        co_return;
    }
    // The referrals stay in this frame until the await below finishes. The texts are the log
    // messages for the possible outcomes, so that they read as recovery entries.
    auto connecting = connect_referrals_or_punch(
        node, referrals, id,
        {"Recovery: connected to referred peer", "Recovery: connected via hole punch", "Recovery: hole punch failed",
         ActivityCategory::Recovery});
    co_await std::move(connecting);
}

asio::awaitable<void> recovery_pass(const std::shared_ptr<Node>& node, runtime::SignalReceiver& signal,
                                    std::chrono::milliseconds settle) {
    auto& net = *node->network;
    log()->info("Recovery triggered: reconnecting to anchors");
    entry(net, ActivityLevel::Warn, "Recovery triggered: mesh empty");
    // The wait gathers a burst of signals into one pass. Draining comes after it and before
    // reconnecting: signals raised while waiting are covered by this pass, while one raised during
    // the reconnecting stays pending and starts another.
    auto sleeping = node->clock->sleep(settle);
    co_await std::move(sleeping);
    signal.drain();

    auto loading = load_anchors(*node->storage);
    const std::vector<KnownAnchor> anchors = co_await std::move(loading);
    for (const auto& anchor : anchors) {
        // The node may be in its own anchor list and must not dial itself.
        if (anchor.first == node->node_id) continue;
        // Anchors are tried one at a time, and the whole list is gone through even if an early one
        // succeeds.
        auto recovering = recover_through(node, anchor);
        co_await std::move(recovering);
    }
    // Counted after the last anchor, so the figure is what the mesh has now, including connections
    // that were there before the pass.
    auto counting = network::connection_count(net);
    const std::size_t count = co_await std::move(counting);
    log()->info("Recovery complete connections={}", count);
    entry(net, ActivityLevel::Info, "Recovery complete, " + std::to_string(count) + " connections");
}

asio::awaitable<void> run_recovery_loop(std::shared_ptr<Node> node, runtime::SignalSender tx,
                                        runtime::SignalReceiver rx, std::chrono::milliseconds settle) {
    {
        // The sending end is handed over before the first wait, since nothing could wake the loop
        // until then. It is moved, so the loop keeps no sender of its own.
        auto registering = node->network->conn_handle.set_recovery_tx(std::move(tx));
        co_await std::move(registering);
    }
    for (;;) {
        auto waiting = rx.wait();
        const bool waiting_result = co_await std::move(waiting);
        // A false result means that no further signal is to be handled, and this is the loop's
        // normal way to end.
        if (!waiting_result) co_return;
        // The pass borrows rx to drain it, which works because the loop awaits the pass before
        // waiting on rx again. Passes therefore never overlap.
        auto passing = recovery_pass(node, rx, settle);
        co_await std::move(passing);
    }
}

}  // namespace

bool start_recovery_loop(const std::shared_ptr<Node>& node, const ServiceSettings& settings) {
    if (!node->network) return false;
    // Each start makes its own signal pair, and both ends move into the task.
    auto [tx, rx] = runtime::make_signal();
    return node->spawn(run_recovery_loop(node, std::move(tx), std::move(rx),
                                         std::chrono::milliseconds(settings.clamped().recovery_settle_ms)));
}

}  // namespace nimbrel::node
