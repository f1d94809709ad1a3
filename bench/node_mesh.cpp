// A mesh made by bootstrap alone: whole nodes in this process, each on
// 127.0.0.1-12 (three to an address, free ports) with the real clock, each
// started as the application starts a node: bootstrap with an
// installation folder whose anchors.json names one anchor, then every
// background service (anchor registration every 2 s, the rest as a running
// node has them). No link is made by hand.
//
//   formation  N nodes (30) and the anchor started together: the seconds and
//              the anchor-cycle passes (per node, the most and the median)
//              until every node has 3 links and all the links make one
//              component, against a lone node's time to its first 3 links
//              when it joins that mesh in the same run (the median of 5
//              joins one after another; goal <= 3x).
//   recovery   every other node (the first lone node's peers among them)
//              closed and opened again from its folder on its address: the
//              seconds from their being open again to the lone node's 3
//              links, against its own first formation time (goal <= 1.5x);
//              the time from its empty mesh is printed beside.
// Resident memory per node: the process's growth while the nodes opened and
// formed, divided by their number. Figures are medians over the runs.
//
// bench_node_mesh [--nodes N] [--runs N] [--anchor-period S]
// (NODE_MESH_LOG=<log filter> shows the nodes' log, "off" otherwise)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/bootstrap.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/services.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace nimbrel;
using namespace std::chrono_literals;
using types::NodeId;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint16_t free_port_on(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

// Resident memory of this process, in bytes.
double resident_bytes() {
    std::ifstream in("/proc/self/statm");
    double pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

struct MeshNode {
    fs::path dir;
    types::SocketAddr bind;
    bool anchor = false;
    std::shared_ptr<node::Node> node;
    std::uint64_t last_pass_ms = 0;
    std::size_t passes = 0;
};

class Mesh {
public:
    Mesh(bench::RunPool& pool, const fs::path& root, std::uint64_t anchor_period)
        : pool_(pool), root_(root), protection_(crypto::DataProtection::in_folder(root / "protection")) {
        settings_.anchor_register_period_secs = anchor_period;
        fs::create_directories(root / "data");
    }
    ~Mesh() {
        for (auto& n : nodes_) close(n);
    }

    // A node's folder and address; the anchor is the first.
    std::size_t add(bool anchor) {
        const std::size_t i = nodes_.size();
        const std::string ip = "127.0.0." + std::to_string(1 + i % 12);
        MeshNode n;
        n.dir = root_ / ("node-" + std::to_string(i));
        n.bind = types::SocketAddr(asio::ip::make_address(ip), free_port_on(ip));
        n.anchor = anchor;
        nodes_.push_back(std::move(n));
        return i;
    }

    // anchors.json of the one installation folder every node reads.
    void name_anchor(std::size_t i) {
        const auto& a = nodes_[i];
        std::ofstream out(root_ / "data" / "anchors.json");
        out << nlohmann::json::array({types::id_to_hex(a.node->node_id) + "@" + a.bind.address().to_string() + ":" +
                                      std::to_string(a.bind.port())})
                   .dump();
    }

    // Opens the node, accepting; begin() starts the rest.
    void open(std::size_t i) {
        MeshNode& n = nodes_[i];
        node::NodeOptions o;
        o.data_protection = protection_;
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        o.network.stun.query_timeout = 100ms;
        o.network.advertised_addresses = std::vector<std::string>{n.bind.address().to_string() + ":" + std::to_string(n.bind.port())};
        // Only literal addresses are dialled; no name leaves the process.
        o.resolver = [](const std::string&) -> std::vector<asio::ip::address> {
            throw Error("failed to lookup address information: Name or service not known");
        };
        n.node = pool_.run(node::Node::open_with_bind(pool_.io.get_executor(), n.dir, n.bind, false, o));
        if (n.anchor) n.node->network->anchor_flag->store(true);
        n.node->start_accept_loop();
    }

    // Starts the open node's bootstrap and then its services, not waited for.
    void begin(std::size_t i) {
        MeshNode& n = nodes_[i];
        n.last_pass_ms = n.node->anchor_register_last_ms->load();
        n.passes = 0;
        n.node->spawn(start_after_bootstrap(n.node, root_ / "data", settings_));
    }

    void close(MeshNode& n) {
        if (!n.node) return;
        pool_.run(n.node->close());
        n.node.reset();
    }
    void close(std::size_t i) { close(nodes_[i]); }

    std::vector<NodeId> links(std::size_t i) {
        return pool_.run([](std::shared_ptr<node::Node> n) -> asio::awaitable<std::vector<NodeId>> {
            connection::ConnHandle h = n->network->conn_handle;
            auto listing = h.connected_peers();
            co_return co_await std::move(listing);
        }(nodes_[i].node));
    }

    // Counts the anchor passes begun since the node started (each stamps
    // its start); a poll more often than the period sees every one.
    void count_passes(std::size_t i) {
        MeshNode& n = nodes_[i];
        const std::uint64_t now = n.node->anchor_register_last_ms->load();
        if (now != n.last_pass_ms) {
            n.last_pass_ms = now;
            ++n.passes;
        }
    }

    // Whether every node of `which` has 3 links and their links make one
    // component.
    bool formed(const std::vector<std::size_t>& which) {
        std::map<NodeId, std::set<NodeId>> edges;
        for (auto i : which) {
            count_passes(i);
            const auto peers = links(i);
            if (peers.size() < 3) return false;
            for (const auto& p : peers) {
                edges[nodes_[i].node->node_id].insert(p);
                edges[p].insert(nodes_[i].node->node_id);
            }
        }
        std::set<NodeId> reached{nodes_[which.front()].node->node_id};
        std::vector<NodeId> open(reached.begin(), reached.end());
        while (!open.empty()) {
            const NodeId at = open.back();
            open.pop_back();
            for (const auto& next : edges[at])
                if (reached.insert(next).second) open.push_back(next);
        }
        return std::all_of(which.begin(), which.end(), [&](auto i) { return reached.count(nodes_[i].node->node_id) != 0; });
    }

    MeshNode& operator[](std::size_t i) { return nodes_[i]; }

private:
    static asio::awaitable<void> start_after_bootstrap(std::shared_ptr<node::Node> node, fs::path data,
                                                       node::ServiceSettings settings) {
        try {
            auto running = node::run_bootstrap(node, data, settings);
            co_await std::move(running);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bootstrap failed: %s\n", e.what());
        }
        auto starting = node::start_node_services(node, std::move(settings));
        co_await std::move(starting);
    }

    bench::RunPool& pool_;
    fs::path root_;
    std::shared_ptr<crypto::DataProtection> protection_;
    node::ServiceSettings settings_;
    std::vector<MeshNode> nodes_;
};

// Polls `done` every 20 ms for at most `limit`; the seconds it took, or a
// negative number.
template <class Fn>
double seconds_until(Fn done, std::chrono::seconds limit) {
    const auto start = Clock::now();
    while (!done()) {
        if (Clock::now() - start > limit) return -1;
        std::this_thread::sleep_for(20ms);
    }
    return seconds_since(start);
}

constexpr int kJoins = 5;

struct Run {
    double formation = -1, lone = -1, first_join = -1, recovery = -1, since_empty = -1, reopen = -1;
    std::size_t passes_max = 0;
    double passes_median = 0;
    double rss_per_node = 0;
    std::size_t restarted = 0;
};

Run one_run(std::size_t count, std::uint64_t anchor_period) {
    Run r;
    bench::ScratchDir dir;
    bench::RunPool pool(4);
    // Heap an earlier run freed goes back first, so that its kept pages do
    // not hide this run's growth.
    ::malloc_trim(0);
    const double rss_before = resident_bytes();
    Mesh mesh(pool, dir.path(), anchor_period);

    // The anchor first (its address goes in anchors.json), then the nodes
    // opened, then all of their bootstraps begun at once.
    const std::size_t anchor = mesh.add(true);
    mesh.open(anchor);
    mesh.begin(anchor);
    mesh.name_anchor(anchor);
    std::vector<std::size_t> all{anchor};
    for (std::size_t i = 0; i < count; ++i) all.push_back(mesh.add(false));
    for (std::size_t i = 1; i < all.size(); ++i) mesh.open(all[i]);
    const auto start = Clock::now();
    for (std::size_t i = 1; i < all.size(); ++i) mesh.begin(all[i]);
    if (seconds_until([&] { return mesh.formed(all); }, 300s) < 0) throw Error("the mesh did not form in 300 s");
    r.formation = seconds_since(start);
    std::vector<double> passes;
    for (std::size_t i = 1; i < all.size(); ++i) {
        passes.push_back(static_cast<double>(mesh[all[i]].passes));
        r.passes_max = std::max(r.passes_max, mesh[all[i]].passes);
    }
    r.passes_median = bench::median(passes);
    r.rss_per_node = (resident_bytes() - rss_before) / static_cast<double>(all.size());

    // Lone nodes join the formed mesh one after another; the median of
    // their times is the reference (one join may meet the mesh's own passes,
    // which all fall at once). The first of them is the one restarted
    // around.
    std::vector<double> joins;
    std::vector<std::size_t> joiners;
    for (int j = 0; j < kJoins; ++j) {
        const std::size_t joiner = mesh.add(false);
        mesh.open(joiner);
        const auto joined = Clock::now();
        mesh.begin(joiner);
        if (seconds_until([&] { return mesh.links(joiner).size() >= 3; }, 120s) < 0)
            throw Error("a lone node had no 3 links in 120 s");
        joins.push_back(seconds_since(joined));
        joiners.push_back(joiner);
    }
    r.lone = bench::median(joins);
    r.first_join = joins.front();
    const std::size_t lone = joiners.front();
    all.insert(all.end(), joiners.begin() + 1, joiners.end());

    // Every node but the lone one closed (the lone node's peers and every
    // node that could link to it meanwhile), opened again, and their
    // bootstraps begun at once.
    r.restarted = mesh.links(lone).size();
    for (auto i : all) mesh.close(i);
    if (seconds_until([&] { return mesh.links(lone).empty(); }, 60s) < 0)
        throw Error("the lone node kept links to closed peers");
    const auto emptied = Clock::now();
    for (auto i : all) mesh.open(i);
    r.reopen = seconds_since(emptied);
    const auto restarted = Clock::now();
    for (auto i : all) mesh.begin(i);
    if (seconds_until([&] { return mesh.links(lone).size() >= 3; }, 120s) < 0)
        throw Error("the lone node did not recover 3 links in 120 s");
    r.recovery = seconds_since(restarted);
    r.since_empty = seconds_since(emptied);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 30;
    int runs = 5;
    std::uint64_t anchor_period = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--nodes") count = std::stoul(v);
        else if (k == "--runs") runs = std::stoi(v);
        else if (k == "--anchor-period") anchor_period = std::stoull(v);
    }
    if (count < 4 || count > 33 || runs < 1 || anchor_period < 1) {
        std::fprintf(stderr, "usage: bench_node_mesh [--nodes 4..33] [--runs N] [--anchor-period S]\n");
        return 2;
    }
    // Off by default: links cut by the restarts fail their exchanges at
    // error level.
    const char* filter = std::getenv("NODE_MESH_LOG");
    util::set_log_filter(filter ? filter : "off");
    bench::print_load();
    std::vector<double> formation, lone, first_join, recovery, ratio_formation, ratio_recovery, passes_max, passes_median, rss;
    for (int run = 0; run < runs; ++run) {
        Run r;
        try {
            r = one_run(count, anchor_period);
        } catch (const std::exception& e) {
            std::printf("run %d failed: %s\n", run, e.what());
            return 1;
        }
        std::printf("run %d: %zu nodes formed in %.2f s (anchor passes per node: most %zu, median %.1f), lone node "
                    "joins median %.2f s; the first joiner (%.2f s) with its %zu peers and the rest restarted: 3 "
                    "links %.2f s after they were open again (%.2f s after its mesh emptied, %.2f s of it reopening "
                    "them); %.1f MiB per node\n",
                    run, count, r.formation, r.passes_max, r.passes_median, r.lone, r.first_join, r.restarted,
                    r.recovery, r.since_empty, r.reopen, r.rss_per_node / (1024.0 * 1024.0));
        std::fflush(stdout);
        formation.push_back(r.formation);
        lone.push_back(r.lone);
        recovery.push_back(r.recovery);
        ratio_formation.push_back(r.formation / r.lone);
        ratio_recovery.push_back(r.recovery / r.first_join);
        first_join.push_back(r.first_join);
        passes_max.push_back(static_cast<double>(r.passes_max));
        passes_median.push_back(r.passes_median);
        rss.push_back(r.rss_per_node);
    }
    const double rf = bench::median(ratio_formation), rr = bench::median(ratio_recovery);
    std::printf("formation of %zu nodes from one anchor: median %.2f s, anchor passes per node most %.0f median %.1f; "
                "a lone node's first 3 links %.2f s: %.2fx (goal <= 3.0x) %s\n",
                count, bench::median(formation), bench::median(passes_max), bench::median(passes_median),
                bench::median(lone), rf, rf <= 3.0 ? "met" : "not met");
    std::printf("recovery after every peer restarted: median %.2f s against first formation %.2f s: %.2fx "
                "(goal <= 1.5x) %s\n",
                bench::median(recovery), bench::median(first_join), rr, rr <= 1.5 ? "met" : "not met");
    std::printf("resident memory per node: median %.1f MiB\n", bench::median(rss) / (1024.0 * 1024.0));
    bench::print_load();
    return 0;
}
