// The search task, the cascade of its steps and the bloom.
#include "nimbrel/connection/worm_lookup.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/first_result.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// Runs a search as a chain of steps, each tried when the one before it gave no result: local
// knowledge, the connected mesh peers, then the wide peers those recommended. The entry coroutines
// take a snapshot and hand the search to a wrapper that delivers its outcome or its exception to
// the reply. Node lookups and content searches share the cascade; the lookup alone adds a cooldown
// check before it and a recorded miss after it. One WormSearch feeds the queries of both network
// steps, so they carry the same worm id.
auto log() { return util::logger("connection"); }

// One wide peer: dialled for this question alone.
asio::awaitable<WormOutcome> ask_wide_peer(transport::Endpoint endpoint, NodeId node, std::string addr_text,
                                           protocol::WormQueryPayload query) {
    // An address text that does not parse ends this job with none, before anything is dialled.
    auto target = dial_addr_from_text(node, addr_text);
    if (!target) co_return std::nullopt;
    auto dialling = endpoint.connect(std::move(*target));
    auto conn = co_await std::move(dialling);
    auto asking = send_worm_query_raw(conn, std::move(query));
    auto answer = co_await std::move(asking);
    if (!answer.is_hit()) co_return std::nullopt;
    co_return worm_result_from(answer, NodeId{});
}

// The catch takes in cancellation too, which the searches rethrow: the exception goes to the reply
// and not on to the task that runs this.
template <class Op>
asio::awaitable<void> run_and_reply(Op op, Reply<WormOutcome> reply) {
    try {
        auto running = std::move(op);
        auto outcome = co_await std::move(running);
        reply.send(std::move(outcome));
    } catch (...) {
        reply.fail(std::current_exception());
    }
}

}  // namespace

// The queries of one search differ only in ttl: 0 for mesh peers, 1 for wide peers, which may then
// forward once. Because the worm id stays the same, a mesh peer already asked in the fan-out gives
// a forwarded copy the empty answer.
protocol::WormQueryPayload WormSearch::query(std::uint8_t ttl) const {
    protocol::WormQueryPayload q;
    q.worm_id = worm_id;
    q.target = target;
    q.needle_peers = recent_peers;
    q.ttl = ttl;
    q.visited = visited;
    q.post_id = post_id;
    q.blob_id = blob_id;
    return q;
}

asio::awaitable<WormSearch> new_worm_search(const WormContext& ctx, const NodeId& target,
                                            std::optional<types::PostId> post_id,
                                            std::optional<types::BlobId> blob_id) {
    WormSearch search;
    search.target = target;
    {
        // The block lets go of the storage handle once the read is done, before the search turns
        // to the network.
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        search.recent_peers = db->get_recent_peers(target);
    }
    // The first entries are kept: 14 stored peers become 10, which with the target makes 11
    // needles. The answering side cuts needle_peers at 10 as well, so a longer list would gain
    // nothing.
    if (search.recent_peers.size() > kMaxNeedlePeers) search.recent_peers.resize(kMaxNeedlePeers);
    search.needles.push_back(target);
    search.needles.insert(search.needles.end(), search.recent_peers.begin(), search.recent_peers.end());
    search.worm_id = protocol::random_request_id();
    // Naming this node as visited keeps the peers that forward the query from sending it back
    // here.
    search.visited = {ctx.our_node_id};
    search.post_id = post_id;
    search.blob_id = blob_id;
    co_return search;
}

asio::awaitable<WormOutcome> worm_lookup_unlocked(WormContext ctx, NodeId target) {
    {
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        // Checked before a search is built, and outside the try blocks, so a failing read reaches
        // the caller.
        if (db->is_worm_cooldown(target, kWormCooldownMs)) co_return std::nullopt;
    }
    auto starting = new_worm_search(ctx, target, std::nullopt, std::nullopt);
    const WormSearch search = co_await std::move(starting);
    WormOutcome found;
    try {
        // The cascade holds ctx and search by reference; both live in this frame until it has
        // ended. The 3,000 ms here also cut short an address resolution, whose own limit is 10,000
        // ms.
        auto searching = runtime::timeout(*ctx.clock, kWormSearchLimit, worm_cascade_unlocked(ctx, search));
        auto outcome = co_await std::move(searching);
        // Two optionals are nested: an empty outer one means the time ran out, an empty inner one
        // that the cascade ended without a hit. Both leave found empty and count as a miss.
        if (outcome) found = std::move(*outcome);
    } catch (const std::exception& e) {
        // Cancellation leaves here before the miss is recorded, so a search that was called off
        // does not put its target on cooldown.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Worm lookup failed error={}", e.what());
    }
    if (found) co_return found;
    try {
        auto getting = ctx.storage->get();
        auto db = co_await std::move(getting);
        // Reached after a silent, failed or timed-out cascade. A lookup of the same target within
        // the next 300,000 ms then stops at the cooldown check above; if the write fails, the
        // caller still gets none.
        db->record_worm_miss(target);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->trace("Write failed error={}", e.what());
    }
    co_return std::nullopt;
}

// Neither reads the cooldown nor records a miss, so a target kept quiet by a failed lookup can
// still be searched for content.
asio::awaitable<WormOutcome> content_search_unlocked(WormContext ctx, NodeId target,
                                                     std::optional<types::PostId> post_id,
                                                     std::optional<types::BlobId> blob_id) {
    auto starting = new_worm_search(ctx, target, post_id, blob_id);
    const WormSearch search = co_await std::move(starting);
    try {
        auto searching = runtime::timeout(*ctx.clock, kWormSearchLimit, worm_cascade_unlocked(ctx, search));
        auto outcome = co_await std::move(searching);
        if (!outcome) {
            log()->debug("Content search timed out");
            co_return std::nullopt;
        }
        co_return std::move(*outcome);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Content search failed error={}", e.what());
    }
    co_return std::nullopt;
}

asio::awaitable<WormOutcome> worm_cascade_unlocked(const WormContext& ctx, const WormSearch& search) {
    // A needle found here ends the cascade before any mesh peer is queried, with this node as the
    // reporter.
    auto locating = locate_needle(ctx, search.needles);
    auto located = co_await std::move(locating);
    if (located) {
        types::WormResult result;
        result.node_id = located->node;
        result.addresses = std::move(located->addresses);
        result.reporter = ctx.our_node_id;
        co_return result;
    }

    std::vector<std::pair<NodeId, transport::Connection>> peers;
    for (const auto& [id, conn] : ctx.mesh_connections) {
        if (std::find(search.visited.begin(), search.visited.end(), id) == search.visited.end()) {
            peers.emplace_back(id, conn);
        }
    }
    if (peers.empty()) co_return std::nullopt;
    // The two network steps can take 500 + 1,500 = 2,000 ms together, which leaves 1,000 ms of the
    // whole search for the local step before them.
    auto fanning = runtime::timeout(*ctx.clock, kWormFanOutLimit, fan_out_worm_query_all(std::move(peers),
                                                                                         search.query(0)));
    auto fanned = co_await std::move(fanning);
    // Past its limit the fan-out counts as silent: no result, no referrals.
    if (!fanned) co_return std::nullopt;
    // A hit outranks the referrals gathered with it: wide peers are dialled only when no mesh peer
    // had a positive answer.
    if (fanned->result) co_return std::move(fanned->result);
    if (fanned->referrals.empty()) co_return std::nullopt;

    auto blooming = runtime::timeout(*ctx.clock, kWormBloomLimit,
                                     bloom_to_wide_peers_unlocked(ctx, std::move(fanned->referrals), search.query(1)));
    auto bloomed = co_await std::move(blooming);
    if (!bloomed) co_return std::nullopt;
    co_return std::move(*bloomed);
}

asio::awaitable<WormOutcome> bloom_to_wide_peers_unlocked(const WormContext& ctx, std::vector<WideReferral> referrals,
                                                          protocol::WormQueryPayload query) {
    std::set<NodeId> kept;
    std::vector<asio::awaitable<WormOutcome>> jobs;
    for (auto& [node, addr_text] : referrals) {
        // The insert stands last because it also records the id. For referrals A, B, A it refuses
        // the second A, so two peers are dialled and A is tried only at the address that arrived
        // first.
        if (node == ctx.our_node_id || ctx.mesh_ids.count(node) != 0 || !kept.insert(node).second) continue;
        jobs.push_back(ask_wide_peer(ctx.endpoint, node, std::move(addr_text), query));
    }
    WormOutcome result;
    auto taking = take_in_completion_order(std::move(jobs), [&](WormOutcome& outcome) {
        // A peer that answered with none does not stop the taking; the next finished job gets its
        // turn.
        if (!outcome || result) return false;
        result = std::move(outcome);
        return true;
    });
    co_await std::move(taking);
    co_return result;
}

asio::awaitable<void> run_worm_lookup(const ManagerHandle& manager, AddressResolver resolve, const NodeId& target,
                                      Reply<WormOutcome> reply) {
    auto snapshotting = snapshot_worm_context(manager, std::move(resolve));
    auto ctx = co_await std::move(snapshotting);
    // The lookup coroutine is only created here and starts when the wrapper awaits it inside its
    // try, so its errors end in the reply.
    auto running = run_and_reply(worm_lookup_unlocked(std::move(ctx), target), std::move(reply));
    co_await std::move(running);
}

asio::awaitable<void> run_content_search(const ManagerHandle& manager, AddressResolver resolve,
                                         const NodeId& target, std::optional<types::PostId> post_id,
                                         std::optional<types::BlobId> blob_id, Reply<WormOutcome> reply) {
    auto snapshotting = snapshot_worm_context(manager, std::move(resolve));
    auto ctx = co_await std::move(snapshotting);
    auto running = run_and_reply(content_search_unlocked(std::move(ctx), target, post_id, blob_id), std::move(reply));
    co_await std::move(running);
}

}  // namespace nimbrel::connection
