// A pull inside one process, as the pull benchmarks run it: a serving
// endpoint that answers every request stream with one prepared reply frame,
// and a pulling endpoint that stores the reply in a fresh database per pull.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/asio/detached.hpp>

#include "bench_util.hpp"
#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::bench {

// Answers every request stream with `frame`.
inline boost::asio::awaitable<void> serve_frame(transport::Connection conn, std::shared_ptr<const std::vector<std::uint8_t>> frame) {
    for (;;) {
        auto stream = transport::to_protocol(co_await conn.accept_bi());
        co_await protocol::read_message_type(*stream.recv);
        co_await protocol::read_frame_body(*stream.recv, protocol::kCap64MiB);
        co_await stream.send->write_all(*frame);
        co_await stream.send->finish();
    }
}

// Reads and drops the downstream notices the pulling side sends after storing.
inline boost::asio::awaitable<void> drain_notices(transport::Connection conn) {
    for (;;) {
        auto stream = transport::to_protocol(co_await conn.accept_uni());
        co_await protocol::read_message_type(*stream);
        co_await protocol::read_frame_body(*stream, 4096);
    }
}

// Two endpoints on 127.0.0.1, the second serving `frame` to the first.
class PullBench {
public:
    PullBench(RunPool& pool, std::vector<std::uint8_t> frame)
        : pool_(pool),
          frame_(std::make_shared<const std::vector<std::uint8_t>>(std::move(frame))),
          a_(transport::Endpoint::bind(pool.io.get_executor(), loopback_endpoint())),
          b_(transport::Endpoint::bind(pool.io.get_executor(), loopback_endpoint())),
          peers_(connect_pair(pool, a_, b_)) {
        boost::asio::co_spawn(pool.io, serve_frame(peers_.server, frame_), boost::asio::detached);
        boost::asio::co_spawn(pool.io, drain_notices(peers_.server), boost::asio::detached);
    }
    ~PullBench() { peers_.client.close(0, "done"); }

    // One pull into a fresh database: its seconds and the posts it stored.
    std::pair<double, std::uint64_t> pull_once() {
        ScratchDir dir;
        auto db = storage::StoragePool::open(dir.path() / "nimbrel.db",
                                             {crypto::DataProtection::in_folder(dir.path() / "config"),
                                              storage::clock_fn(clock_)});
        const auto start = std::chrono::steady_clock::now();
        auto stats = pool_.run(connection::pull_from_peer_unlocked(peers_.client, db, b_.node_id(), clock_, a_.node_id()));
        const auto end = std::chrono::steady_clock::now();
        return {std::chrono::duration<double>(end - start).count(), stats.new_posts};
    }

    const std::vector<std::uint8_t>& frame() const { return *frame_; }
    transport::Connection& client() { return peers_.client; }

private:
    RunPool& pool_;
    std::shared_ptr<const std::vector<std::uint8_t>> frame_;
    transport::Endpoint a_, b_;
    ConnectedPair peers_;
    std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
};

}  // namespace nimbrel::bench
