// In-memory stream pair. One mutex guards the buffered bytes and the end
// state; each side waits on a one-slot signal channel, so a wake-up sent
// between a check and the wait is never lost and cancellation (time limits
// around a read) works as with any asio operation.
#include "nimbrel/protocol/memory_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* kHalfClosed = "stream half already closed";

struct PipeState {
    PipeState(const asio::any_io_executor& ex, PipeOptions opts)
        : options(opts), readable(ex, 1), writable(ex, 1) {}

    PipeOptions options;
    std::mutex mutex;
    std::vector<std::uint8_t> buffer;  // unread bytes are buffer[head..]
    std::size_t head = 0;
    bool finished = false;
    bool send_closed = false;  // finished or reset by the writer
    bool end_read = false;     // the reader has seen the clean end
    std::optional<std::uint64_t> reset_code;
    std::optional<std::uint64_t> stop_code;

    Signal readable;
    Signal writable;

    std::size_t buffered() const { return buffer.size() - head; }

    static void notify(Signal& s) { s.try_send(boost::system::error_code{}); }
};

class PipeSend final : public SendStream {
public:
    explicit PipeSend(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
    // A finished half that goes away leaves its bytes to the reader.
    ~PipeSend() override {
        bool finished = false;
        {
            std::lock_guard lock(state_->mutex);
            finished = state_->finished;
        }
        if (!finished) reset(0);
    }

    asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) override {
        auto& s = *state_;
        while (true) {
            {
                std::lock_guard lock(s.mutex);
                if (s.send_closed) throw Error(kHalfClosed);
                if (s.stop_code) throw Error(fmt::format("stream stopped by peer: error code {}", *s.stop_code));
                const std::size_t room = s.options.capacity - std::min(s.options.capacity, s.buffered());
                const std::size_t n = std::min(room, bytes.size());
                if (n > 0) {
                    if (s.head > 0 && s.head >= s.buffer.size() / 2) {
                        s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.head));
                        s.head = 0;
                    }
                    s.buffer.insert(s.buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    bytes = bytes.subspan(n);
                    PipeState::notify(s.readable);
                }
                if (bytes.empty()) co_return;
            }
            co_await s.writable.async_receive(asio::use_awaitable);
        }
    }

    asio::awaitable<void> finish() override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.send_closed) throw Error(kHalfClosed);
        s.send_closed = true;
        s.finished = true;
        PipeState::notify(s.readable);
        co_return;
    }

    // As on a QUIC stream, a reset after finish still abandons what the
    // reader has not taken: its later reads fail instead of seeing the end.
    // Only once the reader has seen the end is there nothing left to reset.
    void reset(std::uint64_t error_code) noexcept override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.reset_code || s.end_read) return;
        s.send_closed = true;
        s.reset_code = error_code;
        s.buffer.clear();
        s.buffer.shrink_to_fit();
        s.head = 0;
        PipeState::notify(s.readable);
    }

private:
    std::shared_ptr<PipeState> state_;
};

class PipeRecv final : public RecvStream {
public:
    explicit PipeRecv(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
    ~PipeRecv() override { stop(0); }

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
        auto& s = *state_;
        while (true) {
            {
                std::lock_guard lock(s.mutex);
                if (s.stop_code) throw Error(kHalfClosed);
                if (s.reset_code) throw Error(fmt::format("stream reset by peer: error code {}", *s.reset_code));
                if (out.empty()) co_return 0;
                const std::size_t n = std::min({out.size(), s.buffered(), s.options.max_read_chunk});
                if (n > 0) {
                    std::memcpy(out.data(), s.buffer.data() + s.head, n);
                    s.head += n;
                    if (s.head == s.buffer.size()) {
                        s.buffer.clear();
                        s.head = 0;
                    }
                    PipeState::notify(s.writable);
                    co_return n;
                }
                if (s.finished) {
                    s.end_read = true;
                    co_return 0;
                }
            }
            co_await s.readable.async_receive(asio::use_awaitable);
        }
    }

    std::shared_ptr<runtime::ByteBudget> frame_budget() const override { return state_->options.frame_budget; }

    void stop(std::uint64_t error_code) noexcept override {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.stop_code) return;
        s.stop_code = error_code;
        s.buffer.clear();
        s.buffer.shrink_to_fit();
        s.head = 0;
        PipeState::notify(s.writable);
    }

private:
    std::shared_ptr<PipeState> state_;
};

}  // namespace

PipeHalves make_pipe(const boost::asio::any_io_executor& executor, PipeOptions options) {
    if (options.capacity == 0) options.capacity = 1;
    if (options.max_read_chunk == 0) options.max_read_chunk = 1;
    auto state = std::make_shared<PipeState>(executor, options);
    return PipeHalves{std::make_unique<PipeSend>(state), std::make_unique<PipeRecv>(state)};
}

std::pair<BiStream, BiStream> make_duplex_pipe(const boost::asio::any_io_executor& executor,
                                               PipeOptions options) {
    auto ab = make_pipe(executor, options);
    auto ba = make_pipe(executor, options);
    return {BiStream{std::move(ab.send), std::move(ba.recv)},
            BiStream{std::move(ba.send), std::move(ab.recv)}};
}

}  // namespace nimbrel::protocol
