// Two nodes behind two of the lab's NATs punching towards each other at the
// same time, each a forked process of its own in its host's namespace (the
// scan permit is per process, as between real nodes). Shared by the lab's
// punch tests and the program that runs the whole matrix of NAT pairs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::natlab {

struct PunchSide {
    std::string host;            // "h-port"
    std::uint16_t port;          // bound on the host's 192.0.2.10
    std::string public_address;  // where the other side dials it
    types::NatProfile profile;
};

// What the punch of one side came to, from its log: how it connected.
inline std::string punch_method_of(const std::vector<std::string>& lines) {
    auto has = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    if (has("Quick single punch succeeded")) return "single";
    if (has("Hole punch succeeded")) return "parallel";
    if (has("Advanced NAT: scan+punch succeeded")) return "scan";
    if (has("Advanced NAT: punch succeeded")) return "punch";
    return "unknown";
}

// The child's whole life: enter the namespace, bind, accept whatever comes,
// punch towards the peer, report one line on `out` ("connected METHOD MS
// ADDRESS" or "none MS", or "error ..."), stay up until `hold` closes, and
// leave without returning into the caller's code.
[[noreturn]] inline void run_punch_side(const std::string& netns, const PunchSide& self, const PunchSide& peer,
                                        const transport::SecretKey& key, const transport::NodeId& peer_id, int out,
                                        int hold) {
    namespace asio = boost::asio;
    using namespace std::chrono_literals;
    std::string line = "error\n";
    try {
        int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + netns);
        ::close(fd);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        auto logger = util::logger("connection");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);

        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

        transport::EndpointConfig config(key);
        config.bind = {transport::UdpEndpoint(asio::ip::make_address("192.0.2.10"), self.port)};
        auto endpoint = transport::Endpoint::bind(io.get_executor(), std::move(config));
        // Every attempt is taken up at once, each handshake on a task of its
        // own: a handshake whose dialler gave up (a punch dial is short)
        // must not hold up the next attempt behind it. The connections are
        // held until the endpoint closes at the end of the run.
        auto accepted = std::make_shared<std::pair<std::mutex, std::vector<transport::Connection>>>();
        asio::co_spawn(
            io,
            [](transport::Endpoint ep, decltype(accepted) held) -> asio::awaitable<void> {
                for (;;) {
                    transport::Incoming incoming;
                    try {
                        incoming = co_await ep.accept();
                    } catch (...) {
                        co_return;
                    }
                    auto handshake = [](transport::Incoming inc, decltype(accepted) into) -> asio::awaitable<void> {
                        try {
                            auto c = co_await inc.accept();
                            std::lock_guard lock(into->first);
                            into->second.push_back(std::move(c));
                        } catch (...) {
                        }
                    };
                    asio::co_spawn(co_await asio::this_coro::executor, handshake(std::move(incoming), held),
                                   asio::detached);
                }
            }(endpoint, accepted),
            asio::detached);

        auto dialer = connection::endpoint_dialer(endpoint, runtime::system_clock());
        auto started = std::chrono::steady_clock::now();
        auto punch = asio::co_spawn(io,
                                    connection::hole_punch_with_scanning(dialer, peer_id, {peer.public_address},
                                                                         self.profile, peer.profile),
                                    asio::use_future);
        auto connection = punch.get();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (connection && connection->remote_node_id() == peer_id) {
            line = "connected " + punch_method_of(sink->last_formatted()) + " " + std::to_string(ms.count()) + " " +
                   util::socket_address_text(connection->remote_address()) + "\n";
        } else {
            line = "none " + std::to_string(ms.count()) + "\n";
        }
        // The peer's punch may still be dialling us: stay up until the caller
        // has both reports (it closes `hold`), or a minute at most.
        (void)!::write(out, line.data(), line.size());
        line.clear();
        pollfd until_released{hold, POLLIN, 0};
        ::poll(&until_released, 1, 60'000);
        connection.reset();
        {
            std::lock_guard lock(accepted->first);
            accepted->second.clear();
        }
        auto closing = asio::co_spawn(io, endpoint.close(), asio::use_future);
        closing.wait_for(5s);
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    } catch (const std::exception& e) {
        line = std::string("error ") + e.what() + "\n";
    }
    if (!line.empty()) (void)!::write(out, line.data(), line.size());
    ::_exit(0);
}

// Runs both sides at once in the lab of `prefix` and waits for both reports,
// for at most `limit`; with `after_first`, only that long more once one side
// has connected (the other may be a puncher whose dials go to a port the
// peer's NAT never uses, and would run its full traversal although the link
// is up). A side that has not reported by then has the empty report.
inline std::pair<std::string, std::string> punch_pair(const std::string& prefix, const PunchSide& a,
                                                      const PunchSide& b, std::chrono::seconds limit,
                                                      std::optional<std::chrono::seconds> after_first = {}) {
    using namespace std::chrono_literals;
    auto key_a = transport::SecretKey::generate();
    auto key_b = transport::SecretKey::generate();
    int pipe_a[2], pipe_b[2], hold[2];
    if (::pipe(pipe_a) != 0 || ::pipe(pipe_b) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t pid_a = ::fork();
    if (pid_a == 0) {
        ::close(hold[1]);
        run_punch_side("/run/netns/" + prefix + a.host, a, b, key_a, key_b.public_key(), pipe_a[1], hold[0]);
    }
    pid_t pid_b = ::fork();
    if (pid_b == 0) {
        ::close(hold[1]);
        run_punch_side("/run/netns/" + prefix + b.host, b, a, key_b, key_a.public_key(), pipe_b[1], hold[0]);
    }
    ::close(pipe_a[1]);
    ::close(pipe_b[1]);
    ::close(hold[0]);

    std::string out[2];
    int fds[2] = {pipe_a[0], pipe_b[0]};
    bool open[2] = {true, true};
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto reported = [&](int i) { return out[i].find('\n') != std::string::npos; };
    while ((open[0] && !reported(0)) || (open[1] && !reported(1))) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || reported(i)) continue;
            p[n] = {fds[i], POLLIN, 0};
            which[n++] = i;
        }
        if (::poll(p, static_cast<nfds_t>(n), 200) <= 0) continue;
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
            char buf[256];
            auto got = ::read(p[k].fd, buf, sizeof buf);
            if (got > 0) {
                out[which[k]].append(buf, static_cast<std::size_t>(got));
                if (after_first && out[which[k]].rfind("connected ", 0) == 0) {
                    deadline = std::min(deadline, std::chrono::steady_clock::now() + *after_first);
                }
            } else {
                open[which[k]] = false;
            }
        }
    }
    ::close(hold[1]);  // both sides may stop now
    for (pid_t pid : {pid_a, pid_b}) {
        for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);  // only when it overran the limit; the report is then missing
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return {out[0], out[1]};
}

}  // namespace nimbrel::natlab
