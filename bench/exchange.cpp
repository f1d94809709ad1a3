// The initial exchange's record at 10,000 and 100,000 stored posts (and as
// many delete records as a tenth of them): building it from the database,
// its JSON encoding and size, decoding it, and processing it into a second
// database that holds the same posts (every id becomes a replica row). The
// reference in the same run is one bare list of the post ids. The counters
// print the body's size, and the ids per MiB, which says where the 64 MiB
// cap of the reader makes every exchange fail.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/pool.hpp"

using namespace nimbrel;
using namespace nimbrel::connection;
namespace asio = boost::asio;

namespace {

types::Id32 id_of(std::uint32_t n, std::uint8_t tag) {
    types::Id32 id{};
    id[0] = tag;
    id[1] = static_cast<std::uint8_t>(n >> 24);
    id[2] = static_cast<std::uint8_t>(n >> 16);
    id[3] = static_cast<std::uint8_t>(n >> 8);
    id[4] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 5; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n * 31 + i);
    return id;
}

struct Db {
    std::filesystem::path dir;
    std::shared_ptr<storage::StoragePool> pool;
    explicit Db(const std::string& name) {
        dir = std::filesystem::temp_directory_path() / ("nimbrel-bench-exchange-" + name + "-" +
                                                        std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        storage::OpenOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir / "config");
        pool = storage::StoragePool::open(dir / "nimbrel.db", options);
    }
    ~Db() {
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

void fill(storage::StoragePool& pool, asio::io_context& io, int posts) {
    run(io, [&]() -> asio::awaitable<int> {
        auto db = co_await pool.get();
        db->transaction([&] {
            for (int i = 0; i < posts; ++i) {
                db->store_post(id_of(static_cast<std::uint32_t>(i), 1), types::Post{id_of(7, 2), "post", {}, 1});
            }
            // Delete records of posts not held: they travel but delete nothing.
            for (int i = 0; i < posts / 10; ++i) {
                types::DeleteRecord rec{id_of(static_cast<std::uint32_t>(i), 3), id_of(7, 2), 5,
                                        std::vector<std::uint8_t>(64, 0x5A)};
                db->store_delete(rec);
            }
        });
        co_return 0;
    }());
}

struct Fixture {
    asio::io_context io;
    Db sender{"sender"};
    Db receiver{"receiver"};
    explicit Fixture(int posts) {
        fill(*sender.pool, io, posts);
        fill(*receiver.pool, io, posts);
    }
};

ExchangeSelf self_of(const types::NodeId& id) {
    ExchangeSelf s;
    s.node_id = id;
    s.nat_type = types::NatType::Easy;
    return s;
}

// The sender's record as it travels.
std::string sender_body(Fixture& f) {
    auto record = run(f.io, build_exchange_payload(*f.sender.pool, self_of(id_of(1, 9))));
    return protocol::encode_payload(record);
}

void BM_ListPostIds(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto ids = run(f.io, [&]() -> asio::awaitable<std::vector<types::PostId>> {
            auto db = co_await f.sender.pool->get();
            co_return db->list_post_ids();
        }());
        benchmark::DoNotOptimize(ids);
    }
}

void BM_BuildAndEncode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto record = run(f.io, build_exchange_payload(*f.sender.pool, self_of(id_of(1, 9))));
        auto body = protocol::encode_payload(record);
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_id"] = static_cast<double>(bytes) / static_cast<double>(state.range(0) * 11 / 10);
}

void BM_DecodeAndProcess(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const std::string body = sender_body(f);
    for (auto _ : state) {
        auto decoded = protocol::decode_payload<protocol::InitialExchangePayload>(body);
        run(f.io, [&]() -> asio::awaitable<int> {
            co_await process_exchange_payload(*f.receiver.pool, id_of(2, 9), id_of(1, 9), decoded);
            co_return 0;
        }());
    }
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_Decode(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const std::string body = sender_body(f);
    for (auto _ : state) {
        auto decoded = protocol::decode_payload<protocol::InitialExchangePayload>(body);
        benchmark::DoNotOptimize(decoded);
    }
}

}  // namespace

BENCHMARK(BM_Decode)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPostIds)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndEncode)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndProcess)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
