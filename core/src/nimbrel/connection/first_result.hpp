// Running a set of exchanges at once and taking their outcomes in order of
// completion until one is enough: the rest are then cancelled. Nothing of
// the set outlives the call: it returns (or, cancelled itself, rethrows)
// only after every exchange has unwound, so connections dialled for it are
// gone too.
#pragma once

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/task_set.hpp"

namespace nimbrel::connection {

// `take` sees each value of a job that ended with one (a failed or cancelled
// job gives none), also after it asked to stop, and returns true to cancel
// the jobs still running.
template <class R, class Take>
boost::asio::awaitable<void> take_in_completion_order(std::vector<boost::asio::awaitable<R>> jobs, Take take) {
    namespace asio = boost::asio;
    if (jobs.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    runtime::TaskSet set(ex, "exchanges");
    auto channel = runtime::make_channel<std::optional<R>>(jobs.size());
    {
        auto tx = std::move(channel.first);
        for (auto& job : jobs) {
            auto run = [](asio::awaitable<R> job, runtime::Sender<std::optional<R>> tx) -> asio::awaitable<void> {
                std::optional<R> value;
                try {
                    value = co_await std::move(job);
                } catch (const std::exception&) {
                    // A failed exchange is skipped; so is a cancelled one.
                }
                tx.try_send(std::move(value));
            };
            set.spawn(run(std::move(job), tx));
        }
    }
    auto& rx = channel.second;
    std::exception_ptr cancelled;
    try {
        bool done = false;
        for (;;) {
            auto receiving = rx.recv();
            auto next = co_await std::move(receiving);
            if (!next) break;  // every job has ended
            if (*next && take(**next) && !done) {
                done = true;
                set.stop();
            }
        }
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        set.stop();
        co_await asio::this_coro::reset_cancellation_state();
        auto joining = set.join();
        co_await std::move(joining);
        std::rethrow_exception(cancelled);
    }
}

}  // namespace nimbrel::connection
