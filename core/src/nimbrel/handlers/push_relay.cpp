/*
 * Sends one body to many connections in consecutive batches and counts the sends that report
 * success. The body is moved once into a shared string that every send reads, and the clock is
 * held by shared pointer because each send only borrows it.
 */
#include "nimbrel/handlers/push_relay.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::handlers {

namespace asio = boost::asio;

asio::awaitable<std::size_t> send_to_each(std::shared_ptr<runtime::Clock> clock,
                                          std::vector<transport::Connection> targets, protocol::MessageType type,
                                          std::string body, runtime::Clock::Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    const auto shared = std::make_shared<const std::string>(std::move(body));
    std::size_t sent = 0;
    // A batch starts only when the one before has ended completely: 23 targets go as 0 to 9, 10 to
    // 19 and 20 to 22.
    for (std::size_t first = 0; first < targets.size(); first += kMaxSendsInFlight) {
        const std::size_t last = std::min(targets.size(), first + kMaxSendsInFlight);
        using Op = decltype(asio::co_spawn(ex, send_push(*clock, transport::Connection{}, type, shared, limit),
                                           asio::deferred));
        std::vector<Op> ops;
        ops.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            // Deferred, so no send starts until the group is awaited.
            ops.push_back(asio::co_spawn(ex, send_push(*clock, targets[i], type, shared, limit), asio::deferred));
        }
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        auto result = co_await std::move(waiting);
        // The result holds the completion order, the exceptions and the returned values, in that
        // order; a send that threw leaves false here and is not counted.
        const auto& values = std::get<2>(result);
        sent += static_cast<std::size_t>(std::count(values.begin(), values.end(), true));
    }
    co_return sent;
}

}  // namespace nimbrel::handlers
