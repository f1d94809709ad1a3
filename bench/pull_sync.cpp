// Pulls of 1,000 and of 10,000 posts between two endpoints on loopback: the
// request, the reply read under its 64 MiB cap, every post's id verified and
// the post stored (and its author's sync time stamped) in a fresh database.
// References in the same run: the same reply frame moved over our QUIC
// alone (read, nothing stored), and copied through a loopback TCP socket;
// and the pull's unavoidable parts one by one: that frame over QUIC, the
// reply decoded with every post id verified, and the posts stored in one
// transaction of a fresh database. Each figure is the median of several
// runs. Goals: the 10,000-post pull under 0.5 s, at least 20,000 posts/s,
// and at most 1.3x the sum of its unavoidable parts (the ratio to the TCP
// copy is printed beside them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "bench_util.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/storage/storage.hpp"
#include "pull_fixture.hpp"
#include "tls_loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;

constexpr std::size_t kSmall = 1'000;
constexpr std::size_t kLarge = 10'000;
constexpr int kRuns = 5;

// Medians by number of posts.
std::map<std::size_t, double> g_pull_s, g_quic_s, g_tcp_s, g_verify_s, g_store_s, g_store_holders_s;

// Posts of 20 followed authors, a short paragraph each, as a peer serves them.
std::vector<std::uint8_t> make_reply_frame(std::size_t posts) {
    std::vector<types::NodeId> authors;
    for (int i = 0; i < 20; ++i) authors.push_back(transport::SecretKey::generate().public_key());
    protocol::PullSyncResponsePayload reply;
    for (std::size_t i = 0; i < posts; ++i) {
        types::Post post;
        post.author = authors[i % authors.size()];
        post.content = "Post number " + std::to_string(i) +
                       ": a short paragraph of the kind people write, long enough to be typical of a feed.";
        post.timestamp_ms = 1'700'000'000'000 + i;
        reply.posts.push_back({content::compute_post_id(post), post, {}, std::nullopt});
    }
    return bench::frame_bytes(static_cast<std::uint8_t>(protocol::MessageType::PullSyncResponse), json::write(reply));
}

const std::vector<std::uint8_t>& reply_frame(std::size_t posts) {
    static const std::vector<std::uint8_t> small = make_reply_frame(kSmall);
    static const std::vector<std::uint8_t> large = make_reply_frame(kLarge);
    return posts == kSmall ? small : large;
}

void BM_PullSync(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    bench::RunPool pool(4);
    bench::PullBench pulls(pool, reply_frame(posts));
    std::vector<double> times;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const auto [seconds, new_posts] = pulls.pull_once();
            stored = new_posts;
            times.push_back(seconds);
        }
    }
    if (stored != posts) state.SkipWithError("not every post was stored");
    const double median = bench::median(times);
    g_pull_s[posts] = median;
    state.counters["median_ms"] = median * 1e3;
    state.counters["posts/s"] = static_cast<double>(posts) / median;
    state.counters["reply_MB"] = static_cast<double>(reply_frame(posts).size()) / 1e6;
}

// The same request and reply over our QUIC with nothing decoded or stored.
void BM_QuicFrameOnly(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    bench::RunPool pool(4);
    bench::PullBench pulls(pool, reply_frame(posts));
    auto& client = pulls.client();
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            times.push_back(pool.run([&]() -> asio::awaitable<double> {
                const auto start = std::chrono::steady_clock::now();
                auto stream = transport::to_protocol(co_await client.open_bi());
                const std::string request = "{\"follows\":[],\"have_post_ids\":[],\"since_ms\":[]}";
                const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                         request.size());
                co_await protocol::write_frame(*stream.send, protocol::MessageType::PullSyncRequest, body);
                co_await stream.send->finish();
                co_await protocol::read_message_type(*stream.recv);
                auto reply = co_await protocol::read_frame_body(*stream.recv, protocol::kCap64MiB);
                const auto end = std::chrono::steady_clock::now();
                if (reply.size() + 5 != reply_frame(posts).size()) throw std::runtime_error("short reply");
                co_return std::chrono::duration<double>(end - start).count();
            }()));
        }
    }
    g_quic_s[posts] = bench::median(times);
    state.counters["median_ms"] = g_quic_s[posts] * 1e3;
}

// The reply's body decoded and every post id checked, as the pull does
// before storing.
void BM_DecodeAndVerify(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    const auto& frame = reply_frame(posts);
    const std::span<const std::uint8_t> body(frame.data() + 5, frame.size() - 5);
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = json::read<protocol::PullSyncResponsePayload>(body);
            std::size_t verified = 0;
            for (const auto& sp : reply.posts) verified += content::verify_post_id(sp.id, sp.post) ? 1 : 0;
            const auto end = std::chrono::steady_clock::now();
            if (verified != posts) state.SkipWithError("a post id did not verify");
            times.push_back(std::chrono::duration<double>(end - start).count());
        }
    }
    g_verify_s[posts] = bench::median(times);
    state.counters["median_ms"] = g_verify_s[posts] * 1e3;
}

// The reply's posts stored in one transaction of a fresh database, with
// nothing else read or written; then, in another fresh database, the same
// with the row naming the serving peer as a holder of each post, which the
// pull writes beside every new post.
void BM_StoreInOneTransaction(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    const auto& frame = reply_frame(posts);
    const auto reply =
        json::read<protocol::PullSyncResponsePayload>(std::span<const std::uint8_t>(frame.data() + 5, frame.size() - 5));
    const auto clock = runtime::system_clock();
    const auto peer = transport::SecretKey::generate().public_key();
    std::vector<types::PostId> ids;
    for (const auto& sp : reply.posts) ids.push_back(sp.id);
    auto store = [&](bool with_holders) {
        bench::ScratchDir dir;
        auto db = storage::Storage::open(
            dir.path() / "nimbrel.db",
            {crypto::DataProtection::in_folder(dir.path() / "config"), storage::clock_fn(clock)});
        const auto start = std::chrono::steady_clock::now();
        db->transaction([&] {
            for (const auto& sp : reply.posts) db->store_post_with_visibility(sp.id, sp.post, sp.visibility);
            if (with_holders) db->touch_file_holders(ids, peer, {}, storage::HolderDirection::Received);
        });
        const auto end = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(end - start).count();
    };
    std::vector<double> times, with_holders;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            times.push_back(store(false));
            with_holders.push_back(store(true));
        }
    }
    g_store_s[posts] = bench::median(times);
    g_store_holders_s[posts] = bench::median(with_holders);
    state.counters["median_ms"] = g_store_s[posts] * 1e3;
    state.counters["with_holders_ms"] = g_store_holders_s[posts] * 1e3;
}

void BM_TcpCopy(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) times.push_back(bench::loopback_copy_seconds(reply_frame(posts), false));
    }
    g_tcp_s[posts] = bench::median(times);
    state.counters["median_ms"] = g_tcp_s[posts] * 1e3;
}

// Per size: the pull against the sum of its parts and against the TCP copy,
// with the goal beside them.
void BM_Ratios(benchmark::State& state) {
    const auto posts = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
    }
    const double tcp = g_tcp_s[posts];
    state.counters["pull_vs_tcp"] = tcp > 0 ? g_pull_s[posts] / tcp : 0;
    state.counters["quic_frames_vs_tcp"] = tcp > 0 ? g_quic_s[posts] / tcp : 0;
    state.counters["goal_max"] = 1.3;
    const double parts = g_quic_s[posts] + g_verify_s[posts] + g_store_s[posts];
    state.counters["pull_vs_parts"] = parts > 0 ? g_pull_s[posts] / parts : 0;
    std::printf("%zu posts: pull %.1f ms; its parts: frame over QUIC %.1f ms + decode and verify %.1f ms + store in "
                "one transaction %.1f ms = %.1f ms; ratio %.2f (goal <= 1.3: %s); pull vs TCP copy %.1fx\n",
                posts, g_pull_s[posts] * 1e3, g_quic_s[posts] * 1e3, g_verify_s[posts] * 1e3, g_store_s[posts] * 1e3,
                parts * 1e3, parts > 0 ? g_pull_s[posts] / parts : 0,
                parts > 0 && g_pull_s[posts] <= 1.3 * parts ? "met" : "not met", tcp > 0 ? g_pull_s[posts] / tcp : 0);
    const double with_holders = parts - g_store_s[posts] + g_store_holders_s[posts];
    std::printf("%zu posts: with the holder rows stored beside the posts (%.1f ms instead of %.1f ms) the parts sum to "
                "%.1f ms; ratio %.2f\n",
                posts, g_store_holders_s[posts] * 1e3, g_store_s[posts] * 1e3, with_holders * 1e3,
                with_holders > 0 ? g_pull_s[posts] / with_holders : 0);
    bench::print_load();
}

}  // namespace

BENCHMARK(BM_PullSync)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicFrameOnly)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndVerify)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInOneTransaction)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopy)->Arg(kSmall)->Arg(kLarge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Arg(kSmall)->Arg(kLarge)->Iterations(1);
BENCHMARK_MAIN();
