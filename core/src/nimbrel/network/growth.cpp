/*
 * Fills free local mesh slots with peers taken from the N2 candidates. A background loop sleeps
 * until it is signalled, then runs a pass that handles one candidate at a time: find an address,
 * link directly, and failing that ask linked peers to introduce us. A new link is followed by a
 * routing diff and a pause before the next candidate. The pass ends when the slots are full, no
 * candidate is left or three candidates in a row have failed, and the loop then waits for the next
 * signal.
 */
#include "nimbrel/network/growth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/diffs.hpp"
#include "nimbrel/network/introduction.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
using activity::ActivityCategory;
using activity::ActivityLevel;

namespace {

auto log() { return util::logger("network"); }

// The growth loop reads an address reply no longer than this.
constexpr std::uint64_t kAddressReplyMax = 4096;

// The first 8 hexadecimal digits, which are 4 bytes of the id. This is for the activity messages
// people read; the log lines carry the whole id, as a short one needn't be unique.
std::string short_id(const NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

// Both lists come from storage and may name peers that are no longer linked, so each user checks
// them against the live links before asking anyone.
struct Reporters {
    std::vector<NodeId> n2;  // peers whose N1 share lists the candidate
    std::vector<NodeId> n3;  // peers whose N2 share lists it
};

// Errors read as no reporters.
asio::awaitable<Reporters> reporters_of(Network& net, const NodeId& candidate, bool with_n3) {
    Reporters out;
    if (!net.storage) co_return out;
    auto getting = net.storage->get();
    auto db = co_await std::move(getting);
    // Each query has its own handler, so a failed N2 read still leaves the N3 reporters to be
    // used, and the other way round.
    try {
        out.n2 = db->find_in_n2(candidate);
    } catch (const std::exception&) {
    }
    if (with_n3) {
        try {
            out.n3 = db->find_in_n3(candidate);
        } catch (const std::exception&) {
        }
    }
    co_return out;
}

// Asks each mesh peer that reports the candidate, once, in the map's order,
// until one knows an address.
asio::awaitable<std::optional<std::string>> address_from_reporters(Network& net, const NodeId& candidate,
                                                                   const GrowthLimits& limits) {
    auto reading = reporters_of(net, candidate, true);
    const Reporters reporters = co_await std::move(reading);
    auto mapping = net.conn_handle.get_connection_map();
    const auto links = co_await std::move(mapping);
    // N2 and N3 reporters count alike here: either may know an address, and the order of asking is
    // that of the links, not of the two lists.
    auto reports = [&](const NodeId& peer) {
        return std::find(reporters.n2.begin(), reporters.n2.end(), peer) != reporters.n2.end() ||
               std::find(reporters.n3.begin(), reporters.n3.end(), peer) != reporters.n3.end();
    };
    std::vector<NodeId> asked;
    for (const auto& link : links) {
        if (!reports(link.node_id)) continue;
        // Guards against a map that holds more than one link for a peer: only the first is asked,
        // since a second question would go to the same node.
        if (std::find(asked.begin(), asked.end(), link.node_id) != asked.end()) continue;
        asked.push_back(link.node_id);
        try {
            auto requesting = connection::request_address(*net.clock, link.conn, candidate, limits.address_request,
                                                          kAddressReplyMax);
            auto address = co_await std::move(requesting);
            if (address) co_return address;
        } catch (const std::exception& e) {
            // A reporter that fails to answer is passed over and the next one is asked; only a
            // cancellation stops the search.
            if (runtime::is_cancellation(e)) throw;
        }
    }
    co_return std::nullopt;
}

// The address text of a locally known endpoint address: its first address.
std::optional<std::string> first_address(const transport::EndpointAddr& addr) {
    // Having no direct address gives none, which also keeps the dereference of `begin()` below
    // valid.
    if (addr.direct_addresses.empty()) return std::nullopt;
    return storage::socket_addr_text(*addr.direct_addresses.begin());
}

// One run of attempts after a wake-up. The failure count lives in the object, so a new pass starts
// again from zero, and the shared pointer keeps the network alive while the pass is suspended.
class Pass {
public:
    Pass(std::shared_ptr<Network> net, const GrowthLimits& limits)
        : net_(std::move(net)), out_(outbound_of(*net_)), limits_(limits) {}

    // Slots and candidates are looked at afresh in each step, so a link made or lost since the
    // last one is taken into account.
    asio::awaitable<void> run() {
        for (;;) {
            auto stepping = step();
            if (!co_await std::move(stepping)) co_return;
        }
    }

private:
    void activity(ActivityLevel level, std::string message, std::optional<NodeId> peer = std::nullopt) {
        net_->log_activity(level, ActivityCategory::Growth, std::move(message), peer);
    }

    // One more failed candidate: true while the pass may go on.
    bool failed() {
        // Counts consecutive failures: the first and second return true, the third returns false
        // and ends the pass. A success in between sets the count back, so fail, fail, link, fail
        // leaves it at 1.
        if (++failures_ < 3) return true;
        log()->debug("Growth loop: 3 consecutive failures, backing off");
        activity(ActivityLevel::Warn, "3 failures, backing off");
        return false;
    }

    // Runs after each new link, direct or introduced. The diff tells the mesh about the new
    // neighbour, and an error in sending it doesn't undo the link or end the pass.
    asio::awaitable<void> linked() {
        failures_ = 0;
        try {
            auto broadcasting = broadcast_diff(*net_);
            co_await std::move(broadcasting);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
        // Holds the next step back for the settle time, so that the new link has a chance to
        // change what the next candidates are chosen from.
        auto pausing = net_->clock->sleep(limits_.settle);
        co_await std::move(pausing);
    }

    // One candidate; false ends the pass.
    asio::awaitable<bool> step() {
        auto counting = net_->conn_handle.available_local_slots();
        // `co_await` binds tighter than `==`, so it is the awaited slot count that is compared
        // with zero.
        if (co_await std::move(counting) == 0) {
            log()->debug("Growth loop: local slots full");
            activity(ActivityLevel::Info, "Local slots full");
            co_return false;
        }
        auto scoring = net_->conn_handle.score_n2_candidates();
        const auto candidates = co_await std::move(scoring);
        if (candidates.empty()) {
            log()->debug("Growth loop: no N2 candidates available");
            activity(ActivityLevel::Info, "No N2 candidates available");
            co_return false;
        }
        // Only the first candidate is used, and the list is asked for again in the next step. The
        // emptiness check above must come first, as `front()` on an empty vector is undefined.
        const NodeId candidate = candidates.front().node_id;
        const double score = candidates.front().score;
        const std::string peer_hex = types::id_to_hex(candidate);
        log()->debug("Growth loop: trying diverse peer peer={} score={:.2f}", peer_hex, score);
        activity(ActivityLevel::Info, fmt::format("Trying candidate {} (score {:.1f})", short_id(candidate), score),
                 candidate);

        std::optional<std::string> address;
        auto resolving = net_->conn_handle.resolve_peer_addr_local(candidate);
        const auto local = co_await std::move(resolving);
        // Reporters are asked over the network only when nothing is known locally.
        if (local) {
            address = first_address(*local);
        } else {
            auto asking = address_from_reporters(*net_, candidate, limits_);
            address = co_await std::move(asking);
        }
        if (!address) {
            log()->debug("Growth loop: no address, marking unreachable peer={}", peer_hex);
            activity(ActivityLevel::Warn, fmt::format("No address for {}", short_id(candidate)), candidate);
            // Told to the connection actor before the failure is counted, so the mark is made even
            // when this candidate is the one that ends the pass.
            net_->conn_handle.mark_unreachable(candidate);
            co_return failed();
        }
        const auto dial = connection::dial_addr_from_text(candidate, *address);
        if (!dial) co_return ++failures_ < 3;  // not a public key: nothing to log or mark

        std::string direct_error;
        try {
            auto connecting = connect_to_peer(out_, candidate, *dial);
            co_await std::move(connecting);
        } catch (const std::exception& e) {
            // Cancellation leaves the step, the pass and the loop. Handled as a failed dial, it
            // would start introductions while the loop is being stopped.
            if (runtime::is_cancellation(e)) throw;
            direct_error = e.what();
            if (direct_error.empty()) direct_error = "unknown error";
        }
        if (direct_error.empty()) {
            log()->info("Growth loop: connected to diverse peer peer={} score={:.2f}", peer_hex, score);
            activity(ActivityLevel::Info, fmt::format("Connected directly (score {:.1f})", score), candidate);
            auto settling = linked();
            co_await std::move(settling);
            co_return true;
        }
        log()->warn("Growth loop: direct connect failed, trying introduction peer={} error={}", peer_hex,
                    direct_error);
        activity(ActivityLevel::Warn, fmt::format("Direct connect failed: {}", direct_error), candidate);

        // Only the N2 reporters are read this time. Their own N1 share lists the candidate, so
        // they are the ones linked to it and able to introduce us, while an N3 reporter merely
        // knows of it at second hand.
        auto reading = reporters_of(*net_, candidate, false);
        const Reporters reporters = co_await std::move(reading);
        bool introduced = false;
        for (const NodeId& introducer : reporters.n2) {
            // Asked anew for each introducer, since the attempts before it take time and its link
            // may have closed meanwhile.
            auto checking = net_->conn_handle.is_connected(introducer);
            if (!co_await std::move(checking)) continue;
            const std::string introducer_hex = types::id_to_hex(introducer);
            log()->info("Growth loop: requesting introduction peer={} introducer={}", peer_hex, introducer_hex);
            activity(ActivityLevel::Info, fmt::format("Requesting introduction via {}", short_id(introducer)),
                     candidate);
            try {
                auto introducing = connect_via_introduction_inner(out_, candidate, introducer, true);
                co_await std::move(introducing);
                introduced = true;
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                log()->warn("Growth loop: introduction failed peer={} introducer={} error={}", peer_hex,
                            introducer_hex, e.what());
                activity(ActivityLevel::Warn, fmt::format("Introduction failed: {}", e.what()), candidate);
                // A failed introduction leads to the next introducer and doesn't touch the failure
                // count.
                continue;
            }
            log()->info("Growth loop: mesh connected via introduction peer={} score={:.2f}", peer_hex, score);
            activity(ActivityLevel::Info, fmt::format("Mesh connected via introduction (score {:.1f})", score),
                     candidate);
            break;
        }
        if (introduced) {
            auto settling = linked();
            co_await std::move(settling);
            co_return true;
        }
        // Reached when the direct dial and each introducer tried have failed. The candidate counts
        // as one failure however many attempts it took: a dial and four introductions still add 1.
        net_->conn_handle.mark_unreachable(candidate);
        co_return failed();
    }

    // Declared before `out_`, which is built from it: members are initialised in the order of
    // declaration, so swapping the two would read an empty pointer.
    std::shared_ptr<Network> net_;
    Outbound out_;
    GrowthLimits limits_;
    std::uint32_t failures_ = 0;
};

}  // namespace

// The network and the limits are taken by value because the loop outlives the call that starts it.
// It ends when the wait gives false, and otherwise runs one pass for each wake-up.
asio::awaitable<void> run_growth_loop(std::shared_ptr<Network> net, runtime::SignalReceiver wake,
                                      GrowthLimits limits) {
    for (;;) {
        auto waiting = wake.wait();
        if (!co_await std::move(waiting)) co_return;
        // Drained before the pass, not after it: signals piled up so far merge into this one pass,
        // while one that arrives during the pass is kept and brings another.
        wake.drain();
        Pass pass(net, limits);
        auto running = pass.run();
        co_await std::move(running);
    }
}

// Hands the sender to the actor and to the network before the loop is spawned, so either can wake
// it from the start. The result is what `spawn` reports.
asio::awaitable<bool> start_growth_loop(std::shared_ptr<Network> net, GrowthLimits limits) {
    auto signal = runtime::make_signal();
    runtime::SignalSender tx = signal.first;
    auto telling = net->conn_handle.set_growth_tx(tx);
    co_await std::move(telling);
    auto storing = net->set_growth_tx(tx);
    co_await std::move(storing);
    // The first signal is our own: it makes the loop run a pass at once, without waiting for an
    // event to wake it. It is sent before the loop exists and waits in the signal until the loop's
    // first `wait()`.
    tx.notify();
    co_return net->spawn(run_growth_loop(net, std::move(signal.second), limits));
}

}  // namespace nimbrel::network
