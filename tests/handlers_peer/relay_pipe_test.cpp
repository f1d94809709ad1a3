// The pipe loop on in-memory streams and the virtual clock: the byte limit
// to the byte, the idle limit, and the first end of stream ending the pipe.
#include "nimbrel/handlers/relay_pipe.hpp"
#include "peer_fixture.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

// Two duplex pipes laid end to end: what requester_end sends comes out at relay_requester, and
// what relay_target sends comes out at target_end. Tests act on the outer ends; the loop works on
// the inner two.
struct Pipe {
    protocol::BiStream requester_end, relay_requester, relay_target, target_end;
};

class PipeLoopTest : public connection::test::ConnectionTest {
public:
    Pipe pipe;
    std::uint64_t total = 0;
    // The spawned loop's outcome: `done` once it has ended, with an empty message after a clean
    // end and the error's text otherwise.
    std::shared_ptr<connection::test::Outcome> running;

    // Lays fresh pipes, spawns the loop on them and settles, so that it is already waiting when a
    // test acts. `target_side` shapes only the pipe between relay and target.
    void start(PipeLimits limits = {}, protocol::PipeOptions target_side = {}) {
        auto [a, b] = protocol::make_duplex_pipe(io.get_executor());
        auto [c, d] = protocol::make_duplex_pipe(io.get_executor(), target_side);
        pipe = Pipe{std::move(a), std::move(b), std::move(c), std::move(d)};
        // The lambda captures nothing and takes its state as parameters: the closure is gone after
        // this statement, while parameters live on in the coroutine's frame.
        running = spawn([](PipeLoopTest* t, PipeLimits l) -> asio::awaitable<void> {
            // `total` is assigned only when the loop returns; after an error it keeps its earlier
            // value.
            t->total = co_await run_relay_pipe(*t->clock, t->pipe.relay_requester, t->pipe.relay_target, l);
        }(this, limits));
        settle();
    }
    void send(protocol::SendStream& to, std::size_t n) {
        run([&]() -> asio::awaitable<void> {
            // One buffer of at most 1 MiB serves every write: 52,428,800 bytes go out as 50 writes
            // of 1,048,576.
            std::vector<std::uint8_t> bytes(std::min<std::size_t>(n, 1 << 20), 0x5a);
            for (std::size_t left = n; left > 0;) {
                const std::size_t k = std::min(left, bytes.size());
                co_await to.write_all({bytes.data(), k});
                left -= k;
            }
        }());
    }
    // Reads exactly `n` bytes from `from`; with `then_end`, the end of the
    // stream must follow them.
    void expect_bytes(protocol::RecvStream& from, std::size_t n, bool then_end = false) {
        run([&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(n);
            co_await from.read_exact(buf);
            if (then_end) {
                std::uint8_t more = 0;
                // A read of 0 bytes is the end of the stream; a stray extra byte would give 1.
                EXPECT_EQ(co_await from.read_some({&more, 1}), 0u);
            }
        }());
    }
    std::size_t received = 0;
};

TEST_F(PipeLoopTest, CarriesExactlyTheByteLimitAndStopsAtTheChunkPastIt) {
    start();
    // Drains the target end while the send below runs, so the pipes need not hold the whole
    // payload at once.
    auto reader = spawn([](PipeLoopTest* t) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            auto n = co_await t->pipe.target_end.recv->read_some(buf);
            if (n == 0) co_return;
            t->received += n;
        }
    }(this));
    // Exactly 50 MiB, the default limit, since start() was given none. Reaching the limit is still
    // allowed.
    send(*pipe.requester_end.send, 52'428'800);
    settle();
    EXPECT_FALSE(running->done) << running->message();
    EXPECT_EQ(received, 52'428'800u);
    send(*pipe.requester_end.send, 1);
    settle();
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->message(), "relay byte limit exceeded");
    EXPECT_EQ(received, 52'428'800u) << "the chunk past the limit is not written";
}

TEST_F(PipeLoopTest, BothDirectionsCountTowardsTheLimit) {
    // 600 bytes up and 400 down make exactly 1000. One more from the target makes 1001 and ends
    // the pipe, though that direction alone has carried only 401.
    start(PipeLimits{1000, std::chrono::milliseconds(120'000), 16'384});
    send(*pipe.requester_end.send, 600);
    expect_bytes(*pipe.target_end.recv, 600);
    send(*pipe.target_end.send, 400);
    expect_bytes(*pipe.requester_end.recv, 400);
    EXPECT_FALSE(running->done);
    send(*pipe.target_end.send, 1);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->message(), "relay byte limit exceeded");
}

TEST_F(PipeLoopTest, IdlesOutAfter120sWithoutAChunkAndTrafficEitherWayKeepsItAlive) {
    start();
    clock->advance(100s);
    send(*pipe.target_end.send, 10);  // one direction only
    expect_bytes(*pipe.requester_end.recv, 10);
    // The chunk at 100 s restarted the idle time, so the pipe is still alive 219,999 ms after its
    // start. The next millisecond completes 120,000 without a chunk, and that already counts as
    // idle.
    clock->advance(119'999ms);
    EXPECT_FALSE(running->done);
    clock->advance(1ms);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->message(), "relay pipe idle timeout");
}

TEST_F(PipeLoopTest, TheFirstEndOfStreamFinishesTheOtherSideAndEndsThePipe) {
    start();
    send(*pipe.requester_end.send, 100);
    // Only the requester finishes; the target's sending half stays open, and the pipe must end all
    // the same.
    run([&]() -> asio::awaitable<void> { co_await pipe.requester_end.send->finish(); }());
    settle();
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->message(), "");
    EXPECT_EQ(total, 100u);
    expect_bytes(*pipe.target_end.recv, 100, true);  // the target's half was finished
}

TEST_F(PipeLoopTest, AResetOnEitherSideIsNamedByItsSide) {
    for (bool requester_side : {true, false}) {
        start();
        (requester_side ? pipe.requester_end : pipe.target_end).send->reset(9);
        settle();
        ASSERT_TRUE(running->done);
        const std::string prefix = requester_side ? "requester recv error: " : "target recv error: ";
        // rfind from position 0 can match only at the start, so this checks the prefix and leaves
        // the rest of the text open.
        EXPECT_EQ(running->message().rfind(prefix, 0), 0u) << running->message();
    }
}

// The multiplier alone repeats every 256 bytes; i / 4099 shifts the sequence as it goes on, so a
// lost, repeated or swapped chunk shows up in the comparison. The salt keeps the two directions
// apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 167 + i / 4099 + salt);
    return b;
}

TEST_F(PipeLoopTest, OddSizedPayloadsCrossByteForByteBothWaysAndTheEndFollowsThem) {
    // Sizes off every buffer boundary, the target's side with a small window
    // and small reads so that writes wait and reads come back short.
    const std::size_t buffer = PipeLimits{}.buffer;
    for (const std::size_t size : {std::size_t{1}, buffer - 1, buffer + 1, 3 * buffer + 12'345}) {
        start({}, {.capacity = 40'000, .max_read_chunk = 9'973, .frame_budget = {}});
        const auto up = pattern(size, 1);
        const auto down = pattern(size / 2 + 1, 2);
        std::vector<std::uint8_t> got_up, got_down;
        auto read_all = [](protocol::RecvStream& from, std::vector<std::uint8_t>& into) -> asio::awaitable<void> {
            std::uint8_t chunk[7'001];
            while (std::size_t n = co_await from.read_some(chunk)) into.insert(into.end(), chunk, chunk + n);
        };
        // Reading starts before the writes, because a payload longer than the 40,000 byte window
        // would otherwise wait for room.
        auto at_target = spawn(read_all(*pipe.target_end.recv, got_up));
        run([&]() -> asio::awaitable<void> { co_await pipe.target_end.send->write_all(down); }());
        run([&]() -> asio::awaitable<void> { co_await pipe.requester_end.send->write_all(up); }());
        settle();
        EXPECT_FALSE(running->done) << size;
        std::vector<std::uint8_t> some(down.size());
        // The downward bytes are collected before the requester finishes, since that finish ends
        // both directions. An exact read is needed here: no end of stream has been sent yet.
        run([&]() -> asio::awaitable<void> { co_await pipe.requester_end.recv->read_exact(some); }());
        EXPECT_TRUE(some == down) << size;
        run([&]() -> asio::awaitable<void> { co_await pipe.requester_end.send->finish(); }());
        settle();
        ASSERT_TRUE(running->done) << size;
        EXPECT_EQ(running->message(), "") << size;
        ASSERT_TRUE(at_target->done) << size << " the target's half was finished after the bytes";
        EXPECT_EQ(got_up.size(), up.size());
        EXPECT_TRUE(got_up == up) << size;
        EXPECT_EQ(total, up.size() + down.size());
    }
}

TEST_F(PipeLoopTest, TheTargetStoppingMidTransferEndsThePipeWhileAWriteWaits) {
    // The target reads nothing, so the relay's write of a full buffer waits
    // on the window; the target's stop must still end the pipe.
    start({}, {.capacity = 10'000, .max_read_chunk = std::numeric_limits<std::size_t>::max(), .frame_budget = {}});
    // The requester's side takes all five buffers although the relay is stuck on its first writes,
    // so this send returns.
    send(*pipe.requester_end.send, 5 * PipeLimits{}.buffer);
    settle();
    EXPECT_FALSE(running->done);
    pipe.target_end.recv->stop(3);
    settle();
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->message(), "stream stopped by peer: error code 3");
}

TEST(PipeSlotsTest, ACountIsTakenOnlyBelowItsLimitAndGivenBackWhenDropped) {
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
        auto a = PipeCount::try_take(count, 2);
        auto b = PipeCount::try_take(count, 2);
        EXPECT_TRUE(a && b);
        // A refused attempt must leave the count as it was: it still reads 2 below.
        EXPECT_FALSE(PipeCount::try_take(count, 2));
        EXPECT_EQ(count->load(), 2u);
    }
    EXPECT_EQ(count->load(), 0u);
    auto slots = std::make_shared<PipeSlots>(2);
    auto s1 = PipeSlots::try_take(slots, id_of(1));
    auto s2 = PipeSlots::try_take(slots, id_of(1));
    EXPECT_FALSE(PipeSlots::try_take(slots, id_of(1)));
    // The limit of two holds for each id by itself, so id 2 gets a place while id 1 is full. The
    // unnamed result gives it back at once.
    EXPECT_TRUE(PipeSlots::try_take(slots, id_of(2)));
    s1.reset();
    EXPECT_EQ(slots->held(id_of(1)), 1u);
    EXPECT_TRUE(PipeSlots::try_take(slots, id_of(1)));
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
