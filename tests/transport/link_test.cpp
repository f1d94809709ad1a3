// The connection over a bad or silent link: loss, duplication and reordering
// under the socket, idle and vanished peers, key updates in a long transfer,
// path MTU discovery on loopback, and send buffers of any size.
#include <blake3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <random>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Drops, duplicates and reorders what one endpoint sends.
class BadLink : public LinkShim {
public:
    // The three rates are probabilities from 0 to 1, each compared with a fresh draw from the
    // generator. The seed fixes the sequence of draws, so the same run of calls meets the same
    // fates.
    BadLink(double drop, double dup, double reorder, unsigned seed)
        : drop_(drop), dup_(dup), reorder_(reorder), rng_(seed) {}

    // Returns what goes out in place of `d`: nothing when it is lost or held back, otherwise one
    // to three datagrams. The duplicate is queued before the hold is decided, so a datagram can be
    // sent now and its second copy held for later.
    std::vector<Datagram> on_send(Datagram d) override {
        std::lock_guard lock(m_);
        std::vector<Datagram> out;
        // Returns before any draw, so datagrams swallowed here are not counted in `dropped` and a
        // held one stays held.
        if (blackhole_) return out;
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < drop_) {
            ++dropped;
            return out;
        }
        if (u(rng_) < dup_) {
            ++duplicated;
            out.push_back(d);
        }
        // At most one datagram is held, and while one is, no reorder draw is made. It leaves with
        // the next datagram that survives the drop draw; if none follows, the peer sees it as
        // lost.
        if (held_) {
            // The held datagram goes out after this one.
            out.push_back(std::move(d));
            out.push_back(std::move(*held_));
            // Moving out of an optional leaves it engaged. Without the reset the next call would
            // take this branch again and send a moved-from datagram.
            held_.reset();
            ++reordered;
        } else if (u(rng_) < reorder_) {
            held_ = std::move(d);
        } else {
            out.push_back(std::move(d));
        }
        return out;
    }

    void set_blackhole(bool on) {
        std::lock_guard lock(m_);
        blackhole_ = on;
    }

    // Atomic because the test reads them without taking the lock.
    std::atomic<int> dropped{0}, duplicated{0}, reordered{0};

private:
    // Guards the generator, the held datagram and the blackhole flag, which sends and the test
    // body may touch from different threads.
    std::mutex m_;
    double drop_, dup_, reorder_;
    std::mt19937 rng_;
    std::optional<Datagram> held_;
    bool blackhole_ = false;
};

// The same size and seed give the same bytes on every run, so a receiver's data can be checked
// against a known message.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(TransportLink, LossDuplicationAndReorderingStillDeliverEveryByte) {
    Pool pool;
    // The seeds differ so that the two directions do not lose the same positions. The test keeps
    // its own pointers to the shims because the configs are moved into the endpoints and the
    // counters are read at the end.
    auto shim_a = std::make_shared<BadLink>(0.10, 0.05, 0.05, 1);
    auto shim_b = std::make_shared<BadLink>(0.10, 0.05, 0.05, 2);
    auto ca = loopback_config();
    ca.shim = shim_a;
    auto cb = loopback_config();
    cb.shim = shim_b;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(ca));
    auto b = Endpoint::bind(pool.io.get_executor(), std::move(cb));
    const auto big = pattern(4u << 20, 3);
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        auto sender = [&]() -> asio::awaitable<void> {
            auto s = co_await client.open_bi();
            co_await s.send.write_all(big);
            // Must come before the read below: the receiver answers only after it has read to the
            // end of this direction, so waiting for the answer first would leave both sides stuck.
            co_await s.send.finish();
            // The echo of a small message on the same stream comes back too.
            auto back = co_await s.recv.read_to_end(64);
            EXPECT_EQ(back, bytes_of("done"));
        };
        auto receiver = [&]() -> asio::awaitable<void> {
            auto s = co_await server.accept_bi();
            auto got = co_await s.recv.read_to_end(big.size());
            EXPECT_EQ(got.size(), big.size());
            EXPECT_TRUE(got == big);
            co_await s.send.write_all(bytes_of("done"));
            co_await s.send.finish();
        };
        co_await (sender() && receiver());
    }(), 120s);
    // Without these checks the test would also pass on a clean link. Only a's shim is checked, as
    // a sends the bulk of the data.
    EXPECT_GT(shim_a->dropped.load(), 0);
    EXPECT_GT(shim_a->duplicated.load(), 0);
    EXPECT_GT(shim_a->reordered.load(), 0);
}

// A writer waits for room for a whole chunk of its send buffer and refills
// acknowledged chunks: buffers smaller than a chunk or not a multiple of one,
// and writes of odd sizes, must still carry every byte in order.
TEST(TransportLink, SendBuffersOfAnySizeCarryEveryByteInOrder) {
    struct Case {
        std::size_t send_buffer;
        std::size_t write_size;
    };
    const Case cases[] = {
        {100u << 10, 6u << 20},        // below one chunk
        {(3u << 20) / 2, 6u << 20},    // one and a half chunks
        {8u << 20, 333333},            // the default, odd write sizes
    };
    // Larger than the first two send buffers, so there the writer depends on acknowledgements to
    // go on; the 8 MiB buffer can take the whole message.
    constexpr std::size_t kSize = 6u << 20;
    const auto message = pattern(kSize, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "send buffer " << c.send_buffer << ", writes of "
                                        << c.write_size);
        Pool pool;
        auto ca = loopback_config();
        ca.stream_send_buffer = c.send_buffer;
        auto a = Endpoint::bind(pool.io.get_executor(), std::move(ca));
        auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
        pool.run([&]() -> asio::awaitable<void> {
            auto pair = co_await (a.connect(addr_of(b)) && accept_one(b));
            auto client = std::get<0>(pair);
            auto server = std::get<1>(pair);
            auto sender = [&]() -> asio::awaitable<void> {
                auto s = co_await client.open_uni();
                for (std::size_t off = 0; off < kSize; off += c.write_size) {
                    // The last write is cut to what is left: with 333333-byte writes, 18 full ones
                    // carry 5999994 bytes and the 19th carries 291462.
                    const auto n = std::min(c.write_size, kSize - off);
                    co_await s.write_all(std::span<const std::uint8_t>(message).subspan(off, n));
                }
                co_await s.finish();
            };
            auto receiver = [&]() -> asio::awaitable<void> {
                auto s = co_await server.accept_uni();
                auto got = co_await s.read_to_end(kSize);
                EXPECT_EQ(got.size(), kSize);
                EXPECT_TRUE(got == message);
            };
            co_await (sender() && receiver());
        }(), 120s);
    }
}

TEST(TransportLink, IdleConnectionTimesOutOnBothSides) {
    Pool pool;
    auto cfg = [] {
        auto c = loopback_config();
        c.idle_timeout = 1000ms;
        // Keeps the link quiet after the handshake, so nothing puts the timeout off.
        c.keep_alive = 0ms;
        return c;
    };
    auto a = Endpoint::bind(pool.io.get_executor(), cfg());
    auto b = Endpoint::bind(pool.io.get_executor(), cfg());
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        const auto start = std::chrono::steady_clock::now();
        // An idle timeout in QUIC sends nothing to the peer, so each side has to reach it by its
        // own timer.
        auto [ic, is] = co_await (client.closed() && server.closed());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ic.kind, CloseInfo::Kind::idle_timeout);
        EXPECT_EQ(ic.text, "timed out");
        EXPECT_EQ(is.kind, CloseInfo::Kind::idle_timeout);
        // The idle timer may have started slightly before `start` was taken, so the lower bound
        // lies below the configured 1000 ms.
        EXPECT_GE(took, 800ms);
        EXPECT_LT(took, 5s);
    }());
}

TEST(TransportLink, KeepAliveHoldsAnIdleConnectionAndAVanishedPeerIsNoticed) {
    Pool pool;
    // Draws lie in [0, 1), so with all rates at zero none is below its rate and every datagram
    // passes until the blackhole is switched on.
    auto shim_b = std::make_shared<BadLink>(0, 0, 0, 4);
    auto ca = loopback_config();
    ca.idle_timeout = 1500ms;
    // Five keep-alive intervals fit into one idle timeout, so a single late one does not end the
    // connection.
    ca.keep_alive = 300ms;
    auto cb = loopback_config();
    cb.idle_timeout = 1500ms;
    cb.keep_alive = 300ms;
    cb.shim = shim_b;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(ca));
    auto b = Endpoint::bind(pool.io.get_executor(), std::move(cb));
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        // Twice the idle timeout with no application traffic: still up.
        co_await sleep_for(3000ms);
        EXPECT_FALSE((co_await client.close_info()).has_value());
        // b goes silent without a word.
        shim_b->set_blackhole(true);
        const auto start = std::chrono::steady_clock::now();
        // Only b's sends are swallowed; a's still go out. The timeout therefore shows that a's own
        // keep-alives do not keep a connection alive when nothing comes back.
        auto info = co_await client.closed();
        EXPECT_EQ(info.kind, CloseInfo::Kind::idle_timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // Stream calls on the dead connection fail with the reason.
        std::string err;
        try {
            co_await client.open_uni();
        } catch (const Error& e) {
            err = e.what();
        }
        // `err` stays empty if the call does not throw, so this catches a missing failure as well
        // as a wrong reason.
        EXPECT_EQ(err, "timed out");
    }());
}

TEST(TransportLink, LongTransferWithKeyUpdatesArrivesIntactAndPathMtuGrows) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    // The full 256 MiB runs in the benchmark; under sanitizers a quarter of
    // it keeps the suite quick while crossing several key phases.
    constexpr std::size_t kSize = 64u << 20;
    constexpr std::size_t kChunk = 1u << 20;
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        std::array<std::uint8_t, 32> sent{}, received{};
        int updates = 0;
        auto sender = [&]() -> asio::awaitable<void> {
            auto s = co_await client.open_uni();
            blake3_hasher h;
            blake3_hasher_init(&h);
            for (std::size_t off = 0; off < kSize; off += kChunk) {
                // Seeding with the chunk's index makes the chunks differ, so one lost, repeated or
                // out of place changes the digest, and neither side has to hold the whole 64 MiB.
                auto chunk = pattern(kChunk, static_cast<unsigned>(off / kChunk));
                blake3_hasher_update(&h, chunk.data(), chunk.size());
                co_await s.write_all(chunk);
                // True at 16 MiB and at 40 MiB, both multiples of the chunk size, so the loop hits
                // each exactly once. QUIC allows another key update only after a packet under the
                // current keys is acknowledged, and the 24 MiB between leave room for that.
                if (off == kSize / 4 || off == kSize / 2 + kChunk * 8) {
                    if (co_await client.update_keys()) ++updates;
                }
            }
            co_await s.finish();
            blake3_hasher_finalize(&h, sent.data(), sent.size());
        };
        auto receiver = [&]() -> asio::awaitable<void> {
            auto s = co_await server.accept_uni();
            blake3_hasher h;
            blake3_hasher_init(&h);
            std::vector<std::uint8_t> buf(256 * 1024);
            std::size_t total = 0;
            for (;;) {
                auto n = co_await s.read_some(buf);
                // Zero bytes means the end of the stream.
                if (n == 0) break;
                total += n;
                blake3_hasher_update(&h, buf.data(), n);
            }
            EXPECT_EQ(total, kSize);
            blake3_hasher_finalize(&h, received.data(), received.size());
        };
        // The digests are filled in by the two tasks, so they can be compared only once both have
        // ended.
        co_await (sender() && receiver());
        EXPECT_EQ(sent, received);
        EXPECT_EQ(updates, 2);
        auto stats = co_await client.stats();
        // 1200 bytes is the datagram size every QUIC path must carry, so a larger value means that
        // discovery raised it.
        EXPECT_GT(stats.path_mtu, 1200u);
    }(), 120s);
}

}  // namespace
}  // namespace nimbrel::transport::test
