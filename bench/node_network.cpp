// Whole nodes, each a process of its own on 127.0.0.x, measured end to end:
//
//   pull   a pull of 10,000 posts from one node process by another (a fresh
//          puller per run), against the same reply pulled endpoint to
//          endpoint inside this process, and copied through a loopback TCP
//          socket, in the same run. Goals: under 0.3 s, at most 1.3x the
//          pull inside this process.
//   push   from storing a post on B to seeing it on A: B pushes the post's
//          signed manifest to the holders of its earlier posts, A fetches
//          the post it lacks. Goal: median under 50 ms.
//   mesh   N nodes (30) in a random mesh, all following one author: how many
//          followers hold a new post after its push, and after each pull
//          round of everyone; then, for --minutes (10), a post and a pull
//          round every 10 s with every node's resident memory sampled.
//          Goals: every follower within 2 rounds; memory flat (the last
//          minute's mean within 5% of the third's).
//
// bench_node_network [--case pull|push|mesh|all] [--runs N] [--nodes N] [--minutes M]
// Figures are medians over the runs; the machine's load is printed beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../tests/natlab_e2e/node_process.hpp"
#include "bench_util.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "pull_fixture.hpp"
#include "tls_loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using namespace std::chrono_literals;
using nodeproc::Command;
using nodeproc::NodeProcess;
using nodeproc::NodeSpec;
using nodeproc::ok_fields;

constexpr std::size_t kPullPosts = 10'000;

std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


// The commands the benchmarks add to the node process.
void bench_commands(std::map<std::string, Command>& c) {
    // Times one pull inside the node: ok <new posts> <microseconds>.
    c["timed_pull"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id;
        in >> id;
        const auto start = steady_us();
        auto pulling = network::pull_from_peer(*n->network, nodeproc::parse_id(id));
        const auto stats = co_await std::move(pulling);
        co_return "ok " + std::to_string(stats.new_posts) + " " + std::to_string(steady_us() - start);
    };
    c["pull_all"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        auto pulling = network::pull_from_all(*n->network);
        const auto stats = co_await std::move(pulling);
        co_return "ok " + std::to_string(stats.new_posts);
    };
    // push_post <timestamp ms, 0 for now> <text>
    // Stores a post and pushes its signed manifest to the holders of the
    // author's ten latest earlier posts: ok <post id> <steady µs at store>.
    c["push_post"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::uint64_t stamp = 0;
        std::string text;
        in >> stamp;
        std::getline(in >> std::ws, text);
        const auto at = steady_us();
        const auto now = n->clock->now_ms();
        const auto post = nodeproc::public_post(n->default_posting_id, text, stamp != 0 ? stamp : now);
        const auto id = content::compute_post_id(post);
        std::vector<types::PostId> earlier;
        {
            auto getting = n->storage->get();
            auto db = co_await std::move(getting);
            auto ids = db->list_post_ids();
            std::vector<std::pair<std::uint64_t, types::PostId>> by_time;
            for (const auto& other : ids) {
                auto p = db->get_post(other);
                if (p && p->author == n->default_posting_id) by_time.emplace_back(p->timestamp_ms, other);
            }
            std::sort(by_time.rbegin(), by_time.rend());
            for (std::size_t i = 0; i < by_time.size() && i < 10; ++i) earlier.push_back(by_time[i].second);
            db->store_post(id, post);
        }
        types::CdnManifest manifest;
        auto& am = manifest.author_manifest;
        am.post_id = id;
        am.author = n->default_posting_id;
        am.created_at = now;
        am.updated_at = now;
        for (const auto& e : earlier) am.previous_posts.push_back({e, now, false});
        am.signature = crypto::sign_manifest(n->default_posting_secret, am);
        manifest.host = n->node_id;
        manifest.source = n->node_id;
        std::size_t reached = 0;
        for (const auto& e : earlier) {
            auto pushing = network::push_manifest_to_downstream(*n->network, e, manifest);
            reached += co_await std::move(pushing);
        }
        co_return "ok " + types::id_to_hex(id) + " " + std::to_string(at) + " " + std::to_string(reached);
    };
    // Waits until the post is held: ok <steady µs when first seen> | error.
    c["wait_post"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        long limit_ms = 0;
        in >> id_text >> limit_ms;
        const auto id = nodeproc::parse_id(id_text);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            {
                auto getting = n->storage->get();
                auto db = co_await std::move(getting);
                if (db->get_post(id)) co_return "ok " + std::to_string(steady_us());
            }
            if (std::chrono::steady_clock::now() >= until) co_return "error not seen";
            timer.expires_after(500us);
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
}

// The node processes of one case, in a scratch folder; all gone at the end.
class Nodes {
public:
    NodeProcess& start(const std::string& name, const std::string& ip, std::uint16_t port) {
        NodeSpec spec;
        spec.folder = dir_.path() / name;
        spec.bind = ip + ":" + std::to_string(port);
        spec.extend = bench_commands;
        nodes_.push_back(std::make_unique<NodeProcess>(std::move(spec)));
        if (!nodes_.back()->ready(60s)) throw std::runtime_error(name + ": " + nodes_.back()->ready_answer());
        addrs_.push_back(spec_addr(ip, port));
        return *nodes_.back();
    }
    NodeProcess& operator[](std::size_t i) { return *nodes_[i]; }
    const std::string& addr(std::size_t i) const { return addrs_[i]; }
    std::size_t size() const { return nodes_.size(); }
    void stop(std::size_t i) { nodes_[i]->stop(); }
    ~Nodes() {
        for (auto& n : nodes_) n->stop();
    }

private:
    static std::string spec_addr(const std::string& ip, std::uint16_t port) { return ip + ":" + std::to_string(port); }
    bench::ScratchDir dir_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
    std::vector<std::string> addrs_;
};

struct Ids {
    std::string node, persona;
};

Ids ids_of(NodeProcess& p) {
    auto f = ok_fields(p.ask("id"));
    if (f.size() != 2) throw std::runtime_error("no id");
    return {f[0], f[1]};
}

void expect_ok(const std::string& answer, const std::string& what) {
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error(what + ": " + answer);
}

// The reply B serves for the posts it made with "posts": the same posts, in
// a frame of their own, for the TCP reference.
std::vector<std::uint8_t> reply_frame_like(const types::NodeId& author, std::uint64_t base_ms) {
    protocol::PullSyncResponsePayload reply;
    for (std::size_t i = 0; i < kPullPosts; ++i) {
        const auto post = nodeproc::public_post(author,
                                                "Post number " + std::to_string(i) +
                                                    ": a short paragraph of the kind people write, long enough to "
                                                    "be typical of a feed.",
                                                base_ms + i);
        reply.posts.push_back({content::compute_post_id(post), post, {}, std::nullopt});
    }
    return bench::frame_bytes(static_cast<std::uint8_t>(protocol::MessageType::PullSyncResponse), json::write(reply));
}

void case_pull(int runs) {
    std::printf("== pull of %zu posts between two node processes\n", kPullPosts);
    Nodes nodes;
    auto& b = nodes.start("b", "127.0.0.3", 21003);
    const auto b_ids = ids_of(b);
    const auto posted = ok_fields(b.ask("posts " + std::to_string(kPullPosts), 120s));
    if (posted.size() != 2) throw std::runtime_error("posts failed");
    const auto frame = reply_frame_like(nodeproc::parse_id(b_ids.persona), std::stoull(posted[1]));

    std::vector<double> pulls, copies;
    for (int r = 0; r < runs; ++r) {
        auto& a = nodes.start("a" + std::to_string(r), "127.0.0.2", static_cast<std::uint16_t>(21100 + r));
        expect_ok(a.ask("follow " + b_ids.persona), "follow");
        expect_ok(a.ask("connect " + b_ids.node + " " + nodes.addr(0)), "connect");
        const auto got = ok_fields(a.ask("timed_pull " + b_ids.node, 120s));
        if (got.size() != 2 || std::stoull(got[0]) != kPullPosts) throw std::runtime_error("pull did not store all");
        pulls.push_back(std::stod(got[1]) / 1e6);
        nodes.stop(nodes.size() - 1);
        std::printf("  run %d: pull %.1f ms\n", r + 1, pulls.back() * 1e3);
    }
    nodes.stop(0);
    // The copies are taken in a row once every node has gone, as the
    // in-process benchmark takes them: a copy taken on its own, once per
    // run, paid for starting cold (25-50 ms, where the copies after it take
    // 2-3 ms), and its median was no reference for the pull.
    for (int r = 0; r < std::max(runs, 5); ++r) copies.push_back(bench::loopback_copy_seconds(frame, false));
    // The same reply pulled inside this process, endpoint to endpoint.
    std::vector<double> in_process;
    {
        bench::RunPool pool(4);
        bench::PullBench bench_pulls(pool, frame);
        for (int r = 0; r < std::max(runs, 5); ++r) {
            const auto [seconds, stored] = bench_pulls.pull_once();
            if (stored != kPullPosts) throw std::runtime_error("in-process pull did not store all");
            in_process.push_back(seconds);
        }
    }
    const double pull = bench::median(pulls), copy = bench::median(copies), local = bench::median(in_process);
    std::printf("pull median %.1f ms (goal < 300: %s), %.0f posts/s; reply %.2f MB\n", pull * 1e3,
                pull < 0.3 ? "met" : "not met", kPullPosts / pull, frame.size() / 1e6);
    std::printf("in-process pull of the same reply median %.1f ms; pull/in-process %.2fx (goal <= 1.3x: %s)\n",
                local * 1e3, pull / local, pull <= 1.3 * local ? "met" : "not met");
    std::printf("tcp copy median %.2f ms; pull/copy %.1fx\n", copy * 1e3, pull / copy);
}

void case_push(int runs) {
    std::printf("== push: stored on B, seen on A\n");
    Nodes nodes;
    auto& b = nodes.start("b", "127.0.0.3", 21203);
    auto& a = nodes.start("a", "127.0.0.2", 21202);
    const auto b_ids = ids_of(b);
    expect_ok(b.ask("post the first post"), "post");
    expect_ok(a.ask("follow " + b_ids.persona), "follow");
    expect_ok(a.ask("connect " + b_ids.node + " " + nodes.addr(0)), "connect");
    // A pulls the first post and registers as its holder on B.
    expect_ok(a.ask("pull " + b_ids.node), "pull");
    std::this_thread::sleep_for(500ms);

    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        // A watches for the post's id before B stores it.
        const std::string text = "pushed post " + std::to_string(r);
        const std::uint64_t stamp = 1'800'000'000'000 + static_cast<std::uint64_t>(r);
        const auto post = nodeproc::public_post(nodeproc::parse_id(b_ids.persona), text, stamp);
        const auto id = types::id_to_hex(content::compute_post_id(post));
        a.send("wait_post " + id + " 5000");
        std::this_thread::sleep_for(20ms);
        const auto answer = b.ask("push_post " + std::to_string(stamp) + " " + text);
        auto pushed = ok_fields(answer);
        if (pushed.size() != 3 || pushed[0] != id) throw std::runtime_error("push_post failed: " + answer);
        auto seen = ok_fields(a.answer(10s));
        if (seen.size() != 1) {
            std::printf("  run %d: not seen within 5 s (holders reached %s)\n", r + 1, pushed[2].c_str());
            continue;
        }
        ms.push_back((std::stod(seen[0]) - std::stod(pushed[1])) / 1e3);
        std::printf("  run %d: %.2f ms (holders reached %s)\n", r + 1, ms.back(), pushed[2].c_str());
        std::this_thread::sleep_for(100ms);
    }
    std::printf("push latency median %.2f ms over %zu of %d runs (goal < 50)\n", bench::median(ms), ms.size(), runs);
}

// How many of `followers` hold the post.
std::size_t holders(Nodes& nodes, const std::vector<std::size_t>& followers, const std::string& post) {
    std::size_t n = 0;
    for (auto i : followers)
        if (nodes[i].ask("has " + post) == "ok 1") ++n;
    return n;
}

// Every follower pulls from all its mesh peers, all at once.
void pull_round(Nodes& nodes, const std::vector<std::size_t>& followers) {
    std::vector<std::thread> ts;
    for (auto i : followers) ts.emplace_back([&nodes, i] { nodes[i].ask("pull_all", 120s); });
    for (auto& t : ts) t.join();
}

void case_mesh(std::size_t count, double minutes) {
    std::printf("== mesh of %zu node processes, %.1f minutes\n", count, minutes);
    Nodes nodes;
    for (std::size_t i = 0; i < count; ++i) {
        nodes.start("n" + std::to_string(i), "127.0.0." + std::to_string(10 + i),
                    static_cast<std::uint16_t>(22000 + i));
    }
    std::vector<Ids> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(ids_of(nodes[i]));
    // A random connected mesh: a ring of random order, plus two random links each.
    std::mt19937 rng(12345);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::set<std::pair<std::size_t, std::size_t>> links;
    auto link = [&](std::size_t x, std::size_t y) {
        if (x == y || links.count({y, x})) return;
        links.insert({x, y});
    };
    for (std::size_t k = 0; k < count; ++k) link(order[k], order[(k + 1) % count]);
    for (std::size_t x = 0; x < count; ++x)
        for (int e = 0; e < 2; ++e) link(x, std::uniform_int_distribution<std::size_t>(0, count - 1)(rng));
    std::size_t made = 0;
    for (const auto& [x, y] : links) {
        if (nodes[x].ask("connect " + ids[y].node + " " + nodes.addr(y), 30s) == "ok") ++made;
    }
    std::printf("links: %zu of %zu made\n", made, links.size());

    const std::size_t author = 0;
    std::vector<std::size_t> followers;
    for (std::size_t i = 1; i < count; ++i) {
        followers.push_back(i);
        expect_ok(nodes[i].ask("follow " + ids[author].persona), "follow");
    }
    // Warm-up: an earlier post spread by pulls, so that holders are known.
    const auto first = ok_fields(nodes[author].ask("post the author's first post"));
    for (int r = 0; r < 6 && holders(nodes, followers, first.at(0)) < followers.size(); ++r) pull_round(nodes, followers);
    std::printf("warm-up: first post held by %zu of %zu followers\n", holders(nodes, followers, first.at(0)),
                followers.size());
    std::this_thread::sleep_for(1s);

    const auto pushed = ok_fields(nodes[author].ask("push_post 0 the measured post"));
    std::this_thread::sleep_for(1s);
    std::size_t after_push = holders(nodes, followers, pushed.at(0));
    std::printf("after the push (holders reached %s): %zu of %zu followers\n", pushed.at(2).c_str(), after_push,
                followers.size());
    for (int round = 1; round <= 2; ++round) {
        pull_round(nodes, followers);
        std::printf("after pull round %d: %zu of %zu followers\n", round, holders(nodes, followers, pushed.at(0)),
                    followers.size());
    }

    // Memory over time: a post and a pull round every 10 s, every node sampled.
    const auto total = std::chrono::duration<double>(minutes * 60);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<double>> per_minute;  // mean KiB per node, samples of each minute
    int tick = 0;
    while (std::chrono::steady_clock::now() - start < total) {
        const auto at = std::chrono::steady_clock::now();
        const auto minute = static_cast<std::size_t>(std::chrono::duration<double>(at - start).count() / 60);
        nodes[author].ask("push_post 0 post of tick " + std::to_string(tick++));
        pull_round(nodes, followers);
        double sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto f = ok_fields(nodes[i].ask("rss"));
            if (!f.empty()) sum += std::stod(f[0]);
        }
        if (per_minute.size() <= minute) per_minute.resize(minute + 1);
        per_minute[minute].push_back(sum / static_cast<double>(count));
        std::this_thread::sleep_until(at + 10s);
    }
    std::vector<double> means;
    for (std::size_t m = 0; m < per_minute.size(); ++m) {
        if (per_minute[m].empty()) continue;
        means.push_back(std::accumulate(per_minute[m].begin(), per_minute[m].end(), 0.0) / per_minute[m].size());
        std::printf("minute %zu: mean resident memory per node %.1f MiB\n", m + 1, means.back() / 1024);
    }
    if (means.size() >= 3) {
        std::printf("last minute vs third: %+.1f%% (goal within 5%%)\n", (means.back() / means[2] - 1) * 100);
    } else if (means.size() >= 2) {
        std::printf("short run: last minute vs first: %+.1f%% (the goal compares with the third minute)\n",
                    (means.back() / means[0] - 1) * 100);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "all";
    int runs = 5;
    std::size_t count = 30;
    double minutes = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--case") which = v;
        else if (k == "--runs") runs = std::stoi(v);
        else if (k == "--nodes") count = std::stoul(v);
        else if (k == "--minutes") minutes = std::stod(v);
    }
    bench::print_load();
    try {
        if (which == "pull" || which == "all") case_pull(runs);
        if (which == "push" || which == "all") case_push(runs * 4);
        if (which == "mesh" || which == "all") case_mesh(count, minutes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    bench::print_load();
    return 0;
}
