// Runs one coroutine to completion on a fresh io_context and returns its
// result or rethrows its exception, so tests read like synchronous code.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nimbrel::protocol::test {

template <typename Fn>
auto run_async(Fn&& fn) {
    boost::asio::io_context io;
    using Awaitable = decltype(fn(io.get_executor()));
    using T = typename Awaitable::value_type;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, fn(io.get_executor()), [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, fn(io.get_executor()), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) result.emplace(std::move(v));
        });
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace nimbrel::protocol::test
