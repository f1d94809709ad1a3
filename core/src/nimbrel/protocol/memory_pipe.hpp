// An in-memory stream pair with the semantics of a QUIC stream (exact reads,
// finish, reset, stop, optional flow-control window), so framing, handlers
// and benchmarks run without sockets. Thread-safe across executor threads.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "nimbrel/protocol/stream.hpp"

namespace nimbrel::protocol {

struct PipeOptions {
    // Bytes written but not yet read that the pipe holds before write_all
    // waits for the reader (a flow-control window). The default never waits.
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    // Upper bound on what one read_some returns, to make readers reassemble
    // data delivered in small pieces.
    std::size_t max_read_chunk = std::numeric_limits<std::size_t>::max();
    // The budget frames read from the receive half count against, as a
    // connection's streams have one; none by default.
    std::shared_ptr<runtime::ByteBudget> frame_budget;
};

struct PipeHalves {
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
};

// One direction: bytes written to `send` are read from `recv`. Waiting
// operations complete on the awaiting coroutine's executor; `executor` only
// hosts the pipe's internal wake-up signals.
//
// Failures, as nimbrel::Error:
//   reading after the writer reset:   "stream reset by peer: error code {}"
//   writing after the reader stopped: "stream stopped by peer: error code {}"
//   using a half after finishing, resetting or stopping it:
//                                     "stream half already closed"
//   read_exact past a finished end:   kStreamEndedEarly
// A reset after finish still discards the bytes not yet read, and the
// reader's next read fails, unless it has already seen the end. Destroying
// an unfinished send half resets it with code 0 (a finished one is left to
// be read); destroying a receive half stops it with code 0.
PipeHalves make_pipe(const boost::asio::any_io_executor& executor, PipeOptions options = {});

// Two directions: a.send feeds b.recv and b.send feeds a.recv.
std::pair<BiStream, BiStream> make_duplex_pipe(const boost::asio::any_io_executor& executor,
                                               PipeOptions options = {});

}  // namespace nimbrel::protocol
