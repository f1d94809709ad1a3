// Memory a hostile peer can pin with streams: every stream it opens, every
// byte it sends and every frame it announces must cost the node memory in
// proportion to what arrived, within the stream limits and the frame budgets.
#include <malloc.h>

#include <atomic>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count: freed memory it keeps in quarantine is not in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

// Live heap bytes of the whole process (both ends of the connection).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

template <typename Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

struct Counters {
    std::atomic<int> opened{0};   // streams the attacker got to open
    std::atomic<int> accepted{0};
    std::atomic<int> readers{0};  // reading tasks still running
};

// Tiny streams the application does not take: the peer can open only as many
// as the limit allows, and each costs about what it carried.
TEST(TransportMemory, StreamsNobodyTakesStayWithinTheLimitAndCostTheirBytes) {
    Pool pool;
    auto server_config = loopback_config();
    server_config.max_concurrent_uni_streams = 64;
    Endpoint a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    Endpoint b = Endpoint::bind(pool.io.get_executor(), std::move(server_config));
    Connection client, server;
    pool.run([&]() -> asio::awaitable<void> {
        auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
        client = c;
        server = s;
    }());
    constexpr int kStreams = 200;
    Counters n;
    auto open_one = [&]() -> asio::awaitable<void> {
        auto s = co_await client.open_uni();
        ++n.opened;
        co_await s.write_all(bytes_of("x"));
        co_await s.queue_finish();
    };
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(pool.io, open_one(), asio::detached);
    pool.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await eventually([&] { return n.opened.load() >= 64; }));
        // Every opened stream ended at once; their credit still waits for
        // the application to take them.
        co_await sleep_for(300ms);
        EXPECT_EQ(n.opened.load(), 64);
        const auto stats = co_await server.stats();
        EXPECT_LE(stats.receive_held, 64u * 64);
        // Taking them lets the rest in, in order, each with its byte.
        for (int i = 0; i < kStreams; ++i) {
            auto s = co_await server.accept_uni();
            auto data = co_await s.read_to_end(16);
            EXPECT_EQ(data, bytes_of("x"));
        }
        EXPECT_EQ(n.opened.load(), kStreams);
    }());
}

// A peer opens 1,000 one-byte streams and 1,000 streams each announcing a
// 64 MiB frame and sending 32 KiB of it, all left open. The node reads every
// stream with the frame reader, as its serving loops do. What the node holds
// stays within the connection's frame budget plus what the windows allow.
TEST(TransportMemory, ThousandsOfTinyAndAnnouncedLargeFramesStayBounded) {
    Pool pool;
    constexpr std::size_t kFrameBudget = 8u << 20;
    auto server_config = loopback_config();
    server_config.frame_budget_per_connection = kFrameBudget;
    Endpoint a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    Endpoint b = Endpoint::bind(pool.io.get_executor(), std::move(server_config));
    Connection client, server;
    pool.run([&]() -> asio::awaitable<void> {
        auto [c, s] = co_await (a.connect(addr_of(b)) && accept_one(b));
        client = c;
        server = s;
    }());
    const std::size_t heap_before = heap_in_use();
    const std::size_t rss_before = rss_bytes();

    constexpr int kStreams = 1000;
    constexpr std::size_t kSent = 32 * 1024;
    Counters tiny, large;
    std::atomic<bool> stop{false};
    const auto body = random_bytes(kSent, 3);
    // The attacker's streams stay open until the end of the test.
    std::mutex kept_mutex;
    std::vector<SendStream> kept;
    auto keep = [&](SendStream s) {
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::move(s));
    };
    auto open_tiny = [&]() -> asio::awaitable<void> {
        auto s = co_await client.open_bi();
        ++tiny.opened;
        co_await s.send.write_all(bytes_of("\x01"));
        keep(std::move(s.send));
    };
    auto open_large = [&]() -> asio::awaitable<void> {
        auto s = co_await client.open_uni();
        ++large.opened;
        const std::array<std::uint8_t, 5> header{0x01, 0x04, 0x00, 0x00, 0x00};  // 64 MiB
        co_await s.write_all(header);
        co_await s.write_all(body);
        keep(std::move(s));
    };
    for (int i = 0; i < kStreams; ++i) {
        asio::co_spawn(pool.io, open_tiny(), asio::detached);
        asio::co_spawn(pool.io, open_large(), asio::detached);
    }
    auto read_frame = [](protocol::BiStream s, Counters& n) -> asio::awaitable<void> {
        try {
            co_await protocol::read_message_type(*s.recv);
            co_await protocol::read_frame_body(*s.recv, 64u << 20);
        } catch (const std::exception&) {
        }
        --n.readers;
    };
    auto serve = [&](bool bidi) -> asio::awaitable<void> {
        auto& n = bidi ? tiny : large;
        auto ex = co_await asio::this_coro::executor;
        try {
            for (;;) {
                protocol::BiStream s;
                if (bidi) {
                    s = to_protocol(co_await server.accept_bi());
                } else {
                    s.recv = to_protocol(co_await server.accept_uni());
                }
                ++n.accepted;
                ++n.readers;
                asio::co_spawn(ex, read_frame(std::move(s), n), asio::detached);
            }
        } catch (const std::exception&) {
        }
    };
    asio::co_spawn(pool.io, serve(true), asio::detached);
    asio::co_spawn(pool.io, serve(false), asio::detached);

    const auto limit = static_cast<int>(loopback_config().max_concurrent_uni_streams);
    std::size_t heap_peak = 0;
    pool.run([&]() -> asio::awaitable<void> {
        // The peer opens what the limits allow and everything it wrote arrives.
        EXPECT_TRUE(co_await eventually([&] { return tiny.opened.load() == limit && large.opened.load() >= limit; }));
        bool delivered = false;
        for (int i = 0; i < 6000 && !delivered; ++i) {
            delivered = (co_await client.stats()).send_unacked == 0;
            if (!delivered) co_await sleep_for(5ms);
        }
        EXPECT_TRUE(delivered);
        // The readers have grown their buffers until the budget stopped them.
        auto budget = server.frame_budget();
        EXPECT_TRUE(co_await eventually([&] { return budget->waiting() > 0; }));
        co_await sleep_for(100ms);
        // A reader refused by its budget frees its stream for another one;
        // never are more open than the limit.
        EXPECT_EQ(tiny.opened.load(), limit);
        EXPECT_LE(large.readers.load(), limit);
        EXPECT_LE(budget->held(), kFrameBudget);
        const auto stats = co_await server.stats();
        // Unread bytes of the waiting readers and the tiny streams' bytes.
        EXPECT_LE(stats.receive_held, 2 * kSent * static_cast<std::size_t>(limit));
        heap_peak = heap_in_use();
    }());
    const std::size_t heap_growth = heap_peak > heap_before ? heap_peak - heap_before : 0;
    const std::size_t rss_after = rss_bytes();
    RecordProperty("heap_growth_bytes", std::to_string(heap_growth));
    RecordProperty("rss_growth_bytes", std::to_string(rss_after > rss_before ? rss_after - rss_before : 0));
    EXPECT_LT(heap_growth, 50u << 20);

    // Closing ends every reader, also those waiting for budget.
    server.close(0, "");
    pool.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await eventually([&] { return tiny.readers.load() == 0 && large.readers.load() == 0; }));
        EXPECT_EQ(server.frame_budget()->held(), 0u);
    }());
    std::lock_guard lock(kept_mutex);
    kept.clear();
}

}  // namespace
}  // namespace nimbrel::transport::test
