// A pull of 10,000 posts between two endpoints on loopback: the request,
// the reply read under its 64 MiB cap, every post's id verified and the
// post stored (and its author's sync time stamped) in a fresh database.
// References in the same run: the same reply frame moved over our QUIC
// alone (read, nothing stored), and copied through a loopback TCP socket.
// Each figure is the median of several pulls. Goals: the pull under 0.5 s,
// at least 20,000 posts/s, at most 3x the TCP copy.
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <chrono>

#include "bench_util.hpp"
#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "tls_loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;

constexpr std::size_t kPosts = 10'000;
constexpr int kRuns = 5;

double g_pull_s = 0, g_quic_s = 0, g_tcp_s = 0;

// Posts of 20 followed authors, a short paragraph each, as a peer serves them.
const std::vector<std::uint8_t>& reply_frame() {
    static const std::vector<std::uint8_t> frame = [] {
        std::vector<types::NodeId> authors;
        for (int i = 0; i < 20; ++i) authors.push_back(transport::SecretKey::generate().public_key());
        protocol::PullSyncResponsePayload reply;
        for (std::size_t i = 0; i < kPosts; ++i) {
            types::Post post;
            post.author = authors[i % authors.size()];
            post.content = "Post number " + std::to_string(i) +
                           ": a short paragraph of the kind people write, long enough to be typical of a feed.";
            post.timestamp_ms = 1'700'000'000'000 + i;
            reply.posts.push_back({content::compute_post_id(post), post, {}, std::nullopt});
        }
        return bench::frame_bytes(static_cast<std::uint8_t>(protocol::MessageType::PullSyncResponse), json::write(reply));
    }();
    return frame;
}

// Answers every request stream with the prepared reply; drains the
// downstream notices the pulling side sends after storing.
asio::awaitable<void> serve_requests(transport::Connection conn) {
    for (;;) {
        auto stream = transport::to_protocol(co_await conn.accept_bi());
        co_await protocol::read_message_type(*stream.recv);
        co_await protocol::read_frame_body(*stream.recv, protocol::kCap64MiB);
        co_await stream.send->write_all(reply_frame());
        co_await stream.send->finish();
    }
}

asio::awaitable<void> drain_pushes(transport::Connection conn) {
    for (;;) {
        auto stream = transport::to_protocol(co_await conn.accept_uni());
        co_await protocol::read_message_type(*stream);
        co_await protocol::read_frame_body(*stream, 4096);
    }
}

bench::ConnectedPair serving_pair(bench::RunPool& pool, transport::Endpoint& a, transport::Endpoint& b) {
    auto peers = bench::connect_pair(pool, a, b);
    asio::co_spawn(pool.io, serve_requests(peers.server), asio::detached);
    asio::co_spawn(pool.io, drain_pushes(peers.server), asio::detached);
    return peers;
}

void BM_PullSync_10000Posts(benchmark::State& state) {
    reply_frame();
    bench::RunPool pool(4);
    auto a = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto b = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto peers = serving_pair(pool, a, b);
    const auto clock = runtime::system_clock();
    std::vector<double> times;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            bench::ScratchDir dir;
            auto db = storage::StoragePool::open(
                dir.path() / "nimbrel.db",
                {crypto::DataProtection::in_folder(dir.path() / "config"), storage::clock_fn(clock)});
            const auto start = std::chrono::steady_clock::now();
            auto stats = pool.run(connection::pull_from_peer_unlocked(peers.client, db, b.node_id(), clock));
            const auto end = std::chrono::steady_clock::now();
            stored = stats.new_posts;
            times.push_back(std::chrono::duration<double>(end - start).count());
        }
    }
    if (stored != kPosts) state.SkipWithError("not every post was stored");
    g_pull_s = bench::median(times);
    state.counters["median_ms"] = g_pull_s * 1e3;
    state.counters["posts/s"] = kPosts / g_pull_s;
    state.counters["reply_MB"] = reply_frame().size() / 1e6;
    peers.client.close(0, "done");
}

// The same request and reply over our QUIC with nothing decoded or stored.
void BM_QuicFrameOnly(benchmark::State& state) {
    bench::RunPool pool(4);
    auto a = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto b = transport::Endpoint::bind(pool.io.get_executor(), bench::loopback_endpoint());
    auto peers = serving_pair(pool, a, b);
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            times.push_back(pool.run([&]() -> asio::awaitable<double> {
                const auto start = std::chrono::steady_clock::now();
                auto stream = transport::to_protocol(co_await peers.client.open_bi());
                const std::string request = "{\"follows\":[],\"have_post_ids\":[],\"since_ms\":[]}";
                const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                         request.size());
                co_await protocol::write_frame(*stream.send, protocol::MessageType::PullSyncRequest, body);
                co_await stream.send->finish();
                co_await protocol::read_message_type(*stream.recv);
                auto reply = co_await protocol::read_frame_body(*stream.recv, protocol::kCap64MiB);
                const auto end = std::chrono::steady_clock::now();
                if (reply.size() + 5 != reply_frame().size()) throw std::runtime_error("short reply");
                co_return std::chrono::duration<double>(end - start).count();
            }()));
        }
    }
    g_quic_s = bench::median(times);
    state.counters["median_ms"] = g_quic_s * 1e3;
    peers.client.close(0, "done");
}

void BM_TcpCopy(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) times.push_back(bench::loopback_copy_seconds(reply_frame(), false));
    }
    g_tcp_s = bench::median(times);
    state.counters["median_ms"] = g_tcp_s * 1e3;
}

void BM_Ratios(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["pull_vs_tcp"] = g_tcp_s > 0 ? g_pull_s / g_tcp_s : 0;
    state.counters["quic_frames_vs_tcp"] = g_tcp_s > 0 ? g_quic_s / g_tcp_s : 0;
}

}  // namespace

BENCHMARK(BM_PullSync_10000Posts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicFrameOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);
BENCHMARK_MAIN();
