// The two halves of a QUIC stream as the application holds them. A send half
// dropped unfinished ends the stream normally (FIN); a receive half dropped
// before the end asks the peer to stop sending. Both keep their connection open.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nimbrel/runtime/byte_budget.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport {

// Why a stream can no longer be read or written.
struct StreamError {
    enum class Kind {
        reset,    // its sending side was abandoned (RESET_STREAM)
        stopped,  // its receiving side asked for no more data (STOP_SENDING)
        closed,   // the connection ended
    };
    Kind kind = Kind::closed;
    // reset, stopped: the application error code; closed: the connection's close code.
    std::uint64_t code = 0;
    // The peer did it (for closed: the peer closed the connection); false
    // when this side reset or stopped the stream itself, or closed or lost
    // the connection.
    bool by_peer = false;

    bool operator==(const StreamError&) const = default;
};

// What reads, writes and finish() throw when the stream or its connection
// ended under them; the text is the one the transport reports
// ("stream reset by peer: code 42", the connection's close text, ...).
class StreamFailed : public Error {
public:
    StreamFailed(const std::string& text, StreamError error) : Error(text), error_(error) {}
    const StreamError& error() const noexcept { return error_; }

private:
    StreamError error_;
};

namespace detail {
struct StreamState;
}

class SendStream {
public:
    SendStream() = default;
    SendStream(Connection conn, std::shared_ptr<detail::StreamState> state);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    explicit operator bool() const { return state_ != nullptr; }
    std::int64_t id() const;

    // Returns once every byte is queued (the buffer may be reused at once);
    // fails with StreamFailed when the peer stopped the stream, it was
    // reset, or the connection ended.
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
    // Sends the end of the stream and waits until the peer has acknowledged
    // everything; a stop by the peer ends the wait as soon as it arrives.
    boost::asio::awaitable<void> finish();
    // Queues the end of the stream without waiting for the acknowledgement.
    boost::asio::awaitable<void> queue_finish();
    // Abandons the stream with an application error code.
    void reset(std::uint64_t code);

private:
    void release();
    Connection conn_;
    std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
public:
    RecvStream() = default;
    RecvStream(Connection conn, std::shared_ptr<detail::StreamState> state);
    RecvStream(RecvStream&& other) noexcept;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    explicit operator bool() const { return state_ != nullptr; }
    std::int64_t id() const;

    // A read cancelled as it completes (it lost a race with a timer, say)
    // hands what it took back, and the next read returns it first; this holds
    // when the reader runs on a strand or on one thread, so that the race is
    // decided where the read returns. Reads on one half are not concurrent.

    // Up to out.size() bytes; 0 at the end of the stream. Fails with
    // StreamFailed on a reset, after our own stop, or when the connection ended.
    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
    // Exactly out.size() bytes; fails with "stream finished early" at an early end.
    boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> out);
    // Everything up to the end; fails with "stream data exceeds limit" beyond max_bytes.
    boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(std::size_t max_bytes);
    // Tells the peer to stop sending, with an application error code.
    void stop(std::uint64_t code);
    // What frames being read from this stream count against: the connection's budget.
    std::shared_ptr<runtime::ByteBudget> frame_budget() const;

private:
    void release();
    std::size_t take_returned(std::span<std::uint8_t> out);
    void hand_back(std::span<const std::uint8_t> taken);
    Connection conn_;
    std::shared_ptr<detail::StreamState> state_;
    // Bytes handed back by a cancelled read, from returned_at_ on.
    std::vector<std::uint8_t> returned_;
    std::size_t returned_at_ = 0;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

}  // namespace nimbrel::transport
