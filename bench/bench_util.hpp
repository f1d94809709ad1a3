// Small pieces the loopback benchmarks share: a thread pool running one
// io_context, a temporary folder, medians of repeated measurements, the
// machine's load.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::bench {

class RunPool {
public:
    explicit RunPool(int n) : guard_(boost::asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~RunPool() {
        guard_.reset();
        for (auto& t : threads_) t.join();
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("nimbrel-bench-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An endpoint on 127.0.0.1 with the node's default settings, discovery off.
inline transport::EndpointConfig loopback_endpoint() {
    transport::EndpointConfig c(transport::SecretKey::generate());
    c.bind = {transport::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    c.discovery = std::nullopt;
    return c;
}

struct ConnectedPair {
    transport::Connection client, server;
};

// A connection from `a` to `b`, seen from both ends.
inline ConnectedPair connect_pair(RunPool& pool, transport::Endpoint& a, transport::Endpoint& b) {
    using namespace boost::asio::experimental::awaitable_operators;
    return pool.run([&]() -> boost::asio::awaitable<ConnectedPair> {
        const transport::EndpointAddr target{b.node_id(), {b.bound_sockets().front()}};
        auto accepting = [](transport::Endpoint ep) -> boost::asio::awaitable<transport::Connection> {
            auto inc = co_await ep.accept();
            co_return co_await inc.accept();
        };
        auto pair = co_await (a.connect(target) && accepting(b));
        co_return ConnectedPair{std::get<0>(pair), std::get<1>(pair)};
    }());
}

// One frame as a peer writes it: type byte, 32-bit big-endian length, body.
inline std::vector<std::uint8_t> frame_bytes(std::uint8_t type, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out(5 + body.size());
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(n >> 24);
    out[2] = static_cast<std::uint8_t>(n >> 16);
    out[3] = static_cast<std::uint8_t>(n >> 8);
    out[4] = static_cast<std::uint8_t>(n);
    if (!body.empty()) std::memcpy(out.data() + 5, body.data(), body.size());
    return out;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The machine's load beside a figure: ratios hold under load, absolute
// times do not.
inline void print_load() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace nimbrel::bench
