// Reads and writes on the application's halves of a stream. Writes copy into
// the stream's send buffer (the library keeps pointing into it until the peer
// acknowledges); reads copy out of the receive buffer, or lend their buffer
// while they wait, and return the window.
#include "nimbrel/transport/stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <exception>
#include <utility>

#include "nimbrel/transport/handles.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using detail::ConnState;
using detail::StreamState;

namespace {

constexpr std::size_t kMaxChunk = 1024 * 1024;
constexpr std::size_t kCoalesce = 64 * 1024;


[[noreturn]] void throw_closed(const ConnState& c) {
    const auto& info = c.close_info();
    throw StreamFailed(info ? info->text : "connection closed",
                       {StreamError::Kind::closed, info ? info->code : 0, info && info->by_peer});
}

void check_writable(const ConnState& c, const StreamState& s) {
    if (s.stop_code) {
        throw StreamFailed("stream stopped by peer: code " + std::to_string(*s.stop_code),
                           {StreamError::Kind::stopped, *s.stop_code, true});
    }
    if (s.reset_sent) {
        throw StreamFailed("stream was reset", {StreamError::Kind::reset, s.reset_sent_code, false});
    }
    if (c.finished()) throw_closed(c);
    if (s.closed) throw StreamFailed("stream closed", {StreamError::Kind::closed, 0, false});
}

asio::awaitable<void> write_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                               std::span<const std::uint8_t> data) {
    // The end of the stream or connection says more than the caller's slip.
    check_writable(*c, *s);
    if (s->fin_requested) throw Error("stream already finished");
    const std::size_t limit = c->ep.config.stream_send_buffer;
    std::size_t done = 0;
    while (done < data.size()) {
        check_writable(*c, *s);
        const std::uint64_t queued = s->tx_written - s->tx_acked;
        const std::size_t want = std::min(data.size() - done, kMaxChunk);
        // Waits for room for a whole chunk, so that chunks keep one size and
        // the acknowledged ones can be refilled.
        if (queued >= limit || (queued > 0 && limit - queued < want)) {
            co_await s->tx_signal.wait();
            continue;
        }
        const std::size_t n = std::min<std::size_t>(limit - queued, want);
        auto src = data.subspan(done, n);
        // Small writes join the last chunk while none of it went to the library.
        if (!s->tx.empty() && n < kCoalesce && s->tx_sent <= s->tx_written - s->tx.back().size() &&
            s->tx.back().size() + n <= kCoalesce) {
            s->tx.back().insert(s->tx.back().end(), src.begin(), src.end());
        } else if (!s->tx_spare.empty() && n >= kCoalesce && s->tx_spare.back().capacity() >= n) {
            s->tx.push_back(std::move(s->tx_spare.back()));
            s->tx_spare.pop_back();
            s->tx.back().assign(src.begin(), src.end());
        } else {
            s->tx.emplace_back(src.begin(), src.end());
        }
        s->tx_written += n;
        done += n;
        c->stream_queue_send(*s);
    }
}

void queue_fin(ConnState& c, StreamState& s) {
    if (s.fin_requested) return;
    check_writable(c, s);
    s.fin_requested = true;
    c.stream_queue_send(s);
}

asio::awaitable<void> queue_finish_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) {
    queue_fin(*c, *s);
    co_return;
}

asio::awaitable<void> finish_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) {
    queue_fin(*c, *s);
    for (;;) {
        if (s->fin_sent && s->tx_acked >= s->tx_written) co_return;
        check_writable(*c, *s);
        co_await s->tx_signal.wait();
    }
}

asio::awaitable<std::size_t> read_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                                     std::span<std::uint8_t> out) {
    if (out.empty()) co_return 0;
    for (;;) {
        if (s->reset_code) {
            throw StreamFailed("stream reset by peer: code " + std::to_string(*s->reset_code),
                               {StreamError::Kind::reset, *s->reset_code, true});
        }
        if (s->read_stopped) {
            throw StreamFailed("stream was stopped", {StreamError::Kind::stopped, s->stop_sent_code, false});
        }
        if (s->rx_buffered > 0) {
            std::size_t n = 0;
            while (n < out.size() && !s->rx.empty()) {
                auto& front = s->rx.front();
                const std::size_t take = std::min(out.size() - n, front.size() - s->rx_front_offset);
                std::memcpy(out.data() + n, front.data() + s->rx_front_offset, take);
                n += take;
                s->rx_front_offset += take;
                if (s->rx_front_offset == front.size()) {
                    s->rx.pop_front();
                    s->rx_front_offset = 0;
                }
            }
            s->rx_buffered -= n;
            c->stream_consumed(*s, n);
            co_return n;
        }
        if (s->fin_received) {
            c->stream_read_done(*s);
            co_return 0;
        }
        if (c->finished()) throw_closed(*c);
        // Lends the buffer while waiting, so that the data lands in it
        // directly (one reader at a time).
        const bool lending = s->rx_target.empty();
        if (lending) {
            s->rx_target = out;
            s->rx_target_filled = 0;
        }
        std::exception_ptr failure;
        try {
            co_await s->rx_signal.wait();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!lending) {
            if (failure) std::rethrow_exception(failure);
            continue;
        }
        const std::size_t lent = s->rx_target_filled;
        s->rx_target = {};
        s->rx_target_filled = 0;
        if (failure) {
            // A cancelled read returns nothing: what it was lent goes back in
            // front of what arrived after it.
            if (lent) {
                if (!s->rx.empty() && s->rx_front_offset) {
                    auto& front = s->rx.front();
                    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(s->rx_front_offset));
                    s->rx_front_offset = 0;
                }
                s->rx.emplace_front(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lent));
                s->rx_buffered += lent;
            }
            std::rethrow_exception(failure);
        }
        if (lent) {
            c->stream_consumed(*s, lent);
            co_return lent;
        }
    }
}

// `done` counts the bytes placed in out so far, also when the read fails.
asio::awaitable<void> read_exact_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                                    std::span<std::uint8_t> out, std::size_t* done) {
    while (*done < out.size()) {
        auto n = co_await read_on(c, s, out.subspan(*done));
        if (n == 0) throw Error("stream finished early");
        *done += n;
    }
}

// Appends to *out, which holds what was taken so far also when the read fails.
asio::awaitable<void> read_to_end_on(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                                     std::size_t max_bytes, std::vector<std::uint8_t>* out) {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
        auto n = co_await read_on(c, s, buf);
        if (n == 0) co_return;
        // Kept before the limit is checked, so that a cancellation at that
        // moment hands every byte taken back.
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (out->size() > max_bytes) throw Error("stream data exceeds limit");
    }
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

// ---- SendStream -------------------------------------------------------------

SendStream::SendStream(Connection conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        state_ = std::move(other.state_);
    }
    return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
    if (!state_) return;
    auto c = conn_.handle_->state;
    asio::post(c->ep.strand, [c, s = state_, keep = conn_] { c->release_send(*s); });
    state_.reset();
    conn_ = Connection();
}

std::int64_t SendStream::id() const { return state_->id; }

asio::awaitable<void> SendStream::write_all(std::span<const std::uint8_t> data) {
    auto c = conn_.handle_->state;
    co_await detail::on_strand(c->ep.strand, write_on(c, state_, data));
}

asio::awaitable<void> SendStream::finish() {
    auto c = conn_.handle_->state;
    co_await detail::on_strand(c->ep.strand, finish_on(c, state_));
}

asio::awaitable<void> SendStream::queue_finish() {
    auto c = conn_.handle_->state;
    co_await detail::on_strand(c->ep.strand, queue_finish_on(c, state_));
}

void SendStream::reset(std::uint64_t code) {
    auto c = conn_.handle_->state;
    asio::post(c->ep.strand, [c, s = state_, code] { c->stream_reset(*s, code); });
}

// ---- RecvStream -------------------------------------------------------------

RecvStream::RecvStream(Connection conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

RecvStream::RecvStream(RecvStream&& other) noexcept
    : conn_(std::move(other.conn_)),
      state_(std::move(other.state_)),
      returned_(std::move(other.returned_)),
      returned_at_(std::exchange(other.returned_at_, 0)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        state_ = std::move(other.state_);
        returned_ = std::move(other.returned_);
        returned_at_ = std::exchange(other.returned_at_, 0);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
    if (!state_) return;
    auto c = conn_.handle_->state;
    asio::post(c->ep.strand, [c, s = state_, keep = conn_] { c->release_recv(*s); });
    state_.reset();
    conn_ = Connection();
}

std::int64_t RecvStream::id() const { return state_->id; }

std::size_t RecvStream::take_returned(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), returned_.size() - returned_at_);
    if (n == 0) return 0;
    std::memcpy(out.data(), returned_.data() + returned_at_, n);
    returned_at_ += n;
    if (returned_at_ == returned_.size()) {
        returned_.clear();
        returned_at_ = 0;
    }
    return n;
}

// What a cancelled read took goes in front of whatever was handed back before
// and it has not reached (a read takes those bytes first).
void RecvStream::hand_back(std::span<const std::uint8_t> taken) {
    if (taken.empty()) return;
    std::vector<std::uint8_t> bytes(taken.begin(), taken.end());
    bytes.insert(bytes.end(), returned_.begin() + static_cast<std::ptrdiff_t>(returned_at_), returned_.end());
    returned_ = std::move(bytes);
    returned_at_ = 0;
}

asio::awaitable<std::size_t> RecvStream::read_some(std::span<std::uint8_t> out) {
    if (const std::size_t n = take_returned(out); n > 0) co_return n;
    auto c = conn_.handle_->state;
    const std::size_t n = co_await detail::on_strand(c->ep.strand, read_on(c, state_, out));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (n > 0 && cancelled(cs)) {
        hand_back(out.first(n));
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return n;
}

asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> out) {
    const std::size_t first = take_returned(out);
    if (first == out.size()) co_return;
    auto c = conn_.handle_->state;
    std::size_t done = 0;
    std::exception_ptr failure;
    try {
        co_await detail::on_strand(c->ep.strand, read_exact_on(c, state_, out.subspan(first), &done));
    } catch (...) {
        failure = std::current_exception();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) {
        hand_back(out.first(first + done));
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::vector<std::uint8_t>> RecvStream::read_to_end(std::size_t max_bytes) {
    std::vector<std::uint8_t> out(returned_.begin() + static_cast<std::ptrdiff_t>(returned_at_), returned_.end());
    returned_.clear();
    returned_at_ = 0;
    if (out.size() > max_bytes) {
        hand_back(out);
        throw Error("stream data exceeds limit");
    }
    auto c = conn_.handle_->state;
    std::exception_ptr failure;
    try {
        co_await detail::on_strand(c->ep.strand, read_to_end_on(c, state_, max_bytes, &out));
    } catch (...) {
        failure = std::current_exception();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) {
        hand_back(out);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

std::shared_ptr<runtime::ByteBudget> RecvStream::frame_budget() const {
    return state_ ? conn_.handle_->state->frame_budget : nullptr;
}

void RecvStream::stop(std::uint64_t code) {
    auto c = conn_.handle_->state;
    asio::post(c->ep.strand, [c, s = state_, code] { c->stream_stop(*s, code); });
}

}  // namespace nimbrel::transport
