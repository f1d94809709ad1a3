// Connecting to a peer known only by its node id, way by way: whole nodes in
// this process, each on 127.0.0.x with the real clock, and for each way of
// the cascade the time from the call to a usable connection, against a
// direct connect_to_peer from the same node to the same target in the same
// run (the direct dial and the way alternate, neither counting its set-up).
//
//   route-cache   the target's social route names its address.
//   route-peer    the route names a peer already linked, which reports the
//                 target (no goal: the same exchange as N2/N3 under another
//                 line).
//   route-peer-new  the same peer not yet linked: the route's entry is
//                 dialled first (no goal).
//   peers-table   a row of the peers table holds the target's address.
//   n2n3          a linked peer reports the target; nothing stored names it.
//   worm          A - P1 - P2 - B: the target's profile names P2 as a recent
//                 peer, which the worm finds through P1; A links P2, then
//                 resolves the target through it.
//   relay-punch   the target is marked likely unreachable; a relay linked
//                 to both introduces, and the punch gets through loopback.
//   session-relay the same with the punch failing at once, so the figure is
//                 the introduction and the relay's pipe (a failing punch
//                 through real NATs adds its own dial limit on top).
//
// Before each run the state is set so that the way under test is the first
// that works: every link and session between the nodes it dials is closed
// at both ends, rows a previous run left (the target's peers row, the worm
// and relay cooldowns) are removed, the mark is set again for the relay
// ways; each run checks the cascade's log lines to be sure which way it took.
//
// Goals (median way / median direct): route cache and peers table <= 1.2x,
// N2/N3 <= 2x, worm <= 3x, relay introduction and session relay <= 4x.
//
// bench_connect_cascade [--way NAME|all] [--runs N]
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/node/connect/forwarding_calls.hpp"
#include "bench_util.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;
using namespace std::chrono_literals;
using types::NodeId;

// The node module's lines, kept for the checks of which way a run took.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Milliseconds from the last clear to the first line containing `text`,
    // or a negative number.
    double at(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos)
                return std::chrono::duration<double, std::milli>(times_[i] - cleared_).count();
        return -1;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        times_.clear();
        cleared_ = std::chrono::steady_clock::now();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink holds mutex_ here; count and clear take it too.
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
        times_.push_back(std::chrono::steady_clock::now());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::chrono::steady_clock::time_point cleared_ = std::chrono::steady_clock::now();
};

std::uint16_t free_port_on(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint().port();
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct BenchNode {
    types::SocketAddr bind;
    std::shared_ptr<node::Node> node;
    node::Node* operator->() const { return node.get(); }
    NodeId id() const { return node->node_id; }
    transport::EndpointAddr dial_addr() const {
        transport::EndpointAddr a;
        a.node_id = node->node_id;
        a.direct_addresses.insert(bind);
        return a;
    }
};

// The nodes of one way, and what a run does to them.
class Mesh {
public:
    Mesh(bench::RunPool& pool, const std::filesystem::path& dir, int& next_host)
        : pool_(pool), dir_(dir), next_host_(next_host) {
        protection_ = crypto::DataProtection::in_folder(dir / "protection");
    }
    ~Mesh() {
        for (auto& n : nodes_) pool_.run(n.node->close());
    }

    BenchNode& add() {
        const std::string ip = "127.0.0." + std::to_string(next_host_++);
        node::NodeOptions o;
        o.data_protection = protection_;
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        // Only literal addresses are dialled; no name leaves the process.
        o.resolver = [](const std::string&) -> std::vector<asio::ip::address> {
            throw Error("failed to lookup address information: Name or service not known");
        };
        auto& n = nodes_.emplace_back();
        n.bind = types::SocketAddr(asio::ip::make_address(ip), free_port_on(ip));
        n.node = pool_.run(node::Node::open_with_bind(pool_.io.get_executor(), dir_ / ("node-" + ip), n.bind, false, o));
        return n;
    }

    // A mesh link from `from` to `to`, `to` accepting.
    void link(BenchNode& from, BenchNode& to) {
        to->start_accept_loop();
        pool_.run(network::connect_to_peer(network::outbound_of(*from->network), to.id(), to.dial_addr()));
    }

    // Closes every link and session between `a` and `b`, at both ends, and
    // waits until neither end holds one.
    void drop(BenchNode& a, BenchNode& b) {
        for (int round = 0; round < 200; ++round) {
            if (!holds(a, b) && !holds(b, a)) return;
            if (round % 50 == 0) {
                drop_at(a, b);
                drop_at(b, a);
            }
            std::this_thread::sleep_for(5ms);
        }
        throw Error("a link or session between two nodes stayed after it was closed");
    }

    void mark_unreachable(BenchNode& a, BenchNode& target) {
        connection::ConnHandle h = a->network->conn_handle;
        h.mark_unreachable(target.id());
        for (int i = 0; i < 400 && !pool_.run(h.is_likely_unreachable(target.id())); ++i) std::this_thread::sleep_for(5ms);
    }

    template <class Fn>
    void in_db(BenchNode& n, Fn fn) {
        pool_.run([](std::shared_ptr<storage::StoragePool> p, Fn f) -> asio::awaitable<void> {
            auto db = co_await p->get();
            f(*db);
        }(n->storage, std::move(fn)));
    }
    void delete_rows(BenchNode& n, const char* sql, const NodeId& target) {
        in_db(n, [&](storage::Storage& db) {
            auto st = db.db().prepare(sql);
            st.bind(1, target);
            st.step();
        });
    }
    void forget_peer_row(BenchNode& a, BenchNode& target) {
        delete_rows(a, "DELETE FROM peers WHERE node_id = ?1", target.id());
    }
    void clear_cooldowns(BenchNode& a, BenchNode& target) {
        delete_rows(a, "DELETE FROM relay_cooldowns WHERE target_id = ?1", target.id());
        delete_rows(a, "DELETE FROM worm_cooldowns WHERE target_id = ?1", target.id());
    }

    // Milliseconds of `task`, timed where it runs.
    double timed(std::function<asio::awaitable<void>()> task) {
        return pool_.run([](std::function<asio::awaitable<void>()> t) -> asio::awaitable<double> {
            const auto start = std::chrono::steady_clock::now();
            co_await t();
            co_return ms_since(start);
        }(std::move(task)));
    }

    double direct(BenchNode& a, BenchNode& target) {
        const network::Outbound out = network::outbound_of(*a->network);
        const transport::EndpointAddr addr = target.dial_addr();
        return timed([out, addr]() { return network::connect_to_peer(out, addr.node_id, addr); });
    }

private:
    bool holds(BenchNode& a, BenchNode& b) {
        connection::ConnHandle h = a->network->conn_handle;
        return pool_.run(h.is_connected_or_session(b.id()));
    }
    void drop_at(BenchNode& a, BenchNode& b) {
        pool_.run([](std::shared_ptr<network::Network> net, NodeId peer) -> asio::awaitable<void> {
            connection::ConnHandle h = net->conn_handle;
            auto getting = h.get_any_connection(peer);
            if (auto conn = co_await std::move(getting)) conn->close(0, "closed between runs");
            auto disconnecting = h.disconnect_peer(peer);
            co_await std::move(disconnecting);
            auto locking = net->conn_mgr->lock();
            auto locked = co_await std::move(locking);
            if (auto it = locked->sessions.find(peer); it != locked->sessions.end()) {
                it->second.conn.close(0, "closed between runs");
                locked->sessions.erase(it);
            }
        }(a->network, b.id()));
    }

    bench::RunPool& pool_;
    std::filesystem::path dir_;
    int& next_host_;
    std::shared_ptr<crypto::DataProtection> protection_;
    std::deque<BenchNode> nodes_;
};

// One way as the command line names it and the report labels it.
struct Way {
    std::string name;
    std::string label;
    double goal = 0;  // 0: no goal
};

struct Figures {
    std::vector<double> way, direct;
    std::size_t wrong_way = 0;
};

class Bench {
public:
    Bench(int runs) : runs_(runs) {
        auto logger = util::logger("node");
        saved_sinks_ = logger->sinks();
        logger->sinks().clear();
        logger->sinks().push_back(lines_);
        logger->set_level(spdlog::level::info);
    }
    ~Bench() {
        auto logger = util::logger("node");
        logger->sinks() = saved_sinks_;
    }

    bool run(const Way& w) {
        Mesh mesh(pool_, dir_.path(), next_host_);
        Figures f;
        try {
            if (w.name == "route-cache") route_cache(mesh, f);
            else if (w.name == "route-peer") route_peer(mesh, f, false);
            else if (w.name == "route-peer-new") route_peer(mesh, f, true);
            else if (w.name == "peers-table") peers_table(mesh, f);
            else if (w.name == "n2n3") n2n3(mesh, f);
            else if (w.name == "worm") worm(mesh, f);
            else if (w.name == "relay-punch") relay(mesh, f, true);
            else if (w.name == "session-relay") relay(mesh, f, false);
        } catch (const std::exception& e) {
            std::printf("%-28s failed: %s\n", w.label.c_str(), e.what());
            return false;
        }
        const double way = bench::median(f.way), direct = bench::median(f.direct);
        const double ratio = direct > 0 ? way / direct : 0;
        std::printf("%-28s median %7.2f ms over %zu runs, direct connect_to_peer %6.2f ms, %5.2fx", w.label.c_str(), way,
                    f.way.size(), direct, ratio);
        if (w.goal > 0) std::printf(" (goal <= %.1fx) %s", w.goal, ratio <= w.goal ? "met" : "not met");
        else std::printf(" (no goal)");
        if (f.wrong_way) std::printf(" [%zu runs failed or took another way]", f.wrong_way);
        std::printf("\n");
        std::fflush(stdout);
        return f.wrong_way == 0;
    }

private:
    // The cascade from `a` to `target`, timed inside the pool.
    double cascade_ms(Mesh& mesh, BenchNode& a, BenchNode& target) {
        std::shared_ptr<node::Node> from = a.node;
        const NodeId id = target.id();
        return mesh.timed([from, id]() -> asio::awaitable<void> {
            auto reaching = node::connect_by_node_id(from, id);
            co_await std::move(reaching);
        });
    }

    std::string hex(BenchNode& n) { return types::id_to_hex(n.id()); }
    bool no_route_line() { return lines_->count("Connected via social route") == 0; }
    bool no_later_line() {
        return lines_->count("Trying worm lookup...") == 0 && lines_->count("Attempting relay introduction") == 0;
    }

    // Runs `reset` and then the way and the direct dial, in alternating
    // order, `runs_` times after two runs not counted; `took` checks the
    // way's lines after each run of it.
    void timed_runs(Mesh& mesh, BenchNode& a, BenchNode& target, Figures& f, const std::function<void()>& reset,
                    const std::function<double()>& way_ms, const std::function<bool()>& took) {
        for (int i = -2; i < runs_; ++i) {
            double w = 0, d = 0;
            bool ok = true;
            auto run_way = [&] {
                reset();
                lines_->clear();
                try {
                    w = way_ms();
                    ok = took();
                } catch (const std::exception& e) {
                    std::printf("  run %d failed: %s\n", i, e.what());
                    ok = false;
                }
            };
            auto run_direct = [&] {
                reset();
                d = mesh.direct(a, target);
            };
            if (i % 2 == 0) {
                run_way();
                run_direct();
            } else {
                run_direct();
                run_way();
            }
            if (i < 0) continue;
            if (!ok) {
                // The first such run shows the lines it left.
                if (f.wrong_way++ == 0 && i >= 0) {
                    std::printf("  run %d took another way; its lines:\n", i);
                    for (const auto& l : lines_->all()) std::printf("    %s\n", l.c_str());
                }
                continue;
            }
            f.way.push_back(w);
            f.direct.push_back(d);
        }
        reset();
    }
    void timed_runs(Mesh& mesh, BenchNode& a, BenchNode& target, Figures& f, const std::function<void()>& reset,
                    const std::function<bool()>& took) {
        timed_runs(mesh, a, target, f, reset, [&] { return cascade_ms(mesh, a, target); }, took);
    }

    void route_cache(Mesh& mesh, Figures& f) {
        auto& a = mesh.add();
        auto& b = mesh.add();
        b->start_accept_loop();
        types::SocialRouteEntry r;
        r.status = types::SocialStatus::Online;
        r.node_id = b.id();
        r.addresses = {b.bind};
        mesh.in_db(a, [&](storage::Storage& db) { db.upsert_social_route(r); });
        timed_runs(
            mesh, a, b, f, [&] { mesh.drop(a, b); },
            [&] { return lines_->count("Connected via social route cache peer=" + hex(b)) == 1; });
    }

    void route_peer(Mesh& mesh, Figures& f, bool new_link) {
        auto& a = mesh.add();
        auto& p = mesh.add();
        auto& b = mesh.add();
        b->start_accept_loop();
        mesh.link(b, p);
        mesh.link(a, p);
        types::SocialRouteEntry r;
        r.status = types::SocialStatus::Online;
        r.node_id = b.id();
        r.peer_addresses = {{hex(p), {p.bind.address().to_string() + ":" + std::to_string(p.bind.port())}}};
        const std::string line = std::string("Connected via social route peer referral ") +
                                 (new_link ? "(new conn) " : "") + "peer=" + hex(b) + " via=" + hex(p).substr(0, 12);
        timed_runs(
            mesh, a, b, f,
            [&] {
                mesh.drop(a, b);
                if (new_link) mesh.drop(a, p);
                mesh.forget_peer_row(a, b);
                // A link to the target writes its address into the route.
                mesh.delete_rows(a, "DELETE FROM social_routes WHERE node_id = ?1", b.id());
                mesh.in_db(a, [&](storage::Storage& db) { db.upsert_social_route(r); });
            },
            [&] { return lines_->count(line) == 1; });
    }

    void peers_table(Mesh& mesh, Figures& f) {
        auto& a = mesh.add();
        auto& b = mesh.add();
        b->start_accept_loop();
        timed_runs(
            mesh, a, b, f,
            [&] {
                mesh.drop(a, b);
                mesh.in_db(a, [&](storage::Storage& db) { db.upsert_peer(b.id(), {b.bind}, std::nullopt); });
            },
            [&] { return no_route_line() && no_later_line(); });
    }

    void n2n3(Mesh& mesh, Figures& f) {
        auto& a = mesh.add();
        auto& p = mesh.add();
        auto& b = mesh.add();
        b->start_accept_loop();
        mesh.link(b, p);
        mesh.link(a, p);
        timed_runs(
            mesh, a, b, f,
            [&] {
                mesh.drop(a, b);
                mesh.forget_peer_row(a, b);
            },
            [&] { return no_route_line() && no_later_line(); });
    }

    void worm(Mesh& mesh, Figures& f) {
        // B links P2 last and no routing diff runs, so A hears of P2 from P1
        // but of B from nobody; B's profile names P2.
        auto& a = mesh.add();
        auto& p1 = mesh.add();
        auto& p2 = mesh.add();
        auto& b = mesh.add();
        b->start_accept_loop();
        mesh.link(p2, p1);
        mesh.link(a, p1);
        mesh.link(b, p2);
        types::PublicProfile profile;
        profile.node_id = b.id();
        profile.updated_at = a->clock->now_ms();
        profile.recent_peers = {p2.id()};
        mesh.in_db(a, [&](storage::Storage& db) { db.store_profile(profile); });
        std::vector<double> before, lookup;
        timed_runs(
            mesh, a, b, f,
            [&] {
                mesh.drop(a, b);
                mesh.drop(a, p2);
                mesh.forget_peer_row(a, b);
                mesh.clear_cooldowns(a, b);
            },
            [&] {
                const double trying = lines_->at("Trying worm lookup..."), found = lines_->at("Worm found target");
                if (trying >= 0 && found >= 0) {
                    before.push_back(trying);
                    lookup.push_back(found - trying);
                }
                return lines_->count("Worm found target via recent peer target=" + hex(b) + " found_via=" + hex(p2)) == 1 &&
                       no_route_line() && lines_->count("Attempting relay introduction") == 0;
            });
        // Where the time goes, from the lines' times (medians of the counted
        // runs): the earlier ways that fail, the lookup, and the link to the
        // recent peer with the target's resolution and dial.
        if (before.size() == f.way.size() + 2) {
            before.erase(before.begin(), before.begin() + 2);
            lookup.erase(lookup.begin(), lookup.begin() + 2);
        }
        std::vector<double> after;
        for (std::size_t i = 0; i < before.size() && i < f.way.size(); ++i) after.push_back(f.way[i] - before[i] - lookup[i]);
        std::printf("  worm: earlier ways %.2f ms, lookup %.2f ms, link to the recent peer + resolve + dial %.2f ms\n",
                    bench::median(before), bench::median(lookup), bench::median(after));
    }

    void relay(Mesh& mesh, Figures& f, bool punch) {
        auto& a = mesh.add();
        auto& r = mesh.add();
        auto& b = mesh.add();
        mesh.link(b, r);
        mesh.link(a, r);
        b->start_accept_loop();
        auto reset = [&] {
            mesh.drop(a, b);
            mesh.clear_cooldowns(a, b);
            mesh.mark_unreachable(a, b);
        };
        if (punch) {
            timed_runs(mesh, a, b, f, reset,
                       [&] { return lines_->count("Connected via hole punch peer=" + hex(b)) == 1; });
            return;
        }
        // The node's calls with the punch failing at once; the pipe is the
        // usable connection (the cascade hands it back for one request).
        auto calls = std::make_shared<node::test::ForwardingCalls>(a.node);
        calls->punch_gets_through = false;
        const NodeId id = b.id();
        bool piped = false;
        timed_runs(
            mesh, a, b, f, reset,
            [&] {
                piped = false;
                return mesh.timed([calls, id, &piped]() -> asio::awaitable<void> {
                    auto reaching = node::connect_cascade(*calls, id);
                    const node::Reached reached = co_await std::move(reaching);
                    piped = reached.relayed.has_value();
                });
            },
            [&] { return piped && lines_->count("Connected via session relay peer=" + hex(b)) == 1; });
    }

    int runs_;
    bench::ScratchDir dir_;
    bench::RunPool pool_{4};
    int next_host_ = 2;
    std::shared_ptr<LineSink> lines_ = std::make_shared<LineSink>();
    std::vector<spdlog::sink_ptr> saved_sinks_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string which = "all";
    int runs = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--way") which = v;
        else if (k == "--runs") runs = std::stoi(v);
    }
    const std::vector<Way> ways = {
        {"route-cache", "route cache", 1.2},         {"route-peer", "route peer", 0},
        {"route-peer-new", "route peer (new link)", 0}, {"peers-table", "peers table", 1.2},
        {"n2n3", "N2/N3", 2.0},                      {"worm", "worm", 3.0},
        {"relay-punch", "relay introduction + punch", 4.0}, {"session-relay", "session relay", 4.0},
    };
    bool known = which == "all";
    for (const auto& w : ways) known = known || w.name == which;
    if (!known || runs < 1) {
        std::fprintf(stderr,
                     "usage: bench_connect_cascade [--way all|route-cache|route-peer|route-peer-new|peers-table|n2n3|"
                     "worm|relay-punch|session-relay] [--runs N]\n");
        return 2;
    }
    util::set_log_filter("warn,node=info");
    bench::print_load();
    bool all_ok = true;
    {
        Bench b(runs);
        for (const auto& w : ways) {
            if (which != "all" && w.name != which) continue;
            all_ok = b.run(w) && all_ok;
        }
    }
    bench::print_load();
    return all_ok ? 0 : 1;
}
