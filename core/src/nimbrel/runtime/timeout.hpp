// Time limits around an awaitable. When the limit runs out the operation is
// cancelled (asio per-operation cancellation, which every primitive of this
// kit and every asio I/O operation honour) and awaited until it has unwound,
// so nothing it was doing keeps running after the limit returns.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Races `op` against a sleep of `limit`; the loser is cancelled and awaited.
// Returns the value (a T-less op yields true), or none when time ran out.
// An exception of `op` (or the caller's own cancellation) propagates.
template <class R>
boost::asio::awaitable<std::optional<R>> race(Clock& clock, Clock::Duration limit,
                                              boost::asio::awaitable<std::optional<R>> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, op_value, sleep_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(op), asio::deferred),
            asio::co_spawn(ex, clock.sleep(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(op_value);
    }
    if (sleep_error) std::rethrow_exception(sleep_error);  // the caller itself was cancelled
    co_return std::nullopt;
}

}  // namespace detail

// The value of `op`, or none when `limit` ran out first (op cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Clock& clock, Clock::Duration limit,
                                                 boost::asio::awaitable<T> op) {
    co_return co_await detail::race<T>(clock, limit, detail::as_optional(std::move(op)));
}

// True when `op` finished within `limit`; false when it was cancelled for time.
inline boost::asio::awaitable<bool> timeout(Clock& clock, Clock::Duration limit,
                                            boost::asio::awaitable<void> op) {
    auto done = co_await detail::race<bool>(clock, limit, detail::as_done(std::move(op)));
    co_return done.has_value();
}

// Like timeout(), but running out of time throws nimbrel::Error(message),
// e.g. with_timeout(clock, 15s, dial(), "connect timed out (15s)").
template <class T>
boost::asio::awaitable<T> with_timeout(Clock& clock, Clock::Duration limit, boost::asio::awaitable<T> op,
                                       std::string message) {
    if constexpr (std::is_void_v<T>) {
        if (!co_await timeout(clock, limit, std::move(op))) throw Error(message);
    } else {
        auto value = co_await timeout(clock, limit, std::move(op));
        if (!value) throw Error(message);
        co_return std::move(*value);
    }
}

}  // namespace nimbrel::runtime
