// The QUIC transport against TLS 1.3 over loopback TCP (GnuTLS, the same
// certificates and peer check), all in one run: 256 MiB over one stream at
// standard packet sizes and with loopback-sized datagrams, full mutually
// authenticated handshakes per second with both ends on one thread (also
// while a flood of forged Initials arrives), and the memory an idle
// connection costs. The QUIC and TLS figures of a ratio are taken in turns,
// round after round, and the ratio is the median of the rounds' ratios, so
// that a change of load on a shared machine moves both sides of it alike.
// cpu_s is the process's CPU time, a steadier figure on a busy machine. The
// end of the run prints every figure beside its goal, with the load.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <fcntl.h>
#include <stdlib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/transport/tls_credentials.hpp"
#include "tls_loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace nimbrel::transport;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The QUIC sender writes whole chunks and steps by kChunk, so kTransfer must stay a multiple of
// it: 256 MiB is 256 writes. Half of it must fall on a chunk boundary too, or the key update is
// never reached.
constexpr std::size_t kTransfer = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;

// The process clock adds up the CPU time of all threads, so one reading covers both ends of a
// transfer and can grow faster than wall time.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall and CPU time from construction to stop().
struct Timing {
    // The default initialisers start both clocks, so where a Timing is declared decides what is
    // measured. Declare it after any setup that should not count.
    Clock::time_point wall_start = Clock::now();
    double cpu_start = process_cpu_seconds();
    double wall = 0, cpu = 0;
    void stop() {
        wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
        cpu = process_cpu_seconds() - cpu_start;
    }
};

// Threads that run one io_context. The work guard keeps io.run() from returning while nothing is
// queued, so the threads wait for later tasks.
class Pool {
public:
    explicit Pool(int n) : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
    }
    // Dropping the guard only lets run() return once the outstanding work is finished, so the join
    // waits for coroutines still pending. Endpoints declared after the pool are destroyed before
    // this runs.
    ~Pool() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    // Blocks the calling thread until the task ends, and rethrows what it threw. Call it from
    // outside the pool: with a single thread, a call from a handler would wait for work that only
    // its own thread can do.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    // Declared before guard_ and threads_, which both use it, so it is built first and destroyed
    // last.
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Each call makes a new key, so the two ends have different node ids. Port 0 lets the system pick
// a port; callers read it back through bound_sockets().
EndpointConfig config(std::size_t payload, bool jumbo) {
    EndpointConfig c(SecretKey::generate());
    c.bind = {UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
    c.max_udp_payload = payload;
    c.jumbo_datagrams = jumbo;
    return c;
}

// The endpoint is taken by value so that the coroutine frame holds its own handle while suspended.
asio::awaitable<Connection> accept_one(Endpoint ep) {
    auto inc = co_await ep.accept();
    co_return co_await inc.accept();
}

// Time to move kTransfer bytes over one stream, key update half way.
Timing quic_transfer(std::size_t payload, bool jumbo, std::size_t* path_mtu) {
    Pool pool(2);
    auto a = Endpoint::bind(pool.io.get_executor(), config(payload, jumbo));
    auto b = Endpoint::bind(pool.io.get_executor(), config(payload, jumbo));
    // The lambda captures by reference and is called at once. That works because its closure lives
    // to the end of this full expression, and run() blocks until the coroutine has finished.
    return pool.run([&]() -> asio::awaitable<Timing> {
        const EndpointAddr target{b.node_id(), {b.bound_sockets().front()}};
        // Both ends have to progress together, since each waits for the other during the
        // handshake. The && runs the two at once and yields both connections as a tuple, client
        // first.
        auto pair = co_await (a.connect(target) && accept_one(b));
        auto client = std::get<0>(pair);
        auto server = std::get<1>(pair);
        std::vector<std::uint8_t> chunk(kChunk, 0x5a);
        // Started after the handshake, so only stream traffic is timed.
        Timing t;
        auto sender = [&]() -> asio::awaitable<void> {
            auto s = co_await client.open_uni();
            for (std::size_t off = 0; off < kTransfer; off += kChunk) {
                co_await s.write_all(chunk);
                // The check follows the write, so the update comes after the chunk at offset 128
                // MiB, the 129th of 256, and 127 chunks follow it under the new keys.
                if (off == kTransfer / 2) co_await client.update_keys();
            }
            // Ends the stream; the receiver sees this as a read of 0 bytes and returns its total.
            co_await s.finish();
        };
        auto receiver = [&]() -> asio::awaitable<std::size_t> {
            auto s = co_await server.accept_uni();
            std::vector<std::uint8_t> buf(kChunk);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await s.read_some(buf);
                if (n == 0) co_return total;
                total += n;
            }
        };
        // The sender returns nothing, so the && yields only the receiver's byte count. The clock
        // stops when both are done, not when the last write is accepted.
        auto total = co_await (sender() && receiver());
        t.stop();
        // Only the count is checked here; comparing contents would cost time.
        if (total != kTransfer) throw std::runtime_error("short transfer");
        *path_mtu = (co_await client.stats()).path_mtu;
        co_return t;
    }());
}

using nimbrel::bench::check_tls;
using nimbrel::bench::tls_session;
using nimbrel::bench::verify_any;

// The same bytes over TLS 1.3 on a loopback TCP socket, one thread per side.
Timing tls_tcp_transfer() {
    TlsIdentity server_id(SecretKey::generate(), verify_any);
    TlsIdentity client_id(SecretKey::generate(), verify_any);
    nimbrel::bench::TcpPair pair;
    // Written by the server thread alone and read after join(), which orders the two accesses, so
    // it needs no atomic.
    std::size_t received = 0;
    // An exception that left the thread function would end the process, so its text is kept here
    // and thrown again after the join.
    std::string server_error;
    std::thread server([&] {
        try {
            // The handshake blocks until the peer answers, so the two ends need separate threads.
            auto s = tls_session(server_id, true, pair.server);
            std::vector<char> buf(1 << 18);
            for (;;) {
                auto n = gnutls_record_recv(s, buf.data(), buf.size());
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
                // 0 is the peer's orderly close and a negative value an error. Both end the loop;
                // a transfer cut short by an error shows up in the byte count below.
                if (n <= 0) break;
                received += static_cast<std::size_t>(n);
            }
            gnutls_deinit(s);
        } catch (const std::exception& e) {
            server_error = e.what();
        }
    });
    auto s = tls_session(client_id, false, pair.client);
    std::vector<char> chunk(1 << 18, 0x5a);
    // The client's handshake is done here, as it is when the QUIC transfer starts its clock.
    Timing t;
    // One call sends at most one TLS record, far less than the 256 KiB offered, so the offset
    // advances by what was taken.
    for (std::size_t off = 0; off < kTransfer;) {
        auto n = gnutls_record_send(s, chunk.data(), std::min(chunk.size(), kTransfer - off));
        // GnuTLS wants an interrupted send repeated with the same arguments. With off unchanged,
        // the next pass computes the same pointer and length.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        check_tls(static_cast<int>(n), "TLS send");
        off += static_cast<std::size_t>(n);
    }
    // Sends the TLS close notice, which makes the server's receive return 0 and leave its loop.
    gnutls_bye(s, GNUTLS_SHUT_WR);
    ::shutdown(pair.client, SHUT_WR);
    // Joined before the clock stops, so that the time runs to the last byte received and not
    // merely to the last one handed to the socket.
    server.join();
    t.stop();
    gnutls_deinit(s);
    if (!server_error.empty()) throw std::runtime_error(server_error);
    if (received != kTransfer) throw std::runtime_error("short TLS transfer");
    return t;
}

// Rounds and handshakes per round (a multiple of the 16 in flight);
// --rounds=N, --handshakes=N and --flood=0 shorten a run, under a profiler
// say, where instruction counts compare the two sides without the load.
int g_rounds = 5;
// The default gives each of the 16 lanes 64 handshakes.
int g_handshakes_per_round = 1024;
bool g_flood = true;

// Takes a copy because it sorts. An even count averages the middle two: 4, 1, 3, 2 gives 2.5. An
// empty list gives 0, which is what the flood counters show when the flood is off.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Filled by the benchmarks and read by main for the closing summary. The flags record which
// benchmarks ran, so that one left out by a filter is not printed as a zero.
struct Figures {
    double standard_vs_tcp = 0, datagrams_vs_tcp = 0;
    double quic_vs_tls = 0, quic_vs_tls_cpu = 0, flood_vs_calm = 0;
    double idle_kib_per_side = 0;
    bool transfer = false, handshakes = false, idle = false;
} g_figures;

// Decimal megabytes: 268,435,456 bytes in 0.5 s is about 537 MB/s.
double rate_mb(const Timing& t) { return kTransfer / t.wall / 1e6; }

// Rounds of the three transfers in turn: 1452-byte packets, 65 KB
// datagrams, TLS over TCP.
void BM_Transfer256MiB_QuicVsTls(benchmark::State& state) {
    std::vector<double> standard, jumbo, tls, standard_ratio, jumbo_ratio, standard_cpu, tls_cpu;
    std::size_t mtu = 0, jumbo_mtu = 0;
    for (auto _ : state) {
        for (int round = 0; round < g_rounds; ++round) {
            const auto s = quic_transfer(1452, false, &mtu);
            const auto j = quic_transfer(65000, true, &jumbo_mtu);
            const auto t = tls_tcp_transfer();
            standard.push_back(rate_mb(s));
            jumbo.push_back(rate_mb(j));
            tls.push_back(rate_mb(t));
            // Divided within the round, so that a load which halves both rates leaves the ratio
            // unchanged. The median of these can differ from the ratio of the two medians.
            standard_ratio.push_back(rate_mb(s) / rate_mb(t));
            jumbo_ratio.push_back(rate_mb(j) / rate_mb(t));
            standard_cpu.push_back(s.cpu);
            tls_cpu.push_back(t.cpu);
        }
    }
    state.counters["standard_MB/s"] = median(standard);
    state.counters["datagrams_MB/s"] = median(jumbo);
    state.counters["tls_tcp_MB/s"] = median(tls);
    state.counters["standard_cpu_s"] = median(standard_cpu);
    state.counters["tls_cpu_s"] = median(tls_cpu);
    // Each round overwrites the value, so this is the last round's path MTU at the standard packet
    // size.
    state.counters["path_mtu"] = static_cast<double>(mtu);
    state.counters["standard_vs_tcp"] = g_figures.standard_vs_tcp = median(standard_ratio);
    state.counters["datagrams_vs_tcp"] = g_figures.datagrams_vs_tcp = median(jumbo_ratio);
    g_figures.transfer = true;
}

// A 1,200-byte QUIC v1 Initial with a parseable header and a noise payload,
// a new connection id each time: what a flood of forged attempts looks like.
std::vector<std::uint8_t> forged_initial(std::mt19937_64& rng) {
    // Filled with noise first; the header fields are then written over it. The bytes left alone
    // supply the connection ids, packet number and payload.
    std::vector<std::uint8_t> p(1200);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    // Long header form, the fixed bit, packet type Initial, and low bits that stand for a
    // four-byte packet number. The next four bytes are version 1.
    p[0] = 0xc3;
    p[1] = 0; p[2] = 0; p[3] = 0; p[4] = 1;
    // Destination connection id length; the id itself is the noise in bytes 6 to 21.
    p[5] = 16;
    // Source connection id length, with the id in bytes 23 to 30. Byte 31 then gives an empty
    // token.
    p[22] = 8;
    p[31] = 0;
    // What follows the 34 header bytes up to here: 1200 - 34 = 1166, or 0x48e. As a two-byte
    // variable-length integer, marked by the 0x40 prefix, that is 0x44 0x8e. A changed packet size
    // must still fit its 14 bits.
    const std::size_t rest = p.size() - 34;
    p[32] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
    p[33] = static_cast<std::uint8_t>(rest & 0xff);
    return p;
}

// Sends forged Initials at `per_second` from its own thread until stopped.
class Flood {
public:
    Flood(const UdpEndpoint& target, int per_second) {
        // The thread keeps `this`, so the object must stay where it was built. It starts in the
        // constructor body, when stop_ and sent are already initialised.
        thread_ = std::thread([this, target, per_second] {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(target.port());
            // Takes an IPv4 target only; to_v4() throws for any other address.
            to.sin_addr.s_addr = htonl(target.address().to_v4().to_uint());
            // A fixed seed, so every flood sends the same sequence of packets.
            std::mt19937_64 rng(7);
            constexpr int kTicksPerSecond = 100;
            auto next = Clock::now();
            while (!stop_) {
                // 10,000 a second becomes 100 packets every 10 ms. The division drops the
                // remainder, so a rate below 100 would send nothing.
                for (int i = 0; i < per_second / kTicksPerSecond; ++i) {
                    auto pkt = forged_initial(rng);
                    ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    ++sent;
                }
                // Steps from the planned time rather than from now, so a late burst is followed by
                // shorter sleeps and the average rate holds.
                next += std::chrono::milliseconds(1000 / kTicksPerSecond);
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    // The flag is read once per burst, so the join can take about one 10 ms tick.
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<std::size_t> sent{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Full handshakes, both ends on one thread, 16 in flight; optionally while
// 10,000 forged Initials a second arrive at the server.
Timing quic_handshakes(int total, bool flood) {
    constexpr int kInFlight = 16;
    // One thread serves both endpoints, to match the TLS side. The flood has a thread of its own,
    // whose CPU time is part of this process's total.
    Pool pool(1);
    auto a = Endpoint::bind(pool.io.get_executor(), config(1452, false));
    auto b = Endpoint::bind(pool.io.get_executor(), config(1452, false));
    // Declared after the endpoints, so it is destroyed first and the flood ends while its target
    // still exists.
    std::optional<Flood> flooder;
    if (flood) flooder.emplace(b.bound_sockets().front(), 10000);
    auto t = pool.run([&]() -> asio::awaitable<Timing> {
        const EndpointAddr target{b.node_id(), {b.bound_sockets().front()}};
        // Accepts everything, forged attempts too, as a careless application would.
        auto server = [&]() -> asio::awaitable<void> {
            for (;;) {
                Incoming inc;
                try {
                    inc = co_await b.accept();
                } catch (const std::exception&) {
                    // An exception from accept() is the only way out of this loop.
                    co_return;
                }
                // Each attempt gets its own coroutine, so that one which never completes cannot
                // hold up the next. The Incoming is passed as a parameter and not captured,
                // because the closure is gone once this statement ends while parameters live in
                // the coroutine frame.
                asio::co_spawn(co_await asio::this_coro::executor,
                               [](Incoming inc) -> asio::awaitable<void> {
                                   try {
                                       auto c = co_await inc.accept();
                                       // Keeps the server's handle until the connection has
                                       // closed.
                                       co_await c.closed();
                                   } catch (const std::exception&) {
                                   }
                               }(std::move(inc)),
                               asio::detached);
            }
        };
        // One lane: its handshakes run one after another, so the number of lanes is the number in
        // flight.
        auto client = [&](int n) -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) {
                auto c = co_await a.connect(target);
                c.close(0, "");
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, server(), asio::detached);
        if (flood) {
            // Let the flood reach its steady state first.
            asio::steady_timer warm(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await warm.async_wait(asio::use_awaitable);
        }
        // Starts after the warm-up wait, which is thus left out of the figure.
        Timing t;
        std::vector<std::future<void>> lanes;
        for (int i = 0; i < kInFlight; ++i) {
            // Each lane takes an equal share, 1024 / 16 = 64. A total that is not a multiple of 16
            // would lose its remainder, while the callers' rates still divide by the full total.
            lanes.push_back(asio::co_spawn(co_await asio::this_coro::executor,
                                           client(total / kInFlight), asio::use_future));
        }
        for (auto& l : lanes) {
            // Blocking on the future would stop the only thread that can run the lanes. The timer
            // wait hands the thread back between looks, at the price of noticing the end up to
            // about 5 ms late.
            while (l.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await poll.async_wait(asio::use_awaitable);
            }
            // Ready by now, so this does not block; it rethrows a failed connect.
            l.get();
        }
        t.stop();
        co_await b.close();
        co_return t;
    }());
    return t;
}

// The same full, mutually authenticated TLS 1.3 handshakes (same identity
// certificates and peer check, no session tickets) over loopback TCP, both
// ends on one thread, 16 in flight.
Timing tls_handshakes(int total) {
    constexpr int kInFlight = 16;
    TlsIdentity server_id(SecretKey::generate(), verify_any);
    TlsIdentity client_id(SecretKey::generate(), verify_any);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        throw std::runtime_error("TCP listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    static const std::vector<std::string> alpns{kAlpn};
    // One connection with both its ends. A null `c` marks a lane that is finished and has nothing
    // more to start.
    struct Lane {
        int cfd = -1, sfd = -1;
        gnutls_session_t c = nullptr, s = nullptr;
        bool c_done = false, s_done = false;
    };
    auto open_lane = [&](Lane& l) {
        l.cfd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Still a blocking connect. The listener's backlog completes it before accept() is called,
        // which lets one thread play both ends.
        if (::connect(l.cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("TCP connect failed");
        }
        l.sfd = ::accept(lfd, nullptr, nullptr);
        int one = 1;
        // Set only after the connect. Non-blocking sockets let a handshake step return when its
        // peer has not answered yet, and TCP_NODELAY keeps small handshake messages from being
        // held back.
        for (int fd : {l.cfd, l.sfd}) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
        check_tls(gnutls_init(&l.c, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK), "init");
        check_tls(gnutls_init(&l.s, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK), "init");
        client_id.set_priority(l.c);
        client_id.set_credentials(l.c, false, alpns);
        server_id.set_priority(l.s);
        server_id.set_credentials(l.s, true, alpns);
        gnutls_transport_set_int(l.c, l.cfd);
        gnutls_transport_set_int(l.s, l.sfd);
        // A lane is used again for later connections, so the flags of the last one must be
        // cleared.
        l.c_done = l.s_done = false;
    };
    auto close_lane = [](Lane& l) {
        gnutls_deinit(l.c);
        gnutls_deinit(l.s);
        ::close(l.cfd);
        ::close(l.sfd);
    };
    // Starts after the identities and the listener are made, but before the first lanes open, so
    // socket and session setup is timed for every handshake.
    Timing t;
    std::vector<Lane> lanes(kInFlight);
    int started = 0, finished = 0;
    for (auto& l : lanes) {
        open_lane(l);
        ++started;
    }
    // Each pass gives both ends of every open lane one step, so the 16 handshakes advance
    // interleaved on this thread.
    while (finished < total) {
        for (auto& l : lanes) {
            if (l.c == nullptr) continue;
            auto step = [](gnutls_session_t s, bool& done) {
                if (done) return;
                const int rv = gnutls_handshake(s);
                if (rv == 0) {
                    done = true;
                } else if (gnutls_error_is_fatal(rv)) {
                    check_tls(rv, "TLS handshake");
                }
            };
            // The client goes first, so that its hello can be on the wire when the server takes
            // its step in the same pass.
            step(l.c, l.c_done);
            step(l.s, l.s_done);
            // Both must be done: in TLS 1.3 the client finishes before the server has read its
            // last message.
            if (l.c_done && l.s_done) {
                close_lane(l);
                l.c = nullptr;
                ++finished;
                // Counts openings, not completions, so that exactly `total` are opened: 16 at the
                // start and, for 1024, another 1008 as lanes free up.
                if (started < total) {
                    open_lane(l);
                    ++started;
                }
            }
        }
    }
    t.stop();
    ::close(lfd);
    return t;
}

// Rounds of calm QUIC handshakes, TLS handshakes and QUIC handshakes under
// the flood, in turn.
void BM_Handshakes_QuicVsTls(benchmark::State& state) {
    const int n = g_handshakes_per_round;
    std::vector<double> quic, tls, flood, ratio, cpu_ratio, flood_ratio, quic_cpu, tls_cpu;
    for (auto _ : state) {
        for (int round = 0; round < g_rounds; ++round) {
            const auto q = quic_handshakes(n, false);
            const auto t = tls_handshakes(n);
            quic.push_back(n / q.wall);
            tls.push_back(n / t.wall);
            quic_cpu.push_back(n / q.cpu);
            tls_cpu.push_back(n / t.cpu);
            // Both sides do the same number of handshakes, so the ratio of rates is the inverse
            // ratio of times: TLS in 0.4 s against QUIC in 0.5 s gives 0.8.
            ratio.push_back(t.wall / q.wall);
            cpu_ratio.push_back(t.cpu / q.cpu);
            if (g_flood) {
                const auto f = quic_handshakes(n, true);
                flood.push_back(n / f.wall);
                // Compares with the calm run of the same round. Only wall time is used, as the
                // flood's own thread adds to the CPU time.
                flood_ratio.push_back(q.wall / f.wall);
            }
        }
    }
    state.counters["quic_handshakes/s"] = median(quic);
    state.counters["tls_handshakes/s"] = median(tls);
    state.counters["flood_handshakes/s"] = median(flood);
    // What one core does when it is not shared with the rest of the machine.
    state.counters["quic_handshakes/cpu_s"] = median(quic_cpu);
    state.counters["tls_handshakes/cpu_s"] = median(tls_cpu);
    state.counters["quic_vs_tls"] = g_figures.quic_vs_tls = median(ratio);
    state.counters["quic_vs_tls_cpu"] = g_figures.quic_vs_tls_cpu = median(cpu_ratio);
    state.counters["flood_vs_calm"] = g_figures.flood_vs_calm = median(flood_ratio);
    g_figures.handshakes = true;
}

// Heap held by 1000 idle connections (both sides in this process).
void BM_IdleConnections1000(benchmark::State& state) {
    constexpr int kConns = 1000;
    double per_side = 0, total = 0;
    for (auto _ : state) {
        Pool pool(2);
        auto a = Endpoint::bind(pool.io.get_executor(), config(1452, false));
        auto b = Endpoint::bind(pool.io.get_executor(), config(1452, false));
        // Held outside the coroutine so that the connections are still open when the heap is read
        // again.
        std::vector<Connection> clients, servers;
        // Reserved before the first reading, so the vectors' own storage is not charged to the
        // connections.
        clients.reserve(kConns);
        servers.reserve(kConns);
        const auto before = mallinfo2().uordblks;
        pool.run([&]() -> asio::awaitable<void> {
            const EndpointAddr target{b.node_id(), {b.bound_sockets().front()}};
            for (int i = 0; i < kConns; ++i) {
                auto pair = co_await (a.connect(target) && accept_one(b));
                clients.push_back(std::get<0>(pair));
                servers.push_back(std::get<1>(pair));
            }
            // Half a second without traffic, so that work left over from the handshakes can end
            // before the second reading.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await t.async_wait(asio::use_awaitable);
        }());
        const auto after = mallinfo2().uordblks;
        total = static_cast<double>(after - before);
        // Each connection has two sides here, hence 2000 shares. At the goal of 96 KiB a side the
        // total would be 187.5 MiB.
        per_side = total / (2.0 * kConns);
    }
    state.counters["KiB_per_side"] = g_figures.idle_kib_per_side = per_side / 1024;
    g_figures.idle = true;
    state.counters["MiB_total"] = total / (1024 * 1024);
}

// Prints nothing unless all three averages are available.
void print_load(const char* when) {
    double load[3];
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// `goal` is only text; the caller works out `met` itself, so a changed limit has to be changed in
// both arguments.
void verdict(const char* what, double value, const char* unit, const char* goal, bool met) {
    std::printf("  %-52s %8.2f%-6s goal %-9s %s\n", what, value, unit, goal, met ? "met" : "NOT MET");
}

}  // namespace

// One iteration each, because the benchmark bodies repeat the rounds themselves and take their own
// medians.
BENCHMARK(BM_Transfer256MiB_QuicVsTls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshakes_QuicVsTls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnections1000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Starts at 1 to keep the program name. This program's own flags are dropped from argv, as the
    // library would report them as unrecognised.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--rounds=")) {
            // atoi gives 0 for text that is not a number, so such a value becomes one round.
            g_rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (a.starts_with("--handshakes=")) {
            // Rounds down to a multiple of 16 and never below it: 100 becomes 96, and 5 becomes
            // 16.
            g_handshakes_per_round = std::max(16, std::atoi(argv[i] + 13)) / 16 * 16;
        } else if (a == "--flood=0") {
            g_flood = false;
        } else {
            // kept never passes i, so the remaining arguments can be moved down in place.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load("before");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_load("after");
    std::printf("Medians of %d rounds, QUIC and TLS in turn:\n", g_rounds);
    const auto& f = g_figures;
    if (f.transfer) {
        verdict("256 MiB, 1452-byte packets vs TLS/TCP", f.standard_vs_tcp, "x", ">= 0.8x", f.standard_vs_tcp >= 0.8);
        std::printf("  %-52s %8.2fx\n", "256 MiB, 65 KB datagrams vs TLS/TCP", f.datagrams_vs_tcp);
    }
    if (f.handshakes) {
        verdict("handshakes, one thread, vs TLS 1.3/TCP", f.quic_vs_tls, "x", ">= 0.8x", f.quic_vs_tls >= 0.8);
        std::printf("  %-52s %8.2fx\n", "  the same by CPU time", f.quic_vs_tls_cpu);
        if (g_flood) {
            verdict("handshakes under a flood vs calm", f.flood_vs_calm, "x", ">= 0.5x", f.flood_vs_calm >= 0.5);
        }
    }
    if (f.idle) {
        verdict("heap per idle connection and side", f.idle_kib_per_side, " KiB", "<= 96 KiB", f.idle_kib_per_side <= 96);
    }
    // A goal that is not met changes only the printed text, not the exit status.
    return 0;
}
