// Time limits around an awaitable. When the limit runs out the operation is
// cancelled (asio per-operation cancellation, which every primitive of this
// kit and every asio I/O operation honour) and awaited until it has unwound,
// so nothing it was doing keeps running after the limit returns.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <tuple>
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
    // Named locals rather than temporaries or structured bindings: GCC 12
    // mis-destroys both around a co_await.
    auto sleep = clock.sleep(limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, std::move(sleep), asio::deferred));
    auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto result = co_await std::move(waiting);
    if (std::get<0>(result)[0] == 0) {
        if (std::get<1>(result)) std::rethrow_exception(std::get<1>(result));
        co_return std::move(std::get<2>(result));
    }
    if (std::get<3>(result)) std::rethrow_exception(std::get<3>(result));  // the caller itself was cancelled
    co_return std::nullopt;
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
