// The byte-stream halves the framing reads and writes. The QUIC transport
// implements them on its streams and the in-memory pipe (memory_pipe.hpp) in
// tests; the framing sees nothing else of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::runtime {
class ByteBudget;
}

namespace nimbrel::protocol {

// Text of the error `read_exact` raises when the stream finishes before the
// requested bytes arrived. Implementations may use their own wording; this
// one is what the default `read_exact` and the in-memory pipe say.
inline constexpr const char* kStreamEndedEarly = "stream finished early";

// The sending half of a stream. One task owns it at a time; calls are never
// concurrent. Every failure is a nimbrel::Error with the transport's text.
class SendStream {
public:
    virtual ~SendStream() = default;

    // Completes once the transport has accepted every byte (flow control may
    // make it wait). Fails when the peer stopped reading, the connection was
    // lost, or the half was already finished or reset.
    virtual boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) = 0;

    // Ends the sending half cleanly: the peer reads every byte written and
    // then the end of the stream. Completes once the end is queued; it does
    // not wait for the peer to acknowledge it.
    virtual boost::asio::awaitable<void> finish() = 0;

    // Abandons the sending half at once with an application error code. The
    // peer's pending and later reads fail; bytes not yet read may be lost.
    // Never fails and may be called on a finished or reset half.
    virtual void reset(std::uint64_t error_code) noexcept = 0;
};

// The receiving half of a stream. One task owns it at a time.
class RecvStream {
public:
    virtual ~RecvStream() = default;

    // Waits until at least one byte is readable and copies up to out.size()
    // bytes into `out`; returns how many. Returns 0 only at the clean end of
    // the stream (the peer finished and every byte was read) or when `out`
    // is empty. Fails when the peer reset the stream or the connection was
    // lost.
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) = 0;

    // Reads exactly out.size() bytes, failing with an error when the stream
    // ends or fails first (the bytes already read are then lost to the
    // caller). The default loops over read_some and fails with
    // kStreamEndedEarly on an early end.
    virtual boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> out);

    // Tells the peer this side reads nothing more (its writes fail with the
    // error code). Never fails; bytes still buffered are discarded.
    virtual void stop(std::uint64_t error_code) noexcept = 0;

    // The budget that bytes of frames still being read from this stream count
    // against (the connection's, inside the process's); none by default.
    virtual std::shared_ptr<runtime::ByteBudget> frame_budget() const { return nullptr; }
};

// Both halves of a bidirectional stream. A one-way stream is a SendStream on
// the opening side and a RecvStream on the accepting side.
struct BiStream {
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
};

}  // namespace nimbrel::protocol
