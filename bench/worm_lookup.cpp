// Worm lookups over a mesh of 100 nodes in one process, each with its own
// QUIC endpoint on 127.0.0.1, database and manager, on real time. The mesh:
// a ring of local links plus two wide chords per node; every node holds its
// peers' first-ring reports. Two kinds of target: three hops from the asker
// (a mesh peer's report names it: the fan-out finds it) and four or more
// (only the bloom to a recommended wide peer, with its one forward, can).
// Figures per kind, the median over several askers: time to the first hit
// and the worm messages sent (queries and answers), beside the fan-out's
// 500 ms, the bloom's 1.5 s and the search's 3 s.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/connection/worm_lookup.hpp"
#include "nimbrel/connection/worm_responder.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using namespace nimbrel::connection;

constexpr int kNodes = 100;
constexpr int kChords = 2;  // wide links each node dials besides its ring link
constexpr int kAskers = 7;  // lookups per kind of target

std::atomic<std::uint64_t> g_queries{0};
std::atomic<std::uint64_t> g_answers{0};

struct Node {
    bench::ScratchDir dir;
    std::shared_ptr<storage::StoragePool> db;
    transport::Endpoint endpoint;
    ManagerHandle manager;
    std::vector<int> peers;

    NodeId id() const { return endpoint.node_id(); }
    ConnectionManager& m() { return **manager->try_lock(); }
};

AddressResolver no_resolver() {
    return [](const ManagerHandle&, const NodeId&) -> asio::awaitable<std::optional<std::string>> {
        co_return std::nullopt;
    };
}

// Every request stream of `conn` answered as the node's stream loop does for
// a worm query.
asio::awaitable<void> serve(Node* n, transport::Connection conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        protocol::BiStream stream;
        try {
            auto accepting = conn.accept_bi();
            stream = transport::to_protocol(co_await std::move(accepting));
        } catch (const std::exception&) {
            co_return;
        }
        auto one = [](Node* n, transport::Connection conn, protocol::BiStream stream) -> asio::awaitable<void> {
            try {
                auto reading = protocol::read_incoming(*stream.recv, protocol::StreamKind::Bi);
                auto incoming = co_await std::move(reading);
                if (incoming.type != protocol::MessageType::WormQuery) co_return;
                ++g_queries;
                auto serving = serve_worm_query(n->manager, no_resolver(), conn.remote_node_id(), incoming.body,
                                                std::move(stream.send));
                co_await std::move(serving);
                ++g_answers;
            } catch (const std::exception&) {
            }
        };
        asio::co_spawn(ex, one(n, conn, std::move(stream)), asio::detached);
    }
}

// Connections dialled to `n` by a bloom, served like mesh links.
asio::awaitable<void> accept_dials(Node* n) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        transport::Connection conn;
        try {
            auto accepting = n->endpoint.accept();
            auto incoming = co_await std::move(accepting);
            auto taking = incoming.accept();
            conn = co_await std::move(taking);
        } catch (const std::exception&) {
            co_return;
        }
        asio::co_spawn(ex, serve(n, conn), asio::detached);
    }
}

class Mesh {
public:
    explicit Mesh(bench::RunPool& pool) : pool_(pool) {
        for (int i = 0; i < kNodes; ++i) add_node();
        std::mt19937 rng(7);
        std::set<std::pair<int, int>> linked;
        auto try_link = [&](int a, int b, PeerSlotKind kind) {
            if (a == b || !linked.insert({std::min(a, b), std::max(a, b)}).second) return;
            link(a, b, kind);
        };
        for (int i = 0; i < kNodes; ++i) try_link(i, (i + 1) % kNodes, PeerSlotKind::Local);
        std::uniform_int_distribution<int> pick(0, kNodes - 1);
        for (int i = 0; i < kNodes; ++i) {
            for (int c = 0; c < kChords; ++c) try_link(i, pick(rng), PeerSlotKind::Wide);
        }
        // Each node holds its peers' first-ring reports.
        for (auto& n : nodes_) {
            with_db(*n, [&](storage::Storage& db) {
                for (int p : n->peers) {
                    std::vector<NodeId> ring;
                    for (int q : nodes_[p]->peers) ring.push_back(nodes_[q]->id());
                    db.set_peer_n1(nodes_[p]->id(), ring);
                }
            });
        }
        for (auto& n : nodes_) asio::co_spawn(pool_.io, accept_dials(n.get()), asio::detached);
    }

    ~Mesh() {
        for (auto& n : nodes_) {
            pool_.run([&]() -> asio::awaitable<void> {
                auto closing = n->endpoint.close();
                co_await std::move(closing);
            }());
        }
    }

    // Hops from `from` to every node.
    std::vector<int> distances(int from) const {
        std::vector<int> d(kNodes, -1);
        std::deque<int> queue{from};
        d[from] = 0;
        while (!queue.empty()) {
            const int at = queue.front();
            queue.pop_front();
            for (int p : nodes_[at]->peers) {
                if (d[p] < 0) {
                    d[p] = d[at] + 1;
                    queue.push_back(p);
                }
            }
        }
        return d;
    }

    WormOutcome lookup(int from, int target) {
        Node& n = *nodes_[from];
        const NodeId id = nodes_[target]->id();
        return pool_.run([&n, id]() -> asio::awaitable<WormOutcome> {
            auto [tx, rx] = runtime::make_oneshot<WormOutcome>();
            auto starting = start_worm_lookup(n.manager, no_resolver(), id, std::move(tx));
            co_await std::move(starting);
            auto receiving = rx.receive();
            co_return co_await std::move(receiving);
        }());
    }

    const NodeId& id(int i) const { return nodes_[i]->endpoint.node_id(); }

private:
    void add_node() {
        auto n = std::make_unique<Node>();
        n->db = storage::StoragePool::open(
            n->dir.path() / "nimbrel.db",
            {crypto::DataProtection::in_folder(n->dir.path() / "config"), storage::clock_fn(clock_)});
        n->endpoint = transport::Endpoint::bind(pool_.io.get_executor(), bench::loopback_endpoint());
        ConnectionManager::Config config;
        config.storage = n->db;
        config.endpoint = n->endpoint;
        config.our_node_id = n->endpoint.node_id();
        config.clock = clock_;
        config.blob_store = blob::BlobStore::open(n->dir.path(), clock_);
        n->manager = make_manager(std::move(config));
        nodes_.push_back(std::move(n));
    }

    template <class F>
    void with_db(Node& n, F f) {
        pool_.run([&]() -> asio::awaitable<void> {
            auto getting = n.db->get();
            auto db = co_await std::move(getting);
            f(*db);
        }());
    }

    // `a` dials `b`; each enters the other in the slot kind given, stores its
    // address and serves its request streams.
    void link(int a, int b, PeerSlotKind kind) {
        auto peers = bench::connect_pair(pool_, nodes_[a]->endpoint, nodes_[b]->endpoint);
        enter(*nodes_[a], *nodes_[b], peers.client, kind);
        enter(*nodes_[b], *nodes_[a], peers.server, kind);
        nodes_[a]->peers.push_back(b);
        nodes_[b]->peers.push_back(a);
    }

    void enter(Node& self, Node& other, transport::Connection conn, PeerSlotKind kind) {
        auto& m = self.m();
        m.connections[other.id()] = MeshConnection{
            conn, std::nullopt, std::make_shared<std::atomic<std::uint64_t>>(0), other.id(), m.now_ms(), kind};
        with_db(self, [&](storage::Storage& db) {
            db.upsert_peer(other.id(), {other.endpoint.bound_sockets().front()}, std::nullopt);
        });
        asio::co_spawn(pool_.io, serve(&self, conn), asio::detached);
    }

    bench::RunPool& pool_;
    std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
    std::vector<std::unique_ptr<Node>> nodes_;
};

// Askers and targets `hops` apart (`hops` or more when `at_least`).
std::vector<std::pair<int, int>> pairs_at(const Mesh& mesh, int hops, bool at_least) {
    std::vector<std::pair<int, int>> out;
    std::set<int> targets;
    for (int from = 0; from < kNodes && static_cast<int>(out.size()) < kAskers; from += 3) {
        const auto d = mesh.distances(from);
        for (int t = 0; t < kNodes; ++t) {
            const bool fits = at_least ? d[t] >= hops : d[t] == hops;
            // A target once: a hit is not remembered, but keep the runs apart.
            if (fits && targets.insert(t).second) {
                out.emplace_back(from, t);
                break;
            }
        }
    }
    return out;
}

void run_lookups(benchmark::State& state, int hops, bool at_least) {
    bench::RunPool pool(4);
    Mesh mesh(pool);
    const auto pairs = pairs_at(mesh, hops, at_least);
    std::vector<double> times, messages;
    int hits = 0;
    for (auto _ : state) {
        for (const auto& [from, target] : pairs) {
            const std::uint64_t before = g_queries + g_answers;
            const auto start = std::chrono::steady_clock::now();
            auto outcome = mesh.lookup(from, target);
            const auto end = std::chrono::steady_clock::now();
            // Answers still on their way when the hit came are counted too.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (outcome && outcome->node_id == mesh.id(target)) {
                ++hits;
                times.push_back(std::chrono::duration<double>(end - start).count());
            }
            messages.push_back(static_cast<double>(g_queries + g_answers - before));
        }
    }
    if (hits == 0) state.SkipWithError("no lookup found its target");
    state.counters["lookups"] = static_cast<double>(pairs.size());
    state.counters["hits"] = hits;
    state.counters["first_hit_ms"] = bench::median(times) * 1e3;
    state.counters["messages"] = bench::median(messages);
    state.counters["fan_out_limit_ms"] = static_cast<double>(kWormFanOutLimit.count());
    state.counters["bloom_limit_ms"] = static_cast<double>(kWormBloomLimit.count());
    state.counters["search_limit_ms"] = static_cast<double>(kWormSearchLimit.count());
}

// Three hops: a mesh peer's report names the target.
void BM_WormLookup_FanOut(benchmark::State& state) { run_lookups(state, 3, false); }
// Four or more hops: beyond every report of the asker's peers.
void BM_WormLookup_Bloom(benchmark::State& state) { run_lookups(state, 4, true); }

}  // namespace

BENCHMARK(BM_WormLookup_FanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WormLookup_Bloom)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
