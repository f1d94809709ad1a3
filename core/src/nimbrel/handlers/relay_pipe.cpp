// The pipe loop and its bounds. Each direction is a task of its own on one
// strand, with a watchdog beside them; the first of the three to end ends
// the pipe and the other two are cancelled.
#include "nimbrel/handlers/relay_pipe.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/util/error.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

PipeSlots::Slot::~Slot() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->held_.find(peer_);
    if (it != owner_->held_.end() && --it->second == 0) owner_->held_.erase(it);
}

std::optional<PipeSlots::Slot> PipeSlots::try_take(const std::shared_ptr<PipeSlots>& slots, const types::NodeId& peer) {
    std::lock_guard lock(slots->mutex_);
    auto& held = slots->held_[peer];
    if (held >= slots->per_peer_) {
        if (held == 0) slots->held_.erase(peer);
        return std::nullopt;
    }
    ++held;
    return Slot(slots, peer);
}

std::size_t PipeSlots::held(const types::NodeId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
}

std::optional<PipeCount> PipeCount::try_take(std::shared_ptr<std::atomic<std::uint64_t>> count, std::uint64_t limit) {
    std::uint64_t now = count->load();
    do {
        if (now >= limit) return std::nullopt;
    } while (!count->compare_exchange_weak(now, now + 1));
    return PipeCount(std::move(count));
}

namespace {

constexpr std::size_t kFirstPipeBuffer = 16'384;

struct PipeRun {
    runtime::Clock& clock;
    PipeLimits limits;
    std::uint64_t total = 0;
    runtime::Clock::Instant last_progress;
};

asio::awaitable<void> carry(PipeRun& run, protocol::RecvStream& from, protocol::SendStream& to,
                            const char* recv_error) {
    // One buffer per direction: a read lends it to the stream (the bytes land
    // in it directly) and the write hands the same bytes to the other one.
    // It starts small and doubles while reads fill it, up to the limit, so a
    // pipe that moves little holds little and a bulk transfer gets large
    // writes.
    std::vector<std::uint8_t> buffer(std::min(kFirstPipeBuffer, run.limits.buffer), 0);
    for (;;) {
        std::size_t n = 0;
        try {
            auto reading = from.read_some(buffer);
            n = co_await std::move(reading);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            throw Error(std::string(recv_error) + e.what());
        } catch (const std::exception& e) {
            throw Error(std::string(recv_error) + e.what());
        }
        if (n == 0) {
            try {
                auto finishing = to.finish();
                co_await std::move(finishing);
            } catch (const Error&) {
                // The other side may already be gone; the pipe ends cleanly all the same.
            }
            co_return;
        }
        run.total += n;
        if (run.total > run.limits.max_bytes) throw Error("relay byte limit exceeded");
        run.last_progress = run.clock.now();
        auto writing = to.write_all(std::span<const std::uint8_t>(buffer.data(), n));
        co_await std::move(writing);
        run.last_progress = run.clock.now();
        if (n == buffer.size() && buffer.size() < run.limits.buffer) {
            buffer.resize(std::min(run.limits.buffer, 2 * buffer.size()));
        }
    }
}

asio::awaitable<void> watch_idle(PipeRun& run) {
    for (;;) {
        const auto deadline = run.last_progress + run.limits.idle;
        if (run.clock.now() >= deadline) throw Error("relay pipe idle timeout");
        auto sleeping = run.clock.sleep_until(deadline);
        co_await std::move(sleeping);
    }
}

}  // namespace

asio::awaitable<std::uint64_t> run_relay_pipe(runtime::Clock& clock, protocol::BiStream& requester,
                                              protocol::BiStream& target, PipeLimits limits) {
    PipeRun run{clock, limits, 0, clock.now()};
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, carry(run, *requester.recv, *target.send, "requester recv error: "), asio::deferred),
        asio::co_spawn(strand, carry(run, *target.recv, *requester.send, "target recv error: "), asio::deferred),
        asio::co_spawn(strand, watch_idle(run), asio::deferred));
    auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto result = co_await std::move(waiting);
    const std::size_t first = std::get<0>(result)[0];
    std::exception_ptr errors[3] = {std::get<1>(result), std::get<2>(result), std::get<3>(result)};
    if (errors[first]) std::rethrow_exception(errors[first]);
    co_return run.total;
}

}  // namespace nimbrel::handlers
