/*
 * Looks for a direct connection to a peer behind a NAT, cheapest way first.
 * hole_punch_with_scanning makes a quick dial, then chooses by the two NAT profiles between the
 * parallel punch and advanced_traversal, which runs only with the semaphore's permit. The
 * traversal is one loop driven by two timers: ticks spawn short_dial tasks, and a dial that
 * succeeds hands its connection back through a one-place channel. Only the loop touches the
 * timers, the port walk and the counters, so they need no lock.
 */
#include "nimbrel/connection/port_scan_punch.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using transport::Connection;
using transport::NodeId;

namespace {

auto log() { return util::logger("connection"); }

// One short dial; a connection goes to the traversal through the channel. A
// traversal that has already returned refuses it, which closes it.
asio::awaitable<void> short_dial(std::shared_ptr<PunchDialer> dialer, NodeId target, PunchAddress address,
                                 runtime::Sender<Connection> results) {
    auto dialled = dialer->dial(target, address, dialer->scan_dial_limit);
    auto connection = co_await std::move(dialled);
    // Two tests: the optional is empty when the dial gave nothing, and the connection inside must
    // itself be usable. A failed dial sends nothing, so the loop hears of successes only.
    if (connection && *connection) {
        auto sending = results.send(std::move(*connection));
        co_await std::move(sending);
    }
}

// Builds the address to dial from an IP and a port, clearing an IPv6 scope: an address scoped to
// interface 3 with port 4000 keeps its port and comes out with scope 0. IPv4 passes through
// unchanged.
PunchAddress scan_address(const asio::ip::address& ip, std::uint16_t port) {
    if (ip.is_v6()) {
        auto v6 = ip.to_v6();
        v6.scope_id(0);
        return PunchAddress(v6, port);
    }
    return PunchAddress(ip, port);
}

enum class Event { scan, punch, connection };

// Gives an index from 0 to n - 1, so n must be at least 1: with 0 the unsigned n - 1 would wrap to
// a huge upper bound. The generator is per thread, which spares it a lock.
std::size_t random_start(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The traversal itself, holding the permit; `scanner` walks ports too.
asio::awaitable<std::optional<Connection>> advanced_traversal(std::shared_ptr<PunchDialer> dialer, NodeId target,
                                                              PunchAddress punch_address, bool scanner) {
    auto& clock = dialer->clock();
    auto ex = co_await asio::this_coro::executor;
    auto peer = transport::node_id_hex(target);
    // Dropped on every return (or when the caller gives up): the set aborts
    // the dials still running, the channel closes a connection it holds.
    auto channel = runtime::make_channel<Connection>(1);
    auto& results_tx = channel.first;
    auto& results = channel.second;
    // Declared after the channel and so destroyed before it: the dials are stopped while the
    // channel they send to still exists.
    runtime::TaskSet dials(ex, "punch dials");
    // short_dial takes its arguments by value, so a running dial owns its share of the dialer and
    // its sender and does not lean on this frame's locals.
    auto start_dial = [&](PunchAddress address) { dials.spawn(short_dial(dialer, target, address, results_tx)); };

    // One clock reading sets the deadline and both timers, so all three count from the same
    // instant.
    auto set_up = clock.now();
    auto deadline = set_up + kAdvancedTraversalDeadline;
    TickSchedule punch(set_up, kPunchTimerPeriod);
    punch.take(set_up);  // the first tick is immediate: the first punch dial comes one period later
    TickSchedule scan(set_up, kScanTimerPeriod);
    PortWalk walk(punch_address.port());
    // Counts scan dials started, not finished; the repeated punch dials are left out.
    std::uint32_t ports_tried = 0;
    std::uint32_t last_progress = 0;
    auto log_success = [&] {
        if (scanner) {
            log()->info("Advanced NAT: scan+punch succeeded peer={} ports_tried={}", peer, ports_tried);
        } else {
            log()->info("Advanced NAT: punch succeeded (peer's scan opened their firewall) peer={}", peer);
        }
    };

    for (;;) {
        // One reading serves the whole pass, so both timers and the deadline are judged against
        // the same moment.
        auto now = clock.now();
        std::array<Event, 3> ready{};
        std::size_t n = 0;
        if (scanner && scan.is_due(now)) ready[n++] = Event::scan;
        if (punch.is_due(now)) ready[n++] = Event::punch;
        if (results.size() > 0) ready[n++] = Event::connection;
        if (n == 0) {
            auto wake = punch.due();
            // The scan timer counts only for the scanner. The other side never takes a scan tick,
            // so its due time would stay in the past and the loop would spin without waiting.
            if (scanner) wake = std::min(wake, scan.due());
            auto receiving = results.recv();
            auto limited = runtime::timeout(clock, wake - now, std::move(receiving));
            auto received = co_await std::move(limited);
            // Nothing arrived before the next tick was due; going round again reads the clock
            // afresh and finds that tick.
            if (!received || !*received) continue;
            // Seen on its own: nothing else was ready while we waited.
            auto connection = std::move(**received);
            log_success();
            co_return connection;
        }
        // Events ready together are looked at from a random one on, so no
        // event is always preferred.
        std::rotate(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(random_start(n)),
                    ready.begin() + static_cast<std::ptrdiff_t>(n));
        // With all three ready and a start of 1, the order scan, punch, connection becomes punch,
        // connection, scan. Events not reached because of a return are dropped with the traversal.
        for (std::size_t i = 0; i < n; ++i) {
            switch (ready[i]) {
            case Event::scan: {
                scan.take(now);
                std::optional<std::uint16_t> port;
                // Past the deadline no port is drawn, so running out of time and running out of
                // ports end the scan by the same path below.
                if (now < deadline) port = walk.next();
                if (!port) {
                    log()->info("Advanced NAT: scan exhausted peer={} ports_tried={}", peer, ports_tried);
                    co_return std::nullopt;
                }
                start_dial(scan_address(punch_address.address(), *port));
                ++ports_tried;
                // Logs at 1000, 2000 and so on; with one port per 10 ms tick that is about every
                // 10 s.
                if (ports_tried - last_progress >= kScanProgressEvery) {
                    last_progress = ports_tried;
                    log()->info("Port scan progress peer={} ports_tried={} current_offset={}", peer, ports_tried,
                                walk.offset());
                }
                break;
            }
            case Event::punch:
                punch.take(now);
                // Only the punching side gives up here; a scanner is ended by its scan tick. Ticks
                // on time dial from 2 s to 298 s, and the one at 300 s stops, since the deadline
                // itself counts as passed.
                if (!scanner && now >= deadline) {
                    log()->info("Advanced NAT: punch-only exhausted (peer may not be scanning) peer={}", peer);
                    co_return std::nullopt;
                }
                start_dial(punch_address);
                break;
            case Event::connection: {
                auto connection = results.try_recv();
                // This break leaves the switch only, so the pass goes on with its remaining
                // events.
                if (!connection) break;
                log_success();
                co_return std::move(*connection);
            }
            }
        }
    }
}

}  // namespace

runtime::Semaphore& scanner_semaphore() {
    // A function-local static is constructed once even when several threads arrive together, so
    // they all share the same permit.
    static runtime::Semaphore semaphore(1);
    return semaphore;
}

asio::awaitable<std::optional<Connection>> hole_punch_with_scanning(std::shared_ptr<PunchDialer> dialer,
                                                                    NodeId target,
                                                                    std::vector<std::string> candidates,
                                                                    types::NatProfile own,
                                                                    types::NatProfile target_profile) {
    // The candidates are not moved here because both later paths read them again.
    auto quick = hole_punch_single(dialer, target, candidates);
    auto connection = co_await std::move(quick);
    if (connection) co_return connection;

    auto plan = choose_punch_plan(own, target_profile);
    // A parallel plan never asks for the permit, so it cannot keep another traversal from
    // scanning. Once taken, the permit lives in this frame and is given back on whichever return
    // follows.
    auto permit = plan == PunchPlan::parallel ? std::nullopt : scanner_semaphore().try_acquire();
    if (plan != PunchPlan::parallel && !permit) {
        log()->debug("another port scan already in progress — falling back to parallel punch peer={}",
                     transport::node_id_hex(target));
    }
    if (!permit) {
        auto parallel = hole_punch_parallel(dialer, target, std::move(candidates));
        co_return co_await std::move(parallel);
    }

    // Only the first candidate that survives the filter is used: the traversal works on a single
    // IP and base port.
    auto kept = punch_candidates(dialer->bound_sockets(), candidates);
    if (kept.empty()) co_return std::nullopt;
    auto parsed = util::parse_socket_address(kept.front());
    if (!parsed || !transport::is_valid_public_key(target)) co_return std::nullopt;
    auto punch_address = scan_address(normalize_addr(*parsed).address(), parsed->port());
    bool scanner = plan == PunchPlan::scanner_puncher;
    log()->info(
        "Advanced NAT traversal started peer={} our_mapping={} peer_mapping={} role={} scan_ip={} base_port={}",
        transport::node_id_hex(target), types::to_text(own.mapping), types::to_text(target_profile.mapping),
        role_text(plan), punch_address.address().to_string(), punch_address.port());
    auto traversal = advanced_traversal(dialer, target, punch_address, scanner);
    // Awaited here rather than handed to the caller, so that the permit is held until the
    // traversal has ended.
    co_return co_await std::move(traversal);
}

}  // namespace nimbrel::connection
