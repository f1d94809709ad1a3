// One slot-upkeep pass at the size of a full mesh: 101 entries (one live
// QUIC link on 127.0.0.1 backing them all), 5,000 known peers, every mesh
// peer reporting 50 of them. Timed: a steady pass that changes nothing, and
// a pass that evicts for a missing preferred peer and plans its dial (the
// evicted entry and its reports are put back outside the timing). The
// reference in the same run is one bare read of the 5,000 peer records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/storage/pool.hpp"

using namespace nimbrel;
using namespace nimbrel::connection;
namespace asio = boost::asio;

namespace {

// Must stay above kMesh, since the last peer has to be outside the mesh. Peer i is stored with
// port 1000 + i, so the highest is 5999; the cast to 16 bits would wrap for counts above 64,536.
constexpr int kPeers = 5000;
// Split by index in the fixture: 0 to 9 Preferred, 10 to 80 Local (71 entries), 81 to 100 Wide (20
// entries).
constexpr int kMesh = 101;
constexpr int kReported = 50;

// Only the drop matters to the pass; nothing else is called.
struct DropOnly : ActorServices {
    asio::awaitable<void> register_connection(ConnectionManager&, const NodeId&, transport::Connection,
                                              std::vector<SocketAddr>, PeerSlotKind) override { co_return; }
    asio::awaitable<void> register_new_connection(ConnectionManager&, const NodeId&, transport::Connection,
                                                  std::vector<SocketAddr>, PeerSlotKind) override { co_return; }
    // Undoes both halves of a mesh entry, the one in memory and the reports stored for that peer.
    // Fixture::restore() puts back the same two halves, so anything more removed here must be
    // restored there too.
    asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) override {
        m.connections.erase(peer);
        auto getting = m.storage->get();
        auto db = co_await std::move(getting);
        db->clear_peer_n2(peer);
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager&,
                                                                                    const NodeId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle&, const NodeId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<void> start_worm_lookup(const ManagerHandle&, const NodeId&,
                                            Reply<std::optional<types::WormResult>>) override { co_return; }
    asio::awaitable<void> start_content_search(const ManagerHandle&, const NodeId&, std::optional<types::PostId>,
                                               std::optional<types::BlobId>,
                                               Reply<std::optional<types::WormResult>>) override { co_return; }
    asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle&, const NodeId&,
                                                                  const types::PostId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle&, const NodeId&) override {
        co_return PullSyncStats{};
    }
    asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle&, const NodeId&) override {
        co_return 0;
    }
    asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager&) override {
        co_return std::nullopt;
    }
    asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(AnchorProbeData) override {
        co_return AnchorProbeOutcome{};
    }
    // Throws instead of returning an empty connection, so a dial attempted through these services
    // cannot pass for a success.
    asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint, transport::EndpointAddr) override {
        throw Error("not dialled here");
    }
};

// Waits twice: first for an incoming attempt, then for its handshake. The endpoint is taken by
// value, so the coroutine frame keeps its own handle across both waits.
asio::awaitable<transport::Connection> accept_one(transport::Endpoint ep) {
    auto accepting = ep.accept();
    auto incoming = co_await std::move(accepting);
    auto handshake = incoming.accept();
    co_return co_await std::move(handshake);
}

// Both ends: the link stays open only while each end holds its handle.
asio::awaitable<std::pair<transport::Connection, transport::Connection>> connect_pair(transport::Endpoint a,
                                                                                       transport::Endpoint b) {
    using namespace asio::experimental::awaitable_operators;
    // The endpoints are bound to port 0, so the port to dial is known only from bound_sockets().
    transport::EndpointAddr target{b.node_id(), {b.bound_sockets().front()}};
    // Both sides must run at the same time: the connect finishes only once the other end answers
    // the handshake, so awaiting it before accepting would hang. If one side fails, the &&
    // operator cancels the other and throws.
    auto [client, server] = co_await (a.connect(target) && accept_one(b));
    co_return std::pair{client, server};
}

// The state shared by all the benchmarks here: a database, a manager with its mesh, and one link.
// The benchmark thread hands coroutines to two io threads through run() and blocks until each is
// done, so the calls follow one another. A benchmark that changes the mesh or the preferred peers
// has to put them back for the next one.
class Fixture {
public:
    Fixture() : guard_(asio::make_work_guard(io_)) {
        // The threads start first because run() is already used further down in this constructor
        // and would block for ever with nobody serving io_. The work guard keeps them from
        // returning while there is nothing to do.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        // The process id keeps simultaneous runs apart; the removal below clears what an earlier
        // process with the same id may have left.
        dir_ = std::filesystem::temp_directory_path() / ("nimbrel-bench-rebalance-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        storage::OpenOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir_ / "config");
        db_ = storage::StoragePool::open(dir_ / "nimbrel.db", options);

        auto key = [] { return transport::SecretKey::generate(); };
        transport::EndpointConfig a(key()), b(key());
        a.bind = {transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
        b.bind = a.bind;
        ep_a_ = transport::Endpoint::bind(io_.get_executor(), a);
        ep_b_ = transport::Endpoint::bind(io_.get_executor(), b);
        std::tie(link_, far_end_) = run(connect_pair(ep_a_, ep_b_));

        // The fixed seed makes the same indices be drawn in every run. The ids behind them are
        // generated anew each time.
        std::mt19937 rng(7);
        for (int i = 0; i < kPeers; ++i) peers_.push_back(transport::SecretKey::generate().public_key());
        preferred_missing_ = peers_.back();
        ConnectionManager::Config config;
        config.storage = db_;
        config.our_node_id = transport::SecretKey::generate().public_key();
        manager_ = make_manager(std::move(config));
        auto& m = **manager_->try_lock();
        // Both bounds are included, so the draw ends at index 4998 and the missing preferred peer,
        // index 4999, never appears in a report.
        std::uniform_int_distribution<int> pick(0, kPeers - 2);
        with_db([&](storage::Storage& db) {
            db.transaction([&] {
                for (std::size_t i = 0; i < peers_.size(); ++i) {
                    db.upsert_peer(peers_[i], {transport::UdpEndpoint(asio::ip::make_address("198.51.100.1"),
                                                                      static_cast<std::uint16_t>(1000 + i))},
                                   std::nullopt);
                }
                for (int i = 0; i < kMesh; ++i) {
                    std::vector<NodeId> report;
                    // Draws may repeat, so a report can name fewer than 50 distinct peers.
                    for (int j = 0; j < kReported; ++j) report.push_back(peers_[static_cast<std::size_t>(pick(rng))]);
                    // Kept under the peer's own index, so that restore() can write back exactly
                    // the same report.
                    reports_.push_back(report);
                    db.add_peer_n1(peers_[static_cast<std::size_t>(i)], report);
                    if (i < 10) db.add_preferred_peer(peers_[static_cast<std::size_t>(i)]);
                }
            });
        });
        for (int i = 0; i < kMesh; ++i) {
            // For example, 9 is Preferred, 10 and 80 are Local, 81 and 100 are Wide. The first
            // limit matches the peers marked preferred in the database above, and restore()
            // repeats the second, so change them together.
            auto kind = i < 10 ? PeerSlotKind::Preferred : i < 81 ? PeerSlotKind::Local : PeerSlotKind::Wide;
            add(m, static_cast<std::size_t>(i), kind);
        }
    }

    // The endpoints are closed while the io threads still run, because run() needs them. Only then
    // is the context stopped and the threads joined; destroying a thread that is still joinable
    // would end the process.
    ~Fixture() {
        link_ = {};
        far_end_ = {};
        run([this]() -> asio::awaitable<int> {
            co_await ep_a_.close();
            co_await ep_b_.close();
            co_return 0;
        }());
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Takes the manager's lock and holds it until the pass has ended. The timing therefore also
    // covers the hand-over to an io thread and back, and the taking of the lock.
    RebalanceResult pass() {
        // The captures live in the lambda object, not in the coroutine frame. That temporary lasts
        // to the end of this statement, and run() returns only when the coroutine is done, so they
        // stay valid throughout.
        return run([this]() -> asio::awaitable<RebalanceResult> {
            auto locking = manager_->lock();
            auto m = co_await std::move(locking);
            auto passing = rebalance_slots(*m, services_);
            co_return co_await std::move(passing);
        }());
    }

    // Switches between the two scenarios. The peer is known but has no mesh entry, so marking it
    // preferred gives the next pass something to make room for.
    void prefer_missing(bool on) {
        with_db([&](storage::Storage& db) {
            if (on) {
                db.add_preferred_peer(preferred_missing_);
            } else {
                db.remove_preferred_peer(preferred_missing_);
            }
        });
    }

    // Brings back every mesh entry a pass dropped, with its reports.
    void restore() {
        auto& m = **manager_->try_lock();
        // Starts at 10 because it relies on passes leaving the ten Preferred entries in place.
        for (int i = 10; i < kMesh; ++i) {
            auto id = peers_[static_cast<std::size_t>(i)];
            // Entries that survived are left untouched and keep their times; those put back get
            // the current time.
            if (m.connections.count(id) != 0) continue;
            add(m, static_cast<std::size_t>(i), i < 81 ? PeerSlotKind::Local : PeerSlotKind::Wide);
            with_db([&](storage::Storage& db) { db.add_peer_n1(id, reports_[static_cast<std::size_t>(i)]); });
        }
    }

    std::size_t read_all_peers() {
        std::size_t n = 0;
        with_db([&](storage::Storage& db) { n = db.list_peer_records().size(); });
        return n;
    }

private:
    // Blocks the calling thread until the task ends, and get() rethrows what the task threw. Call
    // it from outside the io threads: a call from within one would take it away from the work
    // being waited for.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Runs f on an io thread with a database borrowed from the pool until f returns. f must not
    // call run() or with_db() itself, as it would block that thread.
    template <class F>
    void with_db(F f) {
        run([&]() -> asio::awaitable<int> {
            auto getting = db_->get();
            auto db = co_await std::move(getting);
            f(*db);
            co_return 0;
        }());
    }

    // Every entry shares the one real link but gets its own atomic time, so an update to one does
    // not show in the others. An existing entry for the peer is replaced.
    void add(ConnectionManager& m, std::size_t i, PeerSlotKind kind) {
        auto now = m.now_ms();
        m.connections[peers_[i]] = MeshConnection{link_, std::nullopt,
                                                  std::make_shared<std::atomic<std::uint64_t>>(now), peers_[i], now,
                                                  kind};
    }

    // Declared first so that it is destroyed last, after the endpoints, links and pool that were
    // set up with it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::filesystem::path dir_;
    std::shared_ptr<storage::StoragePool> db_;
    transport::Endpoint ep_a_, ep_b_;
    transport::Connection link_, far_end_;
    // Order carries meaning: the first 101 are the mesh, the rest are merely known, and the last
    // is the missing preferred peer.
    std::vector<NodeId> peers_;
    std::vector<std::vector<NodeId>> reports_;
    NodeId preferred_missing_{};
    ManagerHandle manager_;
    DropOnly services_;
};

// Built on the first call, which each benchmark makes before its loop, so the set-up is never
// timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The library may call this function several times with growing iteration counts, and it shares
// the fixture with the others, so it sets the steady state itself.
void BM_RebalancePassSteady(benchmark::State& state) {
    auto& f = fixture();
    f.prefer_missing(false);
    f.restore();
    for (auto _ : state) {
        auto result = f.pass();
        benchmark::DoNotOptimize(result);
        if (!result.plan.empty()) state.SkipWithError("a steady pass planned a dial");
    }
}
// Real time is needed because the pass runs on the io threads while this one waits; this thread's
// CPU time would miss the work.
BENCHMARK(BM_RebalancePassSteady)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RebalancePassEvictAndPlan(benchmark::State& state) {
    auto& f = fixture();
    f.prefer_missing(true);
    for (auto _ : state) {
        state.PauseTiming();
        f.restore();
        state.ResumeTiming();
        auto result = f.pass();
        benchmark::DoNotOptimize(result);
        // Exactly one dial is expected, since just one preferred peer lacks a mesh entry. The pass
        // only plans it, so the peer is still missing in the next iteration.
        if (result.plan.size() != 1) state.SkipWithError("the missing preferred peer was not planned");
    }
    f.prefer_missing(false);
    f.restore();
}
BENCHMARK(BM_RebalancePassEvictAndPlan)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Goes through the same run() and pool hand-over as a pass, so that cost is in both figures.
void BM_ReferenceReadAllPeers(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.read_all_peers());
}
BENCHMARK(BM_ReferenceReadAllPeers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
