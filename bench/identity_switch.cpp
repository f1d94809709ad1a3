// Identity switches between two identities of 10,000 posts each, against
// what a switch cannot avoid: closing the old node and opening the other
// folder's node (Node::close, then Node::open_with_bind) with the same bind
// address, measured in the same run.
//
//   switch    IdentityManager::switch_identity, alternating between the two
//             identities; the caller drops the returned node at the next
//             switch, as the desktop replaces its node handle.
//   bare      Node::close of the running node and open_with_bind of the
//             other folder, alternating the same way.
//   files     what a switch writes after its node opened, alone:
//             active_identity and meta.json, each replaced durably.
//
// Goals: the switch's median at most 1.2x the bare median; resident memory
// after the 20th switch within 5 % of that after the 2nd (old nodes are
// released). Phases alternate (bare, switch, bare, ...) so that a change of
// the machine's load touches both.
//
// bench_identity_switch [--switches N] [--posts N] [--phases N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace nimbrel;

void print_load() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

// Resident memory of this process in KiB.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Nothing outside loopback: no discovery, no UPnP, STUN at a port nothing
// answers (a fixed bind asks none anyway).
node::NodeOptions loopback_options(const fs::path& scratch) {
    node::NodeOptions o;
    o.data_protection = crypto::DataProtection::in_folder(scratch / "protection");
    o.network.discovery.reset();
    o.network.upnp.enabled = false;
    o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    o.network.stun.query_timeout = std::chrono::milliseconds(100);
    return o;
}

asio::awaitable<void> store_posts(node::Node& n, std::size_t count) {
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    const types::VisibilityIntent intent{types::VisibilityIntent::Public{}};
    const types::PostVisibility visibility{types::PostVisibility::Public{}};
    const std::uint64_t base = n.clock->now_ms() - count - 1000;
    db->transaction([&] {
        for (std::size_t i = 0; i < count; ++i) {
            types::Post post;
            post.author = n.default_posting_id;
            post.content = "switch bench post " + std::to_string(i);
            post.timestamp_ms = base + i;
            db->store_post_with_intent(content::compute_post_id(post), post, visibility, intent);
        }
    });
}

struct Options {
    int switches = 20;
    std::size_t posts = 10'000;
    int phases = 2;  // pairs of (bare, switch)
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--switches") o.switches = std::max(2, std::atoi(argv[i + 1]));
        else if (key == "--posts") o.posts = static_cast<std::size_t>(std::atol(argv[i + 1]));
        else if (key == "--phases") o.phases = std::max(1, std::atoi(argv[i + 1]));
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    bench::RunPool pool(2);
    bench::ScratchDir scratch;
    const fs::path data = scratch.path() / "nimbrel-data";
    const node::NodeOptions options = loopback_options(scratch.path());
    types::SocketAddr bind;
    {
        asio::io_context probe;
        asio::ip::udp::socket s(probe, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        bind = s.local_endpoint();
    }
    const auto executor = pool.io.get_executor();

    // Two identities, each filled once through a node of its own.
    std::vector<types::NodeId> ids;
    {
        auto manager = pool.run(identity::IdentityManager::open(executor, data, bind, false, options));
        ids.push_back(manager->create_identity("X"));
        ids.push_back(manager->create_identity("Y"));
        for (const auto& id : ids) {
            pool.run([&]() -> asio::awaitable<void> {
                auto n = co_await node::Node::open_with_bind(executor, manager->identity_dir(id), bind, false, options);
                co_await store_posts(*n, opt.posts);
                co_await n->close();
            }());
        }
    }
    std::printf("identity switch: %d switches per phase between 2 identities of %zu posts, %d phase pairs\n",
                opt.switches, opt.posts, opt.phases);
    print_load();

    std::vector<double> bare_ms;
    std::vector<double> switch_ms;
    std::vector<double> files_ms;
    std::vector<double> rss_growth;
    for (int phase = 0; phase < opt.phases; ++phase) {
        // Bare: close the running node, open the other folder's.
        {
            std::shared_ptr<node::Node> running =
                pool.run(node::Node::open_with_bind(executor, identity::identity_dir(data, ids[0]), bind, false, options));
            for (int i = 1; i <= opt.switches; ++i) {
                const fs::path folder = identity::identity_dir(data, ids[static_cast<std::size_t>(i % 2)]);
                const auto t0 = std::chrono::steady_clock::now();
                auto opened = pool.run([&]() -> asio::awaitable<std::shared_ptr<node::Node>> {
                    co_await running->close();
                    co_return co_await node::Node::open_with_bind(executor, folder, bind, false, options);
                }());
                bare_ms.push_back(ms_since(t0));
                // Released after the timing, as the switch's caller releases
                // the old node once the switch returned.
                running = std::move(opened);
            }
            pool.run(running->close());
        }
        // Switch: the manager closes and opens; the caller keeps the
        // returned node until the next switch replaces it.
        {
            auto manager = pool.run(identity::IdentityManager::open(executor, data, bind, false, options));
            std::shared_ptr<node::Node> held = pool.run(manager->switch_identity(ids[0]));
            long rss_second = 0;
            for (int i = 1; i <= opt.switches; ++i) {
                const types::NodeId next = ids[static_cast<std::size_t>(i % 2)];
                const auto t0 = std::chrono::steady_clock::now();
                auto switched = pool.run(manager->switch_identity(next));
                switch_ms.push_back(ms_since(t0));
                held = std::move(switched);
                if (i == 2) rss_second = rss_kib();
            }
            const long rss_last = rss_kib();
            std::printf("phase %d: resident memory after switch 2: %ld KiB, after switch %d: %ld KiB (%+.1f %%)\n",
                        phase + 1, rss_second, opt.switches, rss_last,
                        100.0 * static_cast<double>(rss_last - rss_second) / static_cast<double>(rss_second));
            rss_growth.push_back(100.0 * static_cast<double>(rss_last - rss_second) / static_cast<double>(rss_second));
            held.reset();
            pool.run(manager->close());
            // What the switch writes once its node opened, alone: the two
            // small files, each replaced durably.
            for (int i = 1; i <= opt.switches; ++i) {
                const types::NodeId next = ids[static_cast<std::size_t>(i % 2)];
                const auto t0 = std::chrono::steady_clock::now();
                manager->write_active_identity(next);
                manager->update_last_used(next);
                files_ms.push_back(ms_since(t0));
            }
        }
        print_load();
    }

    const double bare = bench::median(bare_ms);
    const double sw = bench::median(switch_ms);
    std::printf("bare close+open: median %.2f ms over %zu\n", bare, bare_ms.size());
    std::printf("switch:          median %.2f ms over %zu\n", sw, switch_ms.size());
    std::printf("ratio switch/bare: %.3f (goal <= 1.2)\n", sw / bare);
    std::printf("of which the two file writes alone: median %.2f ms over %zu\n", bench::median(files_ms),
                files_ms.size());
    std::printf("resident memory growth, switch 2 to %d: median %+.1f %% (goal within 5 %%)\n", opt.switches,
                bench::median(rss_growth));
    print_load();
    return 0;
}
