// Runs blocking calls (name lookups, the UPnP client's SSDP search and SOAP
// requests, bulk file work) on a small thread pool of their own, never on the
// run time's threads. The
// awaiting side can be cancelled (a time limit): it then stops waiting at
// once, while the call itself runs to its end on the pool and its result is
// dropped. Threads are started by the constructor and inherit the network
// namespace of the thread that builds the pool. A pool of 0 threads runs each
// call on the caller's thread, at once: for tests on the virtual clock.
// Destroy the pool (which joins its threads) before the io_context whose
// coroutines await it: a call that ends late still hands its result over.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "nimbrel/runtime/oneshot.hpp"

namespace nimbrel::runtime {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 2) : pool_(threads == 0 ? 1 : threads), inline_(threads == 0) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Starts fn() on the pool now and hands back the receiver of its value
    // (or its exception): a caller starts several calls, then awaits each
    // one's `receive()`. A receiver dropped unawaited drops the result.
    template <class Fn>
    OneshotReceiver<std::invoke_result_t<Fn>> start(Fn fn) {
        using T = std::invoke_result_t<Fn>;
        auto [tx, rx] = make_oneshot<T>();
        auto job = [tx = std::move(tx), fn = std::move(fn)]() mutable {
            try {
                tx.send(fn());
            } catch (...) {
                tx.fail(std::current_exception());
            }
        };
        if (inline_) job();
        else boost::asio::post(pool_, std::move(job));
        return std::move(rx);
    }

    // The value of fn() (or its exception), computed on the pool.
    template <class Fn>
    boost::asio::awaitable<std::invoke_result_t<Fn>> run(Fn fn) {
        auto rx = start(std::move(fn));
        co_return co_await rx.receive();
    }

private:
    boost::asio::thread_pool pool_;
    bool inline_;
};

}  // namespace nimbrel::runtime
