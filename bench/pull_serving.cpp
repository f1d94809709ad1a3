// Serving one pull to a follower of 200 authors over a store of 100,000 posts
// (1,000 authors of 100 posts each), with a reply of 1,000 posts (the five
// newest of each followed author): the indexed serving the node runs, against
// the store-wide read that the same answer takes when every stored post is
// loaded and walked (the reference; the ratio is the figure to watch). Both
// include writing the reply's JSON. The have-mode request follows 100 of the
// 200 authors and names the 9,500 old posts it holds (a reply of 500 posts).
// Counters: the reply's posts and bytes, and the peak of heap bytes held
// above the start of one request (operator new, so SQLite's own page cache
// is not in it).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/handlers/pull_serving.hpp"
#include "nimbrel/handlers/visibility_rule.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

// Heap bytes now and the highest since the last reset.
std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_current.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nimbrel::types::NodeId;
using nimbrel::types::PostId;

constexpr int kAuthors = 1'000;
constexpr int kPostsPerAuthor = 100;
constexpr int kFollowed = 200;
constexpr int kNewPerAuthor = 5;
constexpr std::uint64_t kBase = 1'700'000'000'000ULL;
constexpr std::uint64_t kGap = 600'000;  // ten minutes between an author's posts

NodeId author_id(int a) {
    NodeId id{};
    id[0] = 1;
    id[1] = static_cast<std::uint8_t>(a >> 8);
    id[2] = static_cast<std::uint8_t>(a);
    for (std::size_t i = 3; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(a * 31 + i);
    return id;
}

std::uint64_t time_of(int a, int k) { return kBase + static_cast<std::uint64_t>(k) * kGap + static_cast<std::uint64_t>(a); }

struct Store {
    fs::path dir;
    std::shared_ptr<nimbrel::storage::StoragePool> pool;
    NodeId us{};
    NodeId follower{};
    nimbrel::protocol::PullSyncRequestPayload since_request;
    nimbrel::protocol::PullSyncRequestPayload have_request;

    Store() {
        dir = fs::temp_directory_path() / ("nimbrel-bench-pull-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        nimbrel::storage::OpenOptions options;
        options.data_protection = nimbrel::crypto::DataProtection::in_folder(dir / "config");
        pool = nimbrel::storage::StoragePool::open(dir / "nimbrel.db", options);
        us.fill(0xEE);
        follower.fill(0xDD);
        auto db = pool->try_get();
        std::vector<std::vector<PostId>> ids(kAuthors);
        (*db)->transaction([&] {
            for (int a = 0; a < kAuthors; ++a) {
                for (int k = 0; k < kPostsPerAuthor; ++k) {
                    nimbrel::types::Post p{author_id(a), "post " + std::to_string(k) + " by author " +
                                                             std::to_string(a) + " with a few words of text",
                                           {}, time_of(a, k)};
                    const auto id = nimbrel::content::compute_post_id(p);
                    (*db)->store_post_with_visibility(id, p, {});
                    ids[a].push_back(id);
                }
            }
        });
        for (int a = 0; a < kFollowed; ++a) {
            const int followed = a * (kAuthors / kFollowed);
            since_request.follows.push_back(author_id(followed));
            since_request.since_ms.emplace_back(author_id(followed),
                                                time_of(followed, kPostsPerAuthor - kNewPerAuthor - 1));
            // The have-mode request names every old post it holds, so it
            // follows half the authors to stay within a request's 10,000 ids.
            if (a % 2 == 0) {
                have_request.follows.push_back(author_id(followed));
                for (int k = 0; k < kPostsPerAuthor - kNewPerAuthor; ++k) {
                    have_request.have_post_ids.push_back(ids[followed][k]);
                }
            }
        }
    }
    ~Store() {
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Store& store() {
    static Store s;
    return s;
}

// The answer taken from every stored post, read whole and walked once.
nimbrel::protocol::PullSyncResponsePayload store_wide(Store& s, const nimbrel::protocol::PullSyncRequestPayload& req) {
    nimbrel::handlers::FollowSet follows(req.follows.begin(), req.follows.end());
    nimbrel::handlers::IdSet have(req.have_post_ids.begin(), req.have_post_ids.end());
    std::unordered_map<NodeId, std::uint64_t, nimbrel::handlers::IdHash> since;
    for (const auto& [a, t] : req.since_ms) since[a] = t;
    auto db = s.pool->try_get();
    auto all = (*db)->list_posts_with_visibility();
    const auto groups = (*db)->get_all_group_members();
    nimbrel::protocol::PullSyncResponsePayload out;
    for (auto& item : all) {
        if (!nimbrel::handlers::should_send_post(item.post, item.visibility, s.follower, follows, groups)) continue;
        bool held;
        if (!since.empty()) {
            auto it = since.find(item.post.author);
            held = it != since.end() && item.post.timestamp_ms <= it->second + nimbrel::handlers::kSinceWindowMs;
        } else {
            held = have.count(item.id) != 0;
        }
        if (held) continue;
        if ((*db)->is_deleted(item.id, item.post.author)) continue;
        auto intent = (*db)->get_post_intent(item.id);
        out.posts.push_back({item.id, std::move(item.post), std::move(item.visibility), std::move(intent)});
    }
    return out;
}

nimbrel::protocol::PullSyncResponsePayload indexed(Store& s, const nimbrel::protocol::PullSyncRequestPayload& req) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, nimbrel::handlers::handle_pull_request_unlocked(*s.pool, s.us, s.follower, req),
                              asio::use_future);
    io.run();
    return fut.get();
}

template <class Serve>
void run(benchmark::State& state, const nimbrel::protocol::PullSyncRequestPayload& req, Serve serve) {
    Store& s = store();
    std::size_t posts = 0, bytes = 0, peak = 0;
    for (auto _ : state) {
        const std::size_t start = g_current.load();
        g_peak.store(start);
        auto reply = serve(s, req);
        const std::string body = nimbrel::protocol::encode_payload(reply);
        peak = std::max(peak, g_peak.load() - start);
        posts = reply.posts.size();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["reply_posts"] = static_cast<double>(posts);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_IndexedSinceMode(benchmark::State& state) { run(state, store().since_request, indexed); }
void BM_StoreWideSinceMode(benchmark::State& state) { run(state, store().since_request, store_wide); }
void BM_IndexedHaveMode(benchmark::State& state) { run(state, store().have_request, indexed); }
void BM_StoreWideHaveMode(benchmark::State& state) { run(state, store().have_request, store_wide); }

BENCHMARK(BM_IndexedSinceMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWideSinceMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedHaveMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWideHaveMode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
