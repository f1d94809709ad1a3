// The eviction cycle's task and pass.
#include "nimbrel/node/eviction.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/node/eviction_plan.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/storage/blob_batches.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

struct Removal {
    const ScoredBlob* scored;
    std::string error;  // empty: removed
};

std::string error_text(const std::exception& e) {
    std::string error = e.what();
    if (error.empty()) error = "unknown error";
    return error;
}

// Runs one step that may fail on its own: true when it went through. A
// failure that ends the whole transaction is thrown on.
template <class F>
bool try_step(storage::Storage& db, F&& step, std::string* error = nullptr) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        if (!db.db().in_transaction()) throw;
        if (error) *error = error_text(e);
        return false;
    }
}

// Removes the rows of one batch in one transaction: per blob its holders and
// manifest (together), then its row. A failed statement undoes only itself,
// so a failed row delete leaves the cleanup done; a failure that ends the
// whole transaction fails every blob of it. The batch goes in a few
// statements; when one of them fails, its step is redone blob by blob, so
// each blob has the outcome it would have had alone.
std::vector<Removal> remove_rows(storage::Storage& db, std::span<const ScoredBlob> batch) {
    std::vector<Removal> out;
    out.reserve(batch.size());
    std::vector<types::BlobId> cids;
    cids.reserve(batch.size());
    for (const auto& s : batch) {
        out.push_back({&s, {}});
        cids.push_back(s.blob.cid);
    }
    try {
        db.transaction([&] {
            if (!try_step(db, [&] { storage::cleanup_cdn_for_blobs(db.db(), cids); })) {
                for (auto& r : out) {
                    const auto& cid = r.scored->blob.cid;
                    if (try_step(db, [&] { db.cleanup_cdn_for_blob(cid); }, &r.error)) {
                        try_step(db, [&] { db.remove_blob(cid); }, &r.error);
                    }
                }
                return;
            }
            if (try_step(db, [&] { storage::remove_blobs(db.db(), cids); })) return;
            for (auto& r : out) try_step(db, [&] { db.remove_blob(r.scored->blob.cid); }, &r.error);
        });
    } catch (const std::exception& e) {
        const std::string error = error_text(e);
        for (auto& r : out) {
            if (r.error.empty()) r.error = error;
        }
    }
    return out;
}

using FilesGone = runtime::OneshotReceiver<std::size_t>;

// Starts deleting one batch's files on the blocking pool; the pass goes on
// with the next batch's rows meanwhile.
FilesGone start_file_deletes(const Node& node, std::vector<types::BlobId> cids) {
    return node.blocking_pool->start([store = node.blob_store, cids = std::move(cids)] {
        for (const auto& cid : cids) {
            try {
                store->delete_blob(cid);
            } catch (const std::exception&) {
            }
        }
        return cids.size();
    });
}

// Waits for a batch's files to be gone, even when the task is cancelled
// meanwhile, so that a closed node's rows and files agree: every row removed
// has lost its file once close() returns. The caller turns cancellation off
// before awaiting this: a cancelled coroutine could not even enter it.
asio::awaitable<void> wait_for_files(FilesGone gone) {
    try {
        auto receiving = gone.receive();
        co_await std::move(receiving);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> eviction_cycle(std::shared_ptr<Node> node, std::uint64_t period_secs, std::uint64_t budget) {
    runtime::Interval timer(*node->clock, std::chrono::seconds(period_secs));
    for (;;) {
        auto ticking = timer.tick();
        co_await std::move(ticking);
        try {
            auto evicting = evict_blobs(node, budget);
            const std::uint64_t evicted = co_await std::move(evicting);
            if (evicted > 0) log()->info("Eviction cycle complete evicted={}", evicted);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->warn("Eviction cycle failed error={}", e.what());
        }
    }
}

}  // namespace

asio::awaitable<std::uint64_t> evict_blobs(std::shared_ptr<Node> node, std::uint64_t budget) {
    if (budget == 0) co_return 0;
    std::uint64_t total = 0;
    {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        total = db->total_blob_bytes();
    }
    if (total <= budget) co_return 0;
    const std::uint64_t now = node->clock->now_ms();

    std::vector<storage::EvictionCandidate> candidates;
    std::vector<types::NodeId> own;
    std::vector<types::NodeId> followed;
    {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        candidates = db->get_eviction_candidates(kEvictionReplicaAgeMs);
        own = own_ids(*db, *node);
        try {
            // A followed node's recorded persona weighs as followed.
            followed = storage::list_followed_authors(db->db());
        } catch (const std::exception&) {
            followed.clear();
        }
    }
    EvictionWalk walk(eviction_order(std::move(candidates), AuthorWeights(std::move(own), std::move(followed)), now),
                      total - budget);

    std::uint64_t evicted = 0;
    // At most one batch's files are in flight: each batch's deletes are
    // handed to the pool before the previous batch's are waited for, so
    // whatever ends the pass, the batch in flight is the one waited for last.
    std::optional<FilesGone> in_flight;
    std::exception_ptr failure;
    try {
        for (;;) {
            const auto batch = walk.next(kEvictionBatch);
            if (batch.empty()) break;
            std::vector<Removal> removals;
            {
                auto getting = node->storage->get();
                auto db = co_await std::move(getting);
                removals = remove_rows(*db, batch);
            }
            std::vector<types::BlobId> files;
            files.reserve(removals.size());
            const auto logger = log();
            const bool log_evicted = logger->should_log(spdlog::level::info);
            for (const auto& r : removals) {
                const auto& blob = r.scored->blob;
                if (!r.error.empty()) {
                    logger->warn("Failed to evict blob cid={} error={}", types::id_to_hex(blob.cid), r.error);
                    continue;
                }
                walk.freed(blob.size_bytes);
                ++evicted;
                files.push_back(blob.cid);
                if (log_evicted) {
                    logger->info("Evicted blob cid={} score={} size={}", types::id_to_hex(blob.cid),
                                 r.scored->priority, blob.size_bytes);
                }
            }
            auto previous = std::exchange(in_flight, std::nullopt);
            if (!files.empty()) in_flight = start_file_deletes(*node, std::move(files));
            if (previous) {
                co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                auto waiting = wait_for_files(std::move(*previous));
                co_await std::move(waiting);
                co_await asio::this_coro::reset_cancellation_state();
            }
            // The pass was cancelled while its files went: it ends here.
            if (node->tasks->stopped()) throw boost::system::system_error(asio::error::operation_aborted);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (in_flight) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        auto waiting = wait_for_files(std::move(*in_flight));
        co_await std::move(waiting);
        co_await asio::this_coro::reset_cancellation_state();
    }
    if (failure) std::rethrow_exception(failure);
    if (walk.short_at_pinned()) {
        log()->warn("Blob eviction cannot meet the budget: only pinned blobs left bytes_to_free={} bytes_freed={}",
                    walk.bytes_to_free(), walk.bytes_freed());
    }
    log()->info("Blob eviction complete evicted={} bytes_freed={}", evicted, walk.bytes_freed());
    co_return evicted;
}

double compute_blob_priority(const Node& node, const storage::EvictionCandidate& blob,
                             const std::vector<types::NodeId>& followed, std::uint64_t now_ms) {
    return compute_blob_priority_standalone(blob, node.node_id, followed, now_ms);
}

bool start_eviction_cycle(const std::shared_ptr<Node>& node, const ServiceSettings& settings, std::uint64_t budget) {
    const ServiceSettings s = settings.clamped();
    return node->spawn(eviction_cycle(node, s.eviction_period_secs, budget));
}

}  // namespace nimbrel::node
