// The pull cycle alone carrying a post through a mesh of whole nodes in one
// process, each on 127.0.0.x with the real clock:
//
//   pullonly  N nodes (30) in a ring with one random chord each, every node
//             following node 0's default identity and running only its pull
//             cycle (1 s ticks). After the first ticks node 0 stores a post;
//             measured: the tier-2 ticks until every follower holds it,
//             against the mesh's diameter × mean degree taken from the
//             nodes' link lists in the same run (goal: at most 1x), with the
//             seconds and the tier-2 pulls sent.
//
// bench_node_cycles [--case pullonly] [--nodes N] [--runs N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <boost/asio/ip/udp.hpp>

#include "bench_util.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/pull_cycle.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using namespace std::chrono_literals;

// getloadavg returns how many samples it filled in, so anything short of all three prints nothing.
// It is called before and after the runs to show how busy the machine was around the figures.
void print_load() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Counts the node module's lines that begin with a text.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The prefix is compared with the raw message, before any pattern adds time or level, so it
    // has to match the start of the logged text itself.
    explicit CountingSink(std::string prefix) : prefix_(std::move(prefix)) {}
    // Read from the measuring thread while the nodes log from others; the atomic allows this
    // without taking the sink's mutex.
    std::uint64_t count() const { return count_.load(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // substr clamps to the text's length, so a line shorter than the prefix compares unequal
        // instead of throwing.
        if (text.substr(0, prefix_.size()) == prefix_) ++count_;
    }
    void flush_() override {}

private:
    std::string prefix_;
    std::atomic<std::uint64_t> count_{0};
};

// Binding to port 0 lets the system choose a port. The socket closes on return, which releases the
// port for the node to bind.
std::uint16_t free_port_on(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

// Hops of the longest shortest path; the graph is connected (a ring).
std::size_t diameter(const std::vector<std::set<std::size_t>>& adj) {
    std::size_t longest = 0;
    for (std::size_t s = 0; s < adj.size(); ++s) {
        std::vector<std::size_t> dist(adj.size(), SIZE_MAX);
        std::queue<std::size_t> q;
        dist[s] = 0;
        q.push(s);
        while (!q.empty()) {
            const auto u = q.front();
            q.pop();
            for (auto v : adj[u]) {
                // SIZE_MAX marks a node not reached yet. The search spreads hop by hop, so the
                // first distance written is the shortest and is never revised.
                if (dist[v] != SIZE_MAX) continue;
                dist[v] = dist[u] + 1;
                longest = std::max(longest, dist[v]);
                q.push(v);
            }
        }
    }
    return longest;
}

// A run that times out has seconds set to -1, and ticks, derived from it, is negative too.
struct Run {
    double seconds = 0;
    double ticks = 0;
    double bound = 0;  // diameter × mean degree
    std::uint64_t pulls = 0;
    std::size_t diameter = 0;
    double mean_degree = 0;
};

Run pullonly(std::size_t count, std::mt19937& gen) {
    bench::ScratchDir dir;
    // Locals are destroyed in reverse order, so the node list goes before the pool whose executor
    // the nodes were opened on, and the scratch folder goes last.
    bench::RunPool pool(4);
    auto protection = crypto::DataProtection::in_folder(dir.path() / "protection");
    std::vector<std::shared_ptr<node::Node>> nodes;
    std::vector<types::SocketAddr> binds;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string ip = "127.0.0." + std::to_string(2 + i);
        binds.emplace_back(asio::ip::make_address(ip), free_port_on(ip));
        node::NodeOptions o;
        o.data_protection = protection;
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        // Both entries are loopback addresses, so a query sent to them stays on this machine.
        o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        nodes.push_back(pool.run(node::Node::open_with_bind(pool.io.get_executor(), dir.path() / ("n" + std::to_string(i)),
                                                            binds.back(), false, o)));
        nodes.back()->start_accept_loop();
    }
    // A failed link is reported and the run goes on: the bound is later worked out from the links
    // the nodes report, not from the ones asked for here.
    auto link = [&](std::size_t from, std::size_t to) {
        transport::EndpointAddr addr;
        addr.node_id = nodes[to]->node_id;
        addr.direct_addresses.insert(binds[to]);
        try {
            // The node and address are passed by value, so the coroutine's frame owns them and
            // does not depend on the lambda object or the loop's variables.
            pool.run([](std::shared_ptr<node::Node> n, transport::EndpointAddr a) -> asio::awaitable<void> {
                const network::Outbound out = network::outbound_of(*n->network);
                co_await network::connect_to_peer(out, a.node_id, a);
            }(nodes[from], addr));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "link %zu -> %zu failed: %s\n", from, to, e.what());
        }
    };
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    for (std::size_t i = 0; i < count; ++i) link(i, (i + 1) % count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t j = pick(gen);
        // Skips the node itself and its two ring neighbours: with 30 nodes, node 0 rejects 0, 1
        // and 29. A rejected draw is not repeated, so a node may dial no chord of its own.
        if (j != i && j != (i + 1) % count && (j + 1) % count != i) link(i, j);
    }

    // The mesh as the nodes' link lists have it.
    std::map<types::NodeId, std::size_t> index;
    for (std::size_t i = 0; i < count; ++i) index[nodes[i]->node_id] = i;
    std::vector<std::set<std::size_t>> adj(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto peers = pool.run([](std::shared_ptr<node::Node> n) -> asio::awaitable<std::vector<types::NodeId>> {
            connection::ConnHandle h = n->network->conn_handle;
            co_return co_await h.connected_peers();
        }(nodes[i]));
        for (const auto& p : peers) {
            auto it = index.find(p);
            if (it == index.end()) continue;
            // Each link is entered in both directions, even if only one end lists it; the sets
            // absorb the repeat when both do.
            adj[i].insert(it->second);
            adj[it->second].insert(i);
        }
    }
    // Sums the degrees, so each link counts twice: 50 links among 30 nodes give 100, a mean degree
    // of 3.33.
    std::size_t edges2 = 0;
    for (const auto& s : adj) edges2 += s.size();

    const types::NodeId author = nodes[0]->default_posting_id;
    // Node 0 is the author and needs no follow. The follows are stored before any pull cycle
    // starts.
    for (std::size_t i = 1; i < count; ++i) {
        pool.run([](std::shared_ptr<node::Node> n, types::NodeId a) -> asio::awaitable<void> {
            auto db = co_await n->storage->get();
            db->add_follow(a);
        }(nodes[i], author));
    }
    auto sink = std::make_shared<CountingSink>("Tier-2 pull peer=");
    auto logger = util::logger("node");
    logger->sinks().push_back(sink);
    // The old level is kept to be put back after the run. Trace lets the pull lines through to the
    // sink whatever level they are logged at.
    const auto level = logger->level();
    logger->set_level(spdlog::level::trace);

    node::ServiceSettings settings;
    settings.pull_period_secs = 1;
    for (auto& n : nodes) node::start_pull_cycle(n, settings);
    // Every first tick (the full pull from every peer) is over.
    std::this_thread::sleep_for(1500ms);

    types::Post post;
    post.author = author;
    post.content = "carried by pull alone";
    post.timestamp_ms = nodes[0]->clock->now_ms();
    // The id is computed from the post, so its fields must be filled in first.
    const types::PostId id = content::compute_post_id(post);
    // Taken before the post is stored, so that the pulls of the warm-up can be subtracted.
    const std::uint64_t pulls_before = sink->count();
    const auto start = std::chrono::steady_clock::now();
    pool.run([](std::shared_ptr<node::Node> n, types::PostId i, types::Post p) -> asio::awaitable<void> {
        auto db = co_await n->storage->get();
        db->store_post(i, p);
    }(nodes[0], id, post));
    std::vector<bool> holds(count, false);
    holds[0] = true;
    const auto limit = start + 600s;
    // Polls until no follower lacks the post or the limit passes. A node found holding it is not
    // asked again, and the 20 ms pause plus one round of queries sets how finely the time is
    // resolved.
    while (std::count(holds.begin(), holds.end(), false) > 0 && std::chrono::steady_clock::now() < limit) {
        for (std::size_t i = 1; i < count; ++i) {
            if (holds[i]) continue;
            holds[i] = pool.run([](std::shared_ptr<node::Node> n, types::PostId i) -> asio::awaitable<bool> {
                auto db = co_await n->storage->get();
                co_return db->get_post(i).has_value();
            }(nodes[i], id));
        }
        std::this_thread::sleep_for(20ms);
    }
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.pulls = sink->count() - pulls_before;
    if (std::count(holds.begin(), holds.end(), false) > 0) {
        std::fprintf(stderr, "not every follower held the post after 600 s\n");
        r.seconds = -1;
    }
    // Ticks are elapsed time over the period, not counted events: 4.2 s at a 1 s period is 4.2
    // ticks.
    r.ticks = r.seconds / static_cast<double>(settings.pull_period_secs);
    r.diameter = diameter(adj);
    r.mean_degree = static_cast<double>(edges2) / static_cast<double>(count);
    // For example, diameter 5 and mean degree 3.4 give a bound of 17, so 8.5 ticks would print as
    // 0.50x.
    r.bound = static_cast<double>(r.diameter) * r.mean_degree;

    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    logger->set_level(level);
    for (auto& n : nodes) pool.run(n->close());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "pullonly";
    std::size_t count = 30;
    int runs = 3;
    // Arguments are read as name and value pairs; an unknown name is skipped with its value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--case") which = v;
        else if (k == "--nodes") count = std::stoul(v);
        else if (k == "--runs") runs = std::stoi(v);
    }
    if (which != "pullonly" || count < 3 || count > 250) {
        std::fprintf(stderr, "usage: bench_node_cycles [--case pullonly] [--nodes 3..250] [--runs N]\n");
        return 2;
    }
    print_load();
    std::random_device rd;
    const unsigned seed = rd();
    // One generator serves all runs, so each run draws new chords and the printed seed stands for
    // the whole sequence.
    std::mt19937 gen(seed);
    std::printf("pullonly nodes=%zu seed=%u\n", count, seed);
    try {
        for (int run = 0; run < runs; ++run) {
            // An exception ends the benchmark with status 1, while a timed-out run is still
            // printed and the next one follows.
            const Run r = pullonly(count, gen);
            std::printf(
                "run %d: %.1f tier-2 ticks (%.1f s, %llu pulls) vs diameter %zu x mean degree %.2f = %.1f -> %.2fx\n",
                run, r.ticks, r.seconds, static_cast<unsigned long long>(r.pulls), r.diameter, r.mean_degree, r.bound,
                r.bound > 0 ? r.ticks / r.bound : 0.0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    print_load();
    return 0;
}
