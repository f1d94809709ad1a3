// Network-state queries at the size of a busy node: 5,000 known peers and 100
// reporters of 200 neighbours each. Times storing one reporter's list, one
// lookup by node id (ours against the same indexed query through the bare
// SQLite C API on the same file), and one candidate scoring pass; also the
// other per-cycle reads (upkeep prune, unique count, stranger draw, gossip).
// Prints the scoring pass beside its goal (< 5 ms).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/storage.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;

namespace {

// The reporters are the first 100 of these peers, and their lists add up to 100 x 200 = 20,000
// entries.
constexpr int kPeers = 5000;
constexpr int kReporters = 100;
constexpr int kNeighbours = 200;

// The generator is seeded from n alone, so a given n yields the same id in each run: n = 2 seeds
// with 2 x 7919 + 1 = 15839. Each byte is the low byte of one draw.
NodeId peer_id(int n) {
    NodeId id{};
    std::mt19937_64 rng(static_cast<std::uint64_t>(n) * 7919 + 1);
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    return id;
}

// The filled database, a second connection to it through the C API, and in-memory copies of the
// peers and lists, from which the benchmarks take ids known to be stored.
struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<Storage> storage;
    sqlite3* bare = nullptr;
    std::vector<NodeId> peers;
    std::vector<std::vector<NodeId>> reports;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("nimbrel-bench-net-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        OpenOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir / "config");
        storage = Storage::open(dir / "nimbrel.db", options);

        // A fixed seed, so the same lists are drawn in each run with the same standard library.
        std::mt19937 rng(42);
        for (int i = 0; i < kPeers; ++i) peers.push_back(peer_id(i));
        // One transaction for the 5,000 peers, so they share one commit. They are stored with an
        // empty address list.
        storage->transaction([&] {
            for (const auto& p : peers) storage->upsert_peer(p, {}, std::nullopt);
        });
        // Both bounds are included, hence kPeers - 1: the result is used directly as an index.
        std::uniform_int_distribution<int> pick(0, kPeers - 1);
        for (int r = 0; r < kReporters; ++r) {
            std::vector<NodeId> list;
            // Drawn with replacement, so a list can repeat an id or name the reporter itself, and
            // may hold fewer than 200 different ids.
            for (int k = 0; k < kNeighbours; ++k) list.push_back(peers[static_cast<std::size_t>(pick(rng))]);
            // The copy must equal what is stored below: target() takes its lookup keys from it and
            // counts on finding them.
            reports.push_back(list);
            storage->set_peer_n1(peers[static_cast<std::size_t>(r)], list);
            storage->set_peer_n2(peers[static_cast<std::size_t>(r)], list);
        }
        // Opened after the data is written. A failure stops the program, because the comparisons
        // would have nothing to compare with.
        if (sqlite3_open_v2((dir / "nimbrel.db").c_str(), &bare, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bare open failed\n");
            std::abort();
        }
        print_plans();
    }
    // Both connections are closed before the folder is deleted.
    ~Fixture() {
        sqlite3_close(bare);
        storage.reset();
        std::filesystem::remove_all(dir);
    }

    // The texts repeat the queries of the bare benchmarks, so a change there has to be made here
    // too or the printed plan describes another query. It needs the bare connection to be open.
    void print_plans() {
        for (const char* sql : {
                 "SELECT reporter_node_id FROM reachable_n2 WHERE reachable_node_id = ?1",
                 "SELECT reachable_node_id, COUNT(*) FROM reachable_n2 GROUP BY reachable_node_id "
                 "ORDER BY reachable_node_id",
                 "SELECT DISTINCT reachable_node_id FROM reachable_n3 ORDER BY reachable_node_id",
             }) {
            std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(bare, explain.c_str(), -1, &st, nullptr);
            std::printf("plan of %s\n", sql);
            while (sqlite3_step(st) == SQLITE_ROW) {
                // Column 3 of a plan row is its readable text.
                std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
            }
            sqlite3_finalize(st);
        }
    }
};

// Built at the first call, then shared by the benchmarks until the program exits.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Targets that some reporter listed, cycled through so every lookup hits.
const NodeId& target(std::size_t i) {
    auto& f = fixture();
    // The reporter changes fastest, then the position in its list: i = 205 gives reporter 5, entry
    // 2. The sequence repeats after 20,000 lookups. The reference points into the static fixture,
    // so it stays valid.
    return f.reports[i % kReporters][(i / kReporters) % kNeighbours];
}

// The fixture has already stored this very list for peer 0, so this times storing a list again
// with unchanged content, not a first insert.
void BM_StoreReporterN1List(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.storage->set_peer_n1(f.peers[0], f.reports[0]);
}

void BM_StoreReporterN2List(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.storage->set_peer_n2(f.peers[0], f.reports[0]);
}

// The key moves on with each iteration, so the figure is spread over many ids instead of one row
// that stays cached.
void BM_Ours_LookupByNodeId(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        auto reporters = f.storage->find_in_n2(target(i++));
        benchmark::DoNotOptimize(reporters.data());
    }
}

// Uses the same key sequence as the lookup through Storage, starting from 0, so both sides search
// for the same ids.
void BM_Bare_LookupByNodeId(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(f.bare, "SELECT reporter_node_id FROM reachable_n2 WHERE reachable_node_id = ?1", -1, &st,
                       nullptr);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& t = target(i++);
        // SQLITE_TRANSIENT makes SQLite copy the key during the bind, so the statement does not
        // depend on `t` afterwards.
        sqlite3_bind_blob(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        std::vector<NodeId> reporters;
        while (sqlite3_step(st) == SQLITE_ROW) {
            NodeId id{};
            // The length is checked before the copy: memcpy takes exactly 32 bytes and would read
            // past a shorter blob.
            if (sqlite3_column_bytes(st, 0) != 32) std::abort();
            std::memcpy(id.data(), sqlite3_column_blob(st, 0), 32);
            reporters.push_back(id);
        }
        // Needed before the next bind, which SQLite refuses on a statement that is still being
        // stepped.
        sqlite3_reset(st);
        benchmark::DoNotOptimize(reporters.data());
    }
    sqlite3_finalize(st);
}

// Walks through the 5,000 peers in turn. It has no bare counterpart, so print_ratios() leaves it
// out.
void BM_Ours_PeerRecordById(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        auto record = f.storage->get_peer_record(f.peers[i++ % kPeers]);
        benchmark::DoNotOptimize(record);
    }
}

// Covers the whole pass including building the result. print_goal() looks this benchmark up by its
// name, so renaming it would silently drop the goal line.
void BM_Ours_CandidateScoringPass(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto candidates = f.storage->score_n2_candidates_batch();
        benchmark::DoNotOptimize(candidates.data());
    }
}

// The same two index walks through the C API, counting in place.
void BM_Bare_CandidateScoringPass(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* n2 = nullptr;
    sqlite3_stmt* n3 = nullptr;
    sqlite3_prepare_v2(f.bare,
                       "SELECT reachable_node_id, COUNT(*) FROM reachable_n2 GROUP BY reachable_node_id "
                       "ORDER BY reachable_node_id",
                       -1, &n2, nullptr);
    sqlite3_prepare_v2(f.bare, "SELECT DISTINCT reachable_node_id FROM reachable_n3 ORDER BY reachable_node_id",
                       -1, &n3, nullptr);
    for (auto _ : state) {
        // A new vector per iteration, so its growth is part of the measured time.
        std::vector<std::pair<NodeId, std::int64_t>> counts;
        while (sqlite3_step(n2) == SQLITE_ROW) {
            NodeId id{};
            std::memcpy(id.data(), sqlite3_column_blob(n2, 0), 32);
            counts.emplace_back(id, sqlite3_column_int64(n2, 1));
        }
        // The comparison adds 1 for each id of 32 bytes. Using the sum below keeps the compiler
        // from dropping it.
        std::size_t in_n3 = 0;
        while (sqlite3_step(n3) == SQLITE_ROW) in_n3 += sqlite3_column_bytes(n3, 0) == 32;
        // Both statements have run to their end and are reset so the next iteration starts from
        // the first row.
        sqlite3_reset(n2);
        sqlite3_reset(n3);
        benchmark::DoNotOptimize(counts.data());
        benchmark::DoNotOptimize(in_n3);
    }
    sqlite3_finalize(n2);
    sqlite3_finalize(n3);
}

// The upkeep prune in its usual state: every report is fresh, nothing goes.
void BM_PruneN2N3NothingStale(benchmark::State& state) {
    auto& f = fixture();
    // Since no report is old enough to go, this is the cost of looking, and the tables stay as
    // they were for the benchmarks after it.
    for (auto _ : state) benchmark::DoNotOptimize(f.storage->prune_n2_n3(kNeighbourReportMaxAgeMs));
}

void BM_CountUniqueForReporter(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps at kReporters, not kPeers, because only the first 100 peers have
        // reported lists.
        benchmark::DoNotOptimize(f.storage->count_unique_n2_for_reporter(f.peers[i++ % kReporters]));
    }
}

void BM_RandomN2Stranger(benchmark::State& state) {
    auto& f = fixture();
    // The first 50 peers, half of the reporters, count as connected. The set is built before the
    // loop and stays off the clock.
    NodeIdSet connected(f.peers.begin(), f.peers.begin() + kReporters / 2);
    for (auto _ : state) benchmark::DoNotOptimize(f.storage->random_n2_stranger(connected));
}

void BM_GossipList(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto list = f.storage->build_gossip_list();
        benchmark::DoNotOptimize(list.data());
    }
}

// Prints ours / bare (real time) for each pair after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Collects the time per iteration under each name before the usual table is printed. The
    // values are in the unit the benchmark was registered with.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The candidate scoring pass against its goal, in milliseconds.
    void print_goal() const {
        // If a filter left the scoring pass out there is nothing to judge, and no line is printed.
        auto it = times_.find("BM_Ours_CandidateScoringPass");
        if (it == times_.end()) return;
        std::printf("candidate scoring pass at %d peers: %.2f ms (goal < 5 ms) %s\n", kPeers, it->second,
                    it->second < 5.0 ? "met" : "NOT met");
    }
    // Pairs are found by name: "BM_Ours_" is 8 characters long, so BM_Ours_LookupByNodeId leaves
    // LookupByNodeId and is matched with BM_Bare_LookupByNodeId. A name without a partner, or with
    // a bare time of zero, is skipped.
    void print_ratios() const {
        for (const auto& [name, ours] : times_) {
            if (name.rfind("BM_Ours_", 0) != 0) continue;
            auto bare = times_.find("BM_Bare_" + name.substr(8));
            if (bare == times_.end() || bare->second <= 0) continue;
            // Below 1 means the Storage call was faster than the bare statement.
            std::printf("ratio %s ours/bare = %.3f\n", name.substr(8).c_str(), ours / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_StoreReporterN1List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReporterN2List)->Unit(benchmark::kMillisecond);
// Both sides of an Ours/Bare pair need the same unit, since the ratio divides the stored numbers
// without converting them.
BENCHMARK(BM_Bare_LookupByNodeId)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_LookupByNodeId)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_PeerRecordById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_CandidateScoringPass)->Unit(benchmark::kMillisecond);
// Must stay in milliseconds: print_goal() compares the stored number with 5.0 as it is.
BENCHMARK(BM_Ours_CandidateScoringPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneN2N3NothingStale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountUniqueForReporter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomN2Stranger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GossipList)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the data and prints the plans before the first benchmark, so neither falls into a
    // timed run.
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter has its times only once the run is over, so these calls must come after
    // RunSpecifiedBenchmarks().
    reporter.print_ratios();
    reporter.print_goal();
    benchmark::Shutdown();
    return 0;
}
