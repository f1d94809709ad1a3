// One pass of slot upkeep on the locked manager, the resolution of an
// address it may need, and the ranking of N2 candidates. Each group of
// database calls takes one pooled connection and gives it back before the
// next network wait; every network wait is bounded.
#include "nimbrel/connection/rebalance.hpp"

#include <algorithm>
#include <map>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/connection/rebalance_queries.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using activity::ActivityCategory;
using activity::ActivityLevel;

namespace {

auto log() { return util::logger("connection"); }

// Ages and idle times are in milliseconds: 10 minutes for a silent link, 5 hours for neighbour
// reports, 30 days for watchers, 7 days for an unreachable preferred peer and 5 minutes for
// sessions.
constexpr std::uint64_t kZombieIdleMs = 600'000;
constexpr std::uint64_t kNeighbourReportMaxAgeMs = 18'000'000;
constexpr std::uint64_t kWatcherMaxAgeMs = 2'592'000'000;
constexpr std::uint64_t kPreferredUnreachableMs = 604'800'000;
constexpr std::uint64_t kSessionIdleMs = 300'000;
// Trimming starts only above this size and then goes by age, so recent entries may keep the set
// larger than this.
constexpr std::size_t kSeenIntroTrimAbove = 500;
constexpr std::uint64_t kSeenIntroTrimAgeMs = 30'000;

std::string hex8(const NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

void note(ConnectionManager& m, ActivityLevel level, std::string message, std::optional<NodeId> peer = std::nullopt) {
    m.log_activity(level, ActivityCategory::Rebalance, std::move(message), peer);
}

// Swallows timeouts and errors so that one stuck peer cannot end the pass; only cancellation gets
// through. The caller is not told whether the link is really gone.
asio::awaitable<void> disconnect_within(ConnectionManager& m, ActorServices& services, const NodeId& peer) {
    try {
        auto op = services.disconnect_peer(m, peer);
        auto limited = runtime::timeout(*m.clock, kLockedStepLimit, std::move(op));
        bool done = co_await std::move(limited);
        if (!done) log()->debug("Disconnect timed out peer={}", types::id_to_hex(peer));
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Disconnect failed peer={} error={}", types::id_to_hex(peer), e.what());
    }
}

// The unique N2 contributions of every mesh peer; a failed count is 0, and
// a failed query counts every peer 0. Valid until the next disconnection.
asio::awaitable<std::map<NodeId, std::uint64_t>> unique_n2_counts(ConnectionManager& m,
                                                                  std::vector<NodeId>* zero_or_failed) {
    std::map<NodeId, std::uint64_t> counts;
    if (!m.storage) co_return counts;
    UniqueN2Counts all;
    {
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        all = or_empty([&] { return count_unique_n2_all(*db); });
    }
    // Walks the mesh rather than the query's result, so a peer without contributions still gets an
    // entry of 0.
    for (const auto& [id, entry] : m.connections) {
        std::uint64_t n = all.count_of(id);
        counts[id] = n;
        // The list is optional: the recount after an eviction passes null because it needs only
        // the counts.
        if (zero_or_failed && n == 0) zero_or_failed->push_back(id);
    }
    co_return counts;
}

// The non-preferred entry with the fewest unique contributions; the first
// visited wins a tie.
std::optional<NodeId> eviction_victim(const ConnectionManager& m, const std::map<NodeId, std::uint64_t>& counts) {
    // Returns none when the mesh is empty or holds only preferred peers. With counts 3, 1, 1 in
    // visiting order, the second entry is chosen, because only a strictly smaller count replaces
    // the current choice.
    std::optional<NodeId> victim;
    std::uint64_t best = 0;
    for (const auto& [id, entry] : m.connections) {
        if (entry.slot_kind == PeerSlotKind::Preferred) continue;
        auto it = counts.find(id);
        // A peer missing from the counts is taken as 0 and so is among the first to go.
        std::uint64_t n = it == counts.end() ? 0 : it->second;
        if (!victim || n < best) {
            victim = id;
            best = n;
        }
    }
    return victim;
}

std::optional<std::string> first_address(const std::optional<types::PeerRecord>& record) {
    if (!record || record->addresses.empty()) return std::nullopt;
    return storage::socket_addr_text(record->addresses.front());
}

// Address requests to each reporter in turn while the budget lasts; the
// first reply with an address wins, failures move on.
asio::awaitable<std::optional<std::string>> ask_reporters(ConnectionManager& m, const NodeId& target,
                                                          const std::vector<NodeId>& reporters,
                                                          runtime::Clock::Instant deadline) {
    for (const auto& reporter : reporters) {
        auto it = m.connections.find(reporter);
        // A reporter that has no mesh link by now cannot be asked, and skipping it costs no time.
        if (it == m.connections.end() || !it->second.conn) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - m.clock->now());
        // Checked before each request, and a request gets the smaller of the time left and its own
        // limit. With a 10 s budget, two silent reporters use 5 s each and a third is not asked.
        if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
        try {
            auto asking = request_address(*m.clock, it->second.conn, target, std::min(left, kAddressRequestLimit));
            auto address = co_await std::move(asking);
            // A reply without an address is no failure, but it too moves on to the next reporter.
            if (address) co_return address;
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Address request failed peer={} error={}", types::id_to_hex(reporter), e.what());
        }
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> resolve_address(ConnectionManager& manager, const NodeId& target) {
    auto resolving = resolve_address(manager, target, manager.clock->now() + kResolveBudget);
    co_return co_await std::move(resolving);
}

// Goes from cheap to costly: stored data first, then the N2 reporters, then the N3 ones. Database
// errors are not caught here, so a caller that must go on has to catch them, as rebalance_slots
// does.
asio::awaitable<std::optional<std::string>> resolve_address(ConnectionManager& manager, const NodeId& target,
                                                            runtime::Clock::Instant deadline) {
    if (!manager.storage) co_return std::nullopt;
    std::vector<NodeId> n2_reporters;
    {
        auto getting = manager.storage->get();
        auto db = co_await std::move(getting);
        // For a mesh peer the stored record is the final answer: if it has no address, the result
        // is none and no reporter is asked.
        if (manager.connections.count(target) != 0) co_return first_address(db->get_peer_record(target));
        auto route = db->get_social_route(target);
        // Only an online route is used; any other status falls through to asking the reporters.
        if (route && route->status == types::SocialStatus::Online && !route->addresses.empty()) {
            co_return storage::socket_addr_text(route->addresses.front());
        }
        n2_reporters = db->find_in_n2(target);
    }
    auto asking = ask_reporters(manager, target, n2_reporters, deadline);
    auto found = co_await std::move(asking);
    if (found) co_return found;
    std::vector<NodeId> n3_reporters;
    {
        auto getting = manager.storage->get();
        auto db = co_await std::move(getting);
        n3_reporters = db->find_in_n3(target);
    }
    // The same deadline holds for both rounds, so the N3 reporters get only the time the N2 ones
    // left over.
    auto asking_n3 = ask_reporters(manager, target, n3_reporters, deadline);
    co_return co_await std::move(asking_n3);
}

// Frees slots first, then plans preferred peers, then fills local slots from the peers dropped in
// this pass. That order puts preferred entries at the front of the plan, which is dialled in order
// after the pass.
asio::awaitable<RebalanceResult> rebalance_slots(ConnectionManager& manager, ActorServices& services) {
    auto& m = manager;
    RebalanceResult result;
    note(m, ActivityLevel::Info, "Rebalance started");

    // Dead and idle links.
    std::uint64_t now = m.now_ms();
    // Links are only collected in this loop and disconnected in the next, since a disconnection
    // may change the map being walked. The list is used again below as the source of local slot
    // candidates.
    std::vector<NodeId> dropped;
    for (const auto& [id, entry] : m.connections) {
        // An entry without a connection object counts as closed and must not be asked for its
        // close info.
        bool closed = !entry.conn;
        if (!closed) {
            auto asking = entry.conn.close_info();
            closed = (co_await std::move(asking)).has_value();
        }
        if (closed) {
            dropped.push_back(id);
            continue;
        }
        // An entry without an activity stamp counts as idle for 0 ms, so it is never dropped as a
        // zombie.
        std::uint64_t idle = entry.last_activity ? age_ms(now, entry.last_activity->load()) : 0;
        if (idle > kZombieIdleMs) {
            std::uint64_t idle_secs = idle / 1000;
            log()->info("Zombie connection detected (no activity) peer={} idle_secs={}", types::id_to_hex(id),
                        idle_secs);
            note(m, ActivityLevel::Warn, "Zombie (idle " + std::to_string(idle_secs) + "s)", id);
            dropped.push_back(id);
        }
    }
    for (const auto& peer : dropped) {
        log()->info("Removing dead connection peer={}", types::id_to_hex(peer));
        note(m, ActivityLevel::Info, "Removed dead connection", peer);
        auto disconnecting = disconnect_within(m, services, peer);
        co_await std::move(disconnecting);
    }

    std::vector<NodeId> preferred;
    // If the neighbour prune throws, the links dropped above stay dropped and nothing is planned
    // for them. It comes before the counting so that the counts no longer include the pruned
    // reports.
    if (m.storage) {
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        std::uint64_t pruned = db->prune_n2_n3(kNeighbourReportMaxAgeMs);  // its failure ends the pass
        if (pruned > 0) log()->info("Pruned stale N2/N3 entries pruned={}", pruned);
        or_empty([&] { return db->prune_stale_watchers(kWatcherMaxAgeMs); });
    }

    // Used for the log line only; after a failed query it names every mesh peer.
    std::vector<NodeId> zero_unique;
    auto counting = unique_n2_counts(m, &zero_unique);
    auto counts = co_await std::move(counting);
    if (!zero_unique.empty()) log()->debug("Peers with zero unique N2 contributions count={}", zero_unique.size());

    // Preferred peers back into the mesh.
    if (m.storage) {
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        preferred = or_empty([&] { return db->list_preferred_peers(); });
    }
    // Read again because each disconnection above may have taken up to kLockedStepLimit.
    now = m.now_ms();
    // Set by an eviction and acted on only when another one is needed, so a pass with a single
    // eviction does not pay for a recount.
    bool counts_stale = false;
    for (const auto& p : preferred) {
        // Peers already in the mesh need no dial, and the node must not plan a dial to itself.
        if (m.connections.count(p) != 0 || p == m.our_node_id) continue;
        if (auto it = m.unreachable.find(p); it != m.unreachable.end() && age_ms(now, it->second) > kPreferredUnreachableMs) {
            log()->info("Removing preferred peer unreachable for 7 days+ peer={}", types::id_to_hex(p));
            // Storage is present here, since without it `preferred` stays empty and the loop does
            // not run.
            auto getting = m.storage->get();
            auto db = co_await std::move(getting);
            try {
                db->remove_preferred_peer(p);
            } catch (const std::exception& e) {
                log()->trace("Removing a preferred peer failed error={}", e.what());
            }
            // The peer is left out of this pass whether or not its removal from the database
            // worked.
            continue;
        }
        // A link is given up only when the mesh is full; below capacity the preferred peer simply
        // takes a free slot.
        if (m.connections.size() >= m.mesh_capacity()) {
            if (counts_stale) {
                auto recounting = unique_n2_counts(m, nullptr);
                counts = co_await std::move(recounting);
                counts_stale = false;
            }
            auto victim = eviction_victim(m, counts);
            if (!victim) {
                log()->debug("No non-preferred peer to evict peer={}", types::id_to_hex(p));
                // Goes on instead of stopping, because later preferred peers may still be due for
                // removal by age.
                continue;
            }
            log()->info("Evicting non-preferred peer for preferred reconnection evicting={} for_preferred={}",
                        types::id_to_hex(*victim), types::id_to_hex(p));
            note(m, ActivityLevel::Info, "Evicting " + hex8(*victim) + " for preferred " + hex8(p), *victim);
            auto disconnecting = disconnect_within(m, services, *victim);
            co_await std::move(disconnecting);
            // The victim's reports are gone, so the others' counts may have risen.
            counts_stale = true;
        }
        if (m.is_likely_unreachable(p)) continue;
        std::optional<std::string> text;
        {
            auto getting = m.storage->get();
            auto db = co_await std::move(getting);
            // Takes the stored record first and the social route second. Unlike resolve_address it
            // asks no reporter and does not look at the route's status, so a preferred peer costs
            // the pass no wait on the network here.
            text = first_address(or_empty([&] { return db->get_peer_record(p); }));
            if (!text) {
                auto route = or_empty([&] { return db->get_social_route(p); });
                if (route && !route->addresses.empty()) text = storage::socket_addr_text(route->addresses.front());
            }
        }
        if (!text) continue;
        auto addr = dial_addr_from_text(p, *text);
        if (!addr) continue;
        // Both the parsed address and its text are moved from, so neither may be used after this
        // line.
        result.plan.push_back({p, std::move(*addr), std::move(*text), PeerSlotKind::Preferred});
    }

    // Dropped peers back into free local slots.
    std::size_t local = m.count_kind(PeerSlotKind::Local);
    if (local < m.max_local && m.storage) {
        std::vector<std::pair<NodeId, std::optional<std::string>>> candidates;
        {
            auto getting = m.storage->get();
            auto db = co_await std::move(getting);
            // Peers evicted above are not in `dropped`, so they are not planned straight back into
            // the mesh.
            for (const auto& peer : dropped) {
                if (peer == m.our_node_id) continue;
                // Preferred peers were handled above and must not take a local slot as well. A
                // failed lookup reads as false, so the peer then stays a candidate.
                if (or_empty([&] { return db->is_preferred_peer(peer); })) continue;
                auto record = or_empty([&] { return db->get_peer_record(peer); });
                if (!record) continue;
                // A peer with a record but no address is kept, to be resolved below once the
                // pooled connection is returned; one without a record is skipped.
                candidates.emplace_back(peer, first_address(record));
            }
        }
        // The check above keeps the subtraction from wrapping. With 5 candidates, a limit of 10
        // and 8 local peers, the first 2 are tried.
        std::size_t connecting = std::min(candidates.size(), m.max_local - local);
        if (connecting > 0) log()->debug("Filling local slots candidates={} connecting={}", candidates.size(), connecting);
        // Every resolution of the pass shares one budget.
        const auto resolutions_end = m.clock->now() + kResolveBudget;
        for (std::size_t i = 0; i < connecting; ++i) {
            auto& [peer, text] = candidates[i];
            if (!text) {
                // A failed resolution costs only this peer its place in the plan. Once the shared
                // budget is used up, later peers can still be answered from stored data, as
                // resolve_address reads that before it looks at the deadline.
                try {
                    auto resolving = resolve_address(m, peer, resolutions_end);
                    text = co_await std::move(resolving);
                } catch (const std::exception& e) {
                    if (runtime::is_cancellation(e)) throw;
                    log()->debug("Resolving a dropped peer failed peer={} error={}", types::id_to_hex(peer), e.what());
                }
            }
            if (!text) continue;
            auto addr = dial_addr_from_text(peer, *text);
            if (!addr) continue;
            result.plan.push_back({peer, std::move(*addr), std::move(*text), PeerSlotKind::Local});
        }
    }

    auto reaping = m.reap_idle_sessions(kSessionIdleMs);
    co_await std::move(reaping);

    // The dials' addresses may have taken seconds to resolve, so the ages are measured from a
    // fresh time.
    now = m.now_ms();
    if (m.seen_intro_ids.size() > kSeenIntroTrimAbove) m.seen_intro_ids.trim_older_than(now, kSeenIntroTrimAgeMs);

    if (!dropped.empty()) {
        log()->info("Rebalance complete removed={}", dropped.size());
        note(m, ActivityLevel::Info, "Complete, removed " + std::to_string(dropped.size()));
    } else {
        note(m, ActivityLevel::Info, "Complete, no changes");
    }
    // Reached on every completed pass, with or without changes, but not when the neighbour prune
    // threw.
    m.notify_growth();
    co_return result;
}

// Favours nodes that few peers report, and adds a bonus for those not in N3. One reporter outside
// N3 scores 1.3, four outside N3 score 0.55, and two with the node in N3 score 0.5.
asio::awaitable<std::vector<ScoredCandidate>> score_n2_candidates(ConnectionManager& manager) {
    std::vector<ScoredCandidate> out;
    if (!manager.storage) co_return out;
    std::vector<storage::N2Candidate> rows;
    {
        auto getting = manager.storage->get();
        auto db = co_await std::move(getting);
        rows = or_empty([&] { return db->score_n2_candidates_batch(); });
    }
    for (const auto& row : rows) {
        if (row.node == manager.our_node_id || manager.connections.count(row.node) != 0) continue;
        // The count check also protects the division below from a zero.
        if (manager.is_likely_unreachable(row.node) || row.reporter_count <= 0) continue;
        double score = 1.0 / static_cast<double>(row.reporter_count) + (row.in_n3 ? 0.0 : 0.3);
        out.push_back({row.node, score});
    }
    // Stable, so that candidates with equal scores stay in the order the database gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    co_return out;
}

}  // namespace nimbrel::connection
