// Test fixtures for the transport: a small thread pool running one
// io_context, a way to run a coroutine to completion with a time limit,
// endpoints bound to 127.0.0.1 only, and a connected pair of them.
#pragma once

#include <blake3.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::transport::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Drives coroutines on background threads while the test's own thread blocks in run() for their
// result. Pair builds on this: it binds two endpoints to the pool's executor, then runs connect
// and accept together to fill both connection handles. The byte helpers make payloads that can be
// repeated and compared by hash. The io_context is shared by all of this, so it must outlive
// whatever was created on its executor.
class Pool {
public:
    // The guard keeps io.run() from returning while there is no work yet; without it the threads
    // could exit before the first task.
    explicit Pool(int threads = 4) : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    // Dropping the guard lets run() return once outstanding work ends, so a task that never ends
    // would hang the join.
    ~Pool() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
        // Aborting avoids unwinding locals that the unfinished task may still refer to.
        if (fut.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "test task did not finish in time";
            std::abort();
        }
        // Rethrows an exception that escaped the task.
        return fut.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline EndpointConfig loopback_config(SecretKey key = SecretKey::generate()) {
    EndpointConfig c(std::move(key));
    // Port 0 lets the system pick a free port, which addr_of reads back after binding.
    c.bind = {UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
    return c;
}

inline EndpointAddr addr_of(const Endpoint& e) { return {e.node_id(), {e.bound_sockets().front()}}; }

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Accepts one attempt and returns the connection.
inline asio::awaitable<Connection> accept_one(Endpoint ep) {
    auto inc = co_await ep.accept();
    co_return co_await inc.accept();
}

inline std::array<std::uint8_t, 32> blake3_of(std::span<const std::uint8_t> data) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

// The same seed gives the same bytes. For n = 13 the second draw supplies only 5 bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        auto x = rng();
        std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
    }
    return v;
}

// Two endpoints and one connection between them, seen from both ends.
struct Pair {
    // Declared first so it is destroyed last, after the endpoints and connections that use its
    // executor.
    Pool pool;
    Endpoint a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    Endpoint b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    Connection client, server;
    Pair() {
        pool.run([this]() -> asio::awaitable<void> {
            // Both sides must progress together, since the connection needs its peer to accept.
            auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
            client = c;
            server = s;
        }());
    }
};

}  // namespace nimbrel::transport::test
