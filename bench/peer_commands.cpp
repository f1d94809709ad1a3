// list_peers at size against its reference in the same run: 5,000 stored
// peers (a public profile for half of them, every fourth introduced by
// another peer, 500 social routes, 2,000 ids in each of the second and third
// rings) listed through the dispatcher, against the bare
//   SELECT node_id, addresses, last_seen, introduced_by, is_anchor
//   FROM peers ORDER BY last_seen DESC
// stepped row by row through SQLite's C API on a connection of its own.
// Goal: the command at most 4x the bare query. Medians of repeated runs,
// the two measured alternately so that a busy machine weighs on both alike.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <sodium.h>

#include "app/node_handle.hpp"
#include "bench_util.hpp"
#include "command_node.hpp"
#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;
using types::NodeId;

constexpr int kRuns = 31;
constexpr std::size_t kPeers = 5'000;
constexpr std::size_t kRoutes = 500;
constexpr std::size_t kRing = 2'000;

double ms_of(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

NodeId random_id() {
    NodeId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

// A node of its own with the command bodies in a dispatcher.
struct Setup : bench::CommandNode {
    void fill() {
        std::vector<NodeId> peers;
        for (std::size_t i = 0; i < kPeers; ++i) peers.push_back(random_id());
        with_db([&](storage::Storage& db) {
            db.transaction([&] {
                for (std::size_t i = 0; i < kPeers; ++i) {
                    std::vector<types::SocketAddr> addresses{types::SocketAddr(
                        asio::ip::make_address("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)),
                        static_cast<unsigned short>(4000 + i % 1000))};
                    std::optional<NodeId> introducer;
                    if (i % 4 == 3) introducer = peers[(i * 7) % kPeers];
                    db.upsert_peer(peers[i], addresses, introducer, 1'000'000 + i);
                    if (i % 50 == 0) db.set_peer_anchor(peers[i], true);
                    if (i % 2 == 0) {
                        types::PublicProfile p;
                        p.node_id = peers[i];
                        p.display_name = "Peer " + std::to_string(i);
                        p.bio = "a bio of a few words";
                        p.updated_at = 1;
                        db.store_signed_profile(p);
                    }
                }
                for (std::size_t i = 0; i < kRoutes; ++i) {
                    types::SocialRouteEntry route;
                    route.node_id = peers[i * 3];
                    db.upsert_social_route(route);
                }
            });
            // Two reporters: one's neighbours are our second ring, the
            // other's neighbours' neighbours our third; the rings overlap.
            db.set_peer_n1(random_id(), std::vector<NodeId>(peers.begin() + 1'000, peers.begin() + 1'000 + kRing));
            db.set_peer_n2(random_id(), std::vector<NodeId>(peers.begin() + 2'500, peers.begin() + 2'500 + kRing));
        });
    }
};

// The reference: the bare listing on a connection of its own, every column
// of every row read.
struct Bare : bench::BareDb {
    using BareDb::BareDb;
    std::size_t run() {
        return BareDb::run(
            "SELECT node_id, addresses, last_seen, introduced_by, is_anchor FROM peers ORDER BY last_seen DESC");
    }
};

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::printf("peer commands benchmark (medians of %d runs)\n", kRuns);
    bench::print_load();
    Setup s;
    s.fill();
    Bare bare(s.db_path);

    // The command's answer covers every stored peer, with names and tiers.
    const desktop::Json first = s.call("list_peers", desktop::Json::object());
    const std::size_t rows = bare.run();
    std::size_t named = 0, tiered = 0;
    for (const auto& e : first) {
        if (!e["displayName"].is_null()) ++named;
        if (e["reach"] != "known") ++tiered;
    }
    if (first.size() != rows || rows < kPeers) throw std::runtime_error("the command and the query disagree");
    std::printf("%zu peers listed: %zu named, %zu in a ring or routed\n", first.size(), named, tiered);

    std::vector<double> command, query;
    for (int i = 0; i < kRuns; ++i) {
        auto t = Clock::now();
        s.call("list_peers", desktop::Json::object());
        command.push_back(ms_of(t));
        t = Clock::now();
        bare.run();
        query.push_back(ms_of(t));
    }
    const double c = bench::median(command);
    const double q = bench::median(query);
    std::printf("list_peers through the dispatcher: %.3f ms; bare peers query: %.3f ms\n", c, q);
    const double ratio = c / q;
    std::printf("  %-58s %8.2fx   goal %-8s %s\n", "list_peers vs the bare query", ratio, "<= 4",
                ratio <= 4 ? "met" : "not met");
    bench::print_load();
    return 0;
}
