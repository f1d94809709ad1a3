// Time limits around an awaitable. When the limit runs out the operation is
// cancelled (asio per-operation cancellation, which every primitive of this
// kit and every asio I/O operation honour) and awaited until it has unwound,
// so nothing it was doing keeps running after the limit returns.
//
// Where they may be called: anywhere, strand or not. asio's cancellation
// signals are not thread-safe, and a race's loser is cancelled from wherever
// the winner completes; so every race runs the operation and its sleep on a
// strand of its own, where both the winner's completion and the loser's
// cancellation happen. The caller resumes on its own executor, and its own
// cancellation reaches the race by a post to that strand. The race's strand
// is made over the caller's executor: for a caller on a strand (a task of a
// TaskSet, an actor) the operation still runs inside the caller's strand,
// one step at a time with the caller's other work; for a caller on the bare
// pool it runs on a strand of the pool.
//
// Outcome: an operation that finished with a value gives that value, even
// when the limit ran out in the same turn (a receive that already took its
// message, a reply already delivered); it is "timed out" only when it ended
// by the limit's cancellation.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline boost::asio::awaitable<std::optional<bool>> as_done(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// One race's strand, and the signal that carries the caller's cancellation
// into it. The signal is emitted only on the strand and only while the race
// runs; `finished` is touched only on the strand.
struct RaceLink {
    explicit RaceLink(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    bool finished = false;
};

// Installed in the caller's cancellation slot: hands the caller's
// cancellation, from whatever thread it comes, over to the race's strand.
struct RaceForward {
    std::shared_ptr<RaceLink> link;
    void operator()(boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto strand = link->strand;
        boost::asio::post(strand, [link = link, type] {
            if (!link->finished) link->signal.emit(type);
        });
    }
};

// The race itself, run on its own strand: `op` against a sleep of `limit`,
// the loser cancelled and awaited.
template <class R>
boost::asio::awaitable<std::optional<R>> race_here(Clock& clock, Clock::Duration limit,
                                                   boost::asio::awaitable<std::optional<R>> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // Named locals rather than temporaries or structured bindings: GCC 12
    // mis-destroys both around a co_await.
    auto sleep = clock.sleep(limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(sleep), asio::deferred));
    auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto result = co_await std::move(waiting);
    bool op_first = std::get<0>(result)[0] == 0;
    std::exception_ptr op_error = std::get<1>(result);
    std::exception_ptr sleep_error = std::get<3>(result);
    // Finished: its value stands, whichever side completed first.
    if (!op_error) co_return std::move(std::get<2>(result));
    // Its own failure (or a cancellation that was not the limit's) propagates.
    if (op_first || !is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (sleep_error) std::rethrow_exception(sleep_error);  // the caller itself was cancelled
    co_return std::nullopt;
}

// Races `op` against a sleep of `limit` on a strand of its own and resumes
// the caller on the caller's executor. Returns the value (a T-less op yields
// true), or none when time ran out. An exception of `op` (or the caller's
// own cancellation) propagates.
template <class R>
boost::asio::awaitable<std::optional<R>> race(Clock& clock, Clock::Duration limit,
                                              boost::asio::awaitable<std::optional<R>> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto link = std::make_shared<RaceLink>(asio::make_strand(ex));
    auto inner = race_here<R>(clock, limit, std::move(op));
    auto initiation = [link, inner = std::move(inner)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<RaceForward>(RaceForward{link});
        // Runs on the strand when the race is over. The link is released by
        // a later strand turn, after the race's coroutine took its last step.
        auto done = [link, handler = std::move(handler)](std::exception_ptr error,
                                                         std::optional<R> value) mutable {
            link->finished = true;
            auto strand = link->strand;
            asio::post(strand, [keep = link] {});
            auto home = asio::get_associated_executor(handler);
            asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        };
        auto strand = link->strand;
        auto bound = asio::bind_cancellation_slot(link->signal.slot(), asio::bind_executor(strand, std::move(done)));
        asio::co_spawn(strand, std::move(inner), std::move(bound));
    };
    auto token = asio::use_awaitable;
    auto raced = asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), token);
    co_return co_await std::move(raced);
}

}  // namespace detail

// The value of `op`, or none when `limit` ran out first (op cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Clock& clock, Clock::Duration limit,
                                                 boost::asio::awaitable<T> op) {
    auto wrapped = detail::as_optional(std::move(op));
    auto raced = detail::race<T>(clock, limit, std::move(wrapped));
    co_return co_await std::move(raced);
}

// True when `op` finished within `limit`; false when it was cancelled for time.
inline boost::asio::awaitable<bool> timeout(Clock& clock, Clock::Duration limit,
                                            boost::asio::awaitable<void> op) {
    auto wrapped = detail::as_done(std::move(op));
    auto raced = detail::race<bool>(clock, limit, std::move(wrapped));
    auto done = co_await std::move(raced);
    co_return done.has_value();
}

// Like timeout(), but running out of time throws nimbrel::Error(message),
// e.g. with_timeout(clock, 15s, dial(), "connect timed out (15s)").
template <class T>
boost::asio::awaitable<T> with_timeout(Clock& clock, Clock::Duration limit, boost::asio::awaitable<T> op,
                                       std::string message) {
    auto limited = timeout(clock, limit, std::move(op));
    if constexpr (std::is_void_v<T>) {
        bool done = co_await std::move(limited);  // never co_await inside a condition (GCC 12)
        if (!done) throw Error(message);
    } else {
        auto value = co_await std::move(limited);
        if (!value) throw Error(message);
        co_return std::move(*value);
    }
}

}  // namespace nimbrel::runtime
