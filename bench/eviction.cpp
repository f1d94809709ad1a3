// Blob eviction at the size of a full cache: 100,000 blob rows with 1 KiB
// files, holders and replicas for a third, a tenth pinned. Two figures,
// each against a reference in the same run:
//   planning: the pass's candidates query, scoring and sort, against a bare
//             SQLite scan of the same columns into a vector (goal <= 3x);
//   evicting: a pass that removes 10,000 blobs, against deleting the same
//             rows in one transaction and unlinking the same files in a loop
//             (goal <= 2x).
// The removed rows and files are put back between rounds (not timed); the
// order of pass and reference alternates from round to round.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/settings.hpp"
#include "nimbrel/node/eviction.hpp"
#include "nimbrel/node/eviction_plan.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

using namespace nimbrel;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 100'000;
constexpr int kEvict = 10'000;
constexpr std::size_t kFileBytes = 1024;
// An odd count, so the median is a measured round and not one of two middle values. With three
// rounds, one slow round cannot move it.
constexpr int kRounds = 3;
constexpr std::uint64_t kDay = 86'400'000;

// Builds a repeatable id: the kind in byte 0, n little-endian in bytes 1 to 4, then filler derived
// from n. Two ids differ whenever kind or n differs, so blobs, posts, authors and nodes never
// collide. For example id_of(1, 258) starts 1, 2, 1, 0, 0 and its first filler byte is 11 (258 *
// 131 + 5, modulo 256).
types::Id32 id_of(std::uint8_t kind, int n) {
    types::Id32 id{};
    id[0] = kind;
    for (int i = 0; i < 4; ++i) id[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (std::size_t i = 5; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n * 131 + i);
    return id;
}

// What was seeded for one blob, kept in memory so that rows and files can be put back after a
// round has removed them.
struct Row {
    types::BlobId cid;
    types::PostId post;
    types::NodeId author;
    std::uint64_t created_at;
    bool pinned;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. The
// vector must not be empty; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The one-minute load average, or -1 where the system cannot supply it. It is printed beside the
// results to show how busy the machine was.
double load() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The same columns the candidates carry, read bare.
struct BareRow {
    std::vector<std::uint8_t> cid, post, author;
    std::int64_t size, created, accessed, pinned;
};

std::vector<BareRow> bare_scan(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT cid, post_id, author, size_bytes, created_at, last_accessed_at, pinned FROM blobs", -1,
                       &st, nullptr);
    std::vector<BareRow> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto blob = [&](int col) {
            // SQLite's pointer is good only until the next step or finalize, so the bytes are
            // copied out here. That copying is part of the scan's measured time.
            auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
            return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st, col));
        };
        out.push_back({blob(0), blob(1), blob(2), sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                       sqlite3_column_int64(st, 5), sqlite3_column_int64(st, 6)});
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

int main() {
    util::set_log_filter("warn");
    // Declared ahead of the pool and the node, so it is destroyed after both of them.
    bench::ScratchDir scratch;
    bench::RunPool pool(2);
    node::NodeOptions options;
    options.data_protection = crypto::DataProtection::in_folder(scratch.path() / "protection");
    options.network.discovery.reset();
    options.network.upnp.enabled = false;
    // With discovery cleared, UPnP off and STUN pointed at loopback, these settings keep the node
    // from probing beyond this machine while timings run. Port 0 in the bind address below lets
    // the system choose a free port.
    options.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    const fs::path dir = scratch.path() / "node";
    auto node = pool.run(node::Node::open_with_bind(
        pool.io.get_executor(), dir, types::SocketAddr(asio::ip::make_address("127.0.0.1"), 0), false, options));
    const std::uint64_t now = node->clock->now_ms();

    // The rows: a tenth pinned, a third with holders and fresh replicas;
    // authors the node itself (1%), followed ones (10%) and strangers.
    std::vector<Row> rows;
    rows.reserve(kRows);
    const crypto::Bytes file(kFileBytes, 0x5A);
    pool.run([&]() -> asio::awaitable<void> {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        // One transaction for the whole seeding, so 100,000 rows cost one commit.
        db->transaction([&] {
            for (int f = 0; f < 100; ++f) db->add_follow(id_of(3, f));
            for (int i = 0; i < kRows; ++i) {
                // Ages cycle through 0 to 59 days: row 125 is 5 days old. Pinned, own and followed
                // rows have i modulo 10 equal to 0, 1 and 2, so a pinned row always has a stranger
                // as author.
                Row r{id_of(1, i), id_of(2, i), id_of(4, i % 1000), now - static_cast<std::uint64_t>(i % 60) * kDay,
                      i % 10 == 0};
                if (i % 100 == 1) r.author = node->default_posting_id;
                else if (i % 10 == 2) r.author = id_of(3, i % 100);
                db->record_blob(r.cid, r.post, r.author, kFileBytes, "application/octet-stream", r.created_at);
                if (r.pinned) db->pin_blob(r.cid);
                if (i % 3 == 0) {
                    for (int h = 0; h < 1 + i % 3; ++h)
                        db->touch_file_holder(r.cid, id_of(5, h), {}, storage::HolderDirection::Received);
                    // Each blob has its own post id, so this adds one replica row per chosen blob,
                    // confirmed at the seeding time and spread over seven node ids.
                    db->db()
                        .prepare("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3)")
                        .bind_all(r.post, id_of(6, i % 7), now)
                        .exec();
                }
                rows.push_back(r);
            }
        });
    }());
    // Files written straight to the store's paths, unsynced: only their
    // removal is measured.
    auto put_file = [&](const types::BlobId& cid) {
        const auto path = node->blob_store->blob_path(cid);
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    };
    for (const auto& r : rows) put_file(r.cid);

    sqlite3* bare = nullptr;
    // A second connection to the same database file, outside the node's storage. The reference
    // scan and deletes thus work on the very rows the node uses.
    sqlite3_open_v2((dir / "nimbrel.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);

    // What a pass of budget total - 10,000 KiB removes, in order.
    auto plan = [&]() -> asio::awaitable<std::vector<node::ScoredBlob>> {
        auto getting = node->storage->get();
        auto db = co_await std::move(getting);
        auto candidates = db->get_eviction_candidates(node::kEvictionReplicaAgeMs);
        auto own = node::own_ids(*db, *node);
        auto followed = db->list_follows();
        // The whole ordered list is returned, with no cut at the budget; the timed rounds expect
        // all 100,000 rows in it, pinned ones included.
        co_return node::eviction_order(std::move(candidates),
                                       node::AuthorWeights(std::move(own), std::move(followed)),
                                       node->clock->now_ms());
    };
    const auto order = pool.run(plan());
    std::vector<const Row*> victims;
    {
        // The plan yields cids, while the reference needs the seeded rows, hence the lookup. The
        // victims point into rows, which must not grow or be reordered from here on; at() throws
        // if the plan names an unknown cid.
        std::map<types::BlobId, const Row*> by_cid;
        for (const auto& r : rows) by_cid[r.cid] = &r;
        for (int i = 0; i < kEvict; ++i) victims.push_back(by_cid.at(order[static_cast<std::size_t>(i)].blob.cid));
    }
    const std::uint64_t total = static_cast<std::uint64_t>(kRows) * kFileBytes;
    // 102,400,000 bytes less 10,240,000 leaves a budget of 92,160,000, so a pass has to free
    // 10,000 files of 1,024 bytes.
    const std::uint64_t budget = total - static_cast<std::uint64_t>(kEvict) * kFileBytes;

    // Every row and file back as it was set up, whatever the last pass removed.
    auto restore = [&] {
        pool.run([&]() -> asio::awaitable<void> {
            auto getting = node->storage->get();
            auto db = co_await std::move(getting);
            db->transaction([&] {
                // OR IGNORE skips a row whose key is still present, so the same statement serves
                // after either side. Parameter 6 fills both stored_at and last_accessed_at, giving
                // restored rows the seeding time for both.
                const std::string sql =
                    "INSERT OR IGNORE INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, "
                    "last_accessed_at, pinned) VALUES (?1, ?2, ?3, ?4, 'application/octet-stream', ?5, ?6, ?6, ?7)";
                for (const auto& r : rows) {
                    db->db()
                        .prepare(sql)
                        .bind_all(r.cid, r.post, r.author, static_cast<std::uint64_t>(kFileBytes), r.created_at, now,
                                  static_cast<std::int64_t>(r.pinned ? 1 : 0))
                        .exec();
                }
            });
        }());
        for (const auto& r : rows) {
            // Only missing files are written again, about a tenth of them after a pass, not all
            // 100,000.
            if (!node->blob_store->has(r.cid)) put_file(r.cid);
        }
    };

    std::vector<double> plan_ms, scan_ms, pass_ms, ref_ms;
    std::uint64_t evicted = 0;
    const double load_before = load();
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // True for side 0 in even rounds and side 1 in odd ones: rounds 0 and 2 run ours
            // first, round 1 the reference. Neither side always gets the caches the other has
            // warmed.
            const bool ours = (side == 0) == (round % 2 == 0);
            auto t = Clock::now();
            if (ours) {
                auto p = pool.run(plan());
                // The clock is read before the size check, so only producing the result is timed.
                // The check guards against comparing a partial plan with a full scan.
                plan_ms.push_back(ms_since(t));
                if (p.size() != static_cast<std::size_t>(kRows)) std::fprintf(stderr, "short plan\n");
            } else {
                auto v = bare_scan(bare);
                scan_ms.push_back(ms_since(t));
                if (v.size() != static_cast<std::size_t>(kRows)) std::fprintf(stderr, "short scan\n");
            }
        }
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == (round % 2 == 0);
            auto t = Clock::now();
            if (ours) {
                // Overwritten each round, so the count printed at the end is that of the last
                // pass.
                evicted = pool.run(node::evict_blobs(node, budget));
                pass_ms.push_back(ms_since(t));
            } else {
                // Takes the write lock at the start and holds it over all 10,000 deletes, which
                // then share one commit.
                sqlite3_exec(bare, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                sqlite3_stmt* st = nullptr;
                sqlite3_prepare_v2(bare, "DELETE FROM blobs WHERE cid = ?1", -1, &st, nullptr);
                for (const Row* r : victims) {
                    // SQLITE_STATIC makes SQLite use the cid in place without copying it; the
                    // seeded row outlives the step. The reset below is needed before the next cid
                    // can be bound.
                    sqlite3_bind_blob(st, 1, r->cid.data(), static_cast<int>(r->cid.size()), SQLITE_STATIC);
                    sqlite3_step(st);
                    sqlite3_reset(st);
                }
                sqlite3_finalize(st);
                sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
                for (const Row* r : victims) {
                    std::error_code ec;
                    // Files go only after the commit. The error_code overload keeps a failed
                    // removal from throwing out of the loop.
                    fs::remove(node->blob_store->blob_path(r->cid), ec);
                }
                ref_ms.push_back(ms_since(t));
            }
            // Runs after each side, not once a round, so the second side also starts from the full
            // cache. Both timings are already recorded by then.
            restore();
        }
    }
    sqlite3_close(bare);
    pool.run(node->close());

    // A ratio of medians, not a median of per-round ratios: 30 ms against 12 ms would give 2.50x.
    const double plan_ratio = median(plan_ms) / median(scan_ms);
    const double pass_ratio = median(pass_ms) / median(ref_ms);
    std::printf("%d rows of %zu bytes, a tenth pinned, a third with holders and replicas; %d rounds, load %.1f -> %.1f\n",
                kRows, kFileBytes, kRounds, load_before, load());
    // The bytes are worked out from the count, which is exact because every file has the same
    // size.
    std::printf("evicted per pass:                 %llu blobs, %llu bytes freed\n",
                static_cast<unsigned long long>(evicted),
                static_cast<unsigned long long>(evicted * kFileBytes));
    std::printf("median planning (query, score, sort): %.1f ms\n", median(plan_ms));
    std::printf("median bare scan of the columns:      %.1f ms\n", median(scan_ms));
    std::printf("planning ratio (goal <= 3x):          %.2fx %s\n", plan_ratio, plan_ratio <= 3.0 ? "met" : "NOT met");
    std::printf("median pass evicting %d:          %.1f ms\n", kEvict, median(pass_ms));
    std::printf("median bare delete + unlink:          %.1f ms\n", median(ref_ms));
    std::printf("evicting ratio (goal <= 2x):          %.2fx %s\n", pass_ratio, pass_ratio <= 2.0 ? "met" : "NOT met");
    // Goals are only reported as text; a missed goal does not change the exit code.
    return 0;
}
