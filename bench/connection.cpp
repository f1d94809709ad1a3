// The connection actor's round trip: a ConnHandle request answered by the
// actor (is_connected on a mesh of 100 entries), idle and with the command
// queue kept full by 512 requesters, against the bare run-time round trip it
// is built on (a bounded channel carrying a one-shot reply channel to a task
// that answers at once), all on one thread in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/runtime/channel.hpp"
#include "nimbrel/runtime/oneshot.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using namespace nimbrel::connection;

namespace {

NodeId id_of(int n) {
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

ManagerHandle bench_manager() {
    ConnectionManager::Config config;
    config.our_node_id = id_of(9999);
    auto manager = make_manager(std::move(config));
    auto locked = manager->try_lock();
    for (int i = 0; i < 100; ++i) (*locked)->accept_connection(id_of(i), {}, std::nullopt);
    return manager;
}

struct Ask {
    NodeId peer{};
    runtime::OneshotSender<bool> reply;
};

void BM_BareChannelRoundTrip(benchmark::State& state) {
    asio::io_context io(1);
    auto channel = runtime::make_channel<Ask>(kCommandQueueCapacity);
    auto rx = std::make_shared<runtime::Receiver<Ask>>(std::move(channel.second));
    asio::co_spawn(io, [rx]() -> asio::awaitable<void> {
        for (;;) {
            auto receiving = rx->recv();
            auto next = co_await std::move(receiving);
            if (!next) co_return;
            next->reply.send(next->peer[0] == 1);
        }
    }, asio::detached);
    asio::co_spawn(io, [&state, tx = std::move(channel.first)]() mutable -> asio::awaitable<void> {
        for (auto _ : state) {
            auto pair = runtime::make_oneshot<bool>();
            auto answer = std::move(pair.second);
            auto sending = tx.send(Ask{id_of(1), std::move(pair.first)});
            co_await std::move(sending);
            auto receiving = answer.receive();
            benchmark::DoNotOptimize(co_await std::move(receiving));
        }
        tx = runtime::Sender<Ask>{};  // the server ends with its last sender
    }, asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations());
}

void BM_HandleRoundTripIdle(benchmark::State& state) {
    asio::io_context io(1);
    auto handle = std::make_unique<ConnHandle>(start_connection_actor(io.get_executor(), bench_manager(), nullptr, nullptr));
    asio::co_spawn(io, [&state, &handle]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto asking = handle->is_connected(id_of(50));
            benchmark::DoNotOptimize(co_await std::move(asking));
        }
        handle.reset();  // the actor ends with its last handle
    }, asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations());
}

void BM_HandleRoundTripQueueFull(benchmark::State& state) {
    constexpr int kRequesters = 512;  // twice the queue: it never drains
    asio::io_context io(1);
    auto handle = std::make_unique<ConnHandle>(start_connection_actor(io.get_executor(), bench_manager(), nullptr, nullptr));
    std::int64_t remaining = 0;
    int running = kRequesters;
    for (auto _ : state) {
        state.PauseTiming();
        remaining = 100'000;
        running = kRequesters;
        state.ResumeTiming();
        for (int r = 0; r < kRequesters; ++r) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                ConnHandle mine = *handle;
                while (remaining-- > 0) {
                    auto asking = mine.is_connected(id_of(50));
                    benchmark::DoNotOptimize(co_await std::move(asking));
                }
                if (--running == 0) handle.reset();
            }, asio::detached);
        }
        io.run();
        io.restart();
        state.PauseTiming();
        handle = std::make_unique<ConnHandle>(start_connection_actor(io.get_executor(), bench_manager(), nullptr, nullptr));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
    handle.reset();
    io.run();
}

}  // namespace

BENCHMARK(BM_BareChannelRoundTrip);
BENCHMARK(BM_HandleRoundTripIdle);
BENCHMARK(BM_HandleRoundTripQueueFull)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
