// The pool: four connections to one file, first free connection at once, and
// waiters served first come, first served on connection 0.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/storage/pool.hpp"
#include "temp_db.hpp"

namespace asio = boost::asio;
using nimbrel::storage::StorageGuard;
using nimbrel::storage::StoragePool;
using nimbrel::storage::testing::TempDb;

TEST(StoragePool, OpensFourConnectionsToOneFile) {
    TempDb t;
    auto pool = StoragePool::open(t.path(), t.options());
    std::vector<StorageGuard> held;
    for (std::size_t i = 0; i < 4; ++i) {
        auto g = pool->try_get();
        ASSERT_TRUE(g);
        EXPECT_EQ(g->index(), i);
        held.push_back(std::move(*g));
    }
    EXPECT_FALSE(pool->try_get());
    held[0]->set_setting("seen", "by all");
    for (auto& g : held) EXPECT_EQ(g->get_setting("seen"), "by all");
    EXPECT_EQ(held[3]->schema_version(), 2u);
}

namespace {

struct Waiter {
    std::optional<StorageGuard> guard;
    std::vector<int>* served = nullptr;
    std::vector<std::size_t>* indexes = nullptr;
    int task = 0;
};

// Coroutines are free functions: a capturing lambda dies before its body runs.
asio::awaitable<void> borrow(std::shared_ptr<StoragePool> pool, Waiter* w) {
    auto g = co_await pool->get();
    if (w->served) w->served->push_back(w->task);
    if (w->indexes) w->indexes->push_back(g.index());
    w->guard = std::move(g);
}

}  // namespace

TEST(StoragePool, FirstFreeConnectionAndWaitersServedInArrivalOrder) {
    TempDb t;
    auto pool = StoragePool::open(t.path(), t.options());
    asio::io_context io;
    // poll() leaves the context stopped once it runs out of work.
    auto pump = [&] {
        io.restart();
        io.poll();
    };

    std::vector<std::optional<StorageGuard>> held(4);
    for (std::size_t i = 0; i < 4; ++i) held[i] = std::move(*pool->try_get());

    // Entry 2 free while 0 and 1 are held: a newcomer gets 2 at once.
    held[2].reset();
    Waiter newcomer;
    asio::co_spawn(io, borrow(pool, &newcomer), asio::detached);
    pump();
    ASSERT_TRUE(newcomer.guard);
    EXPECT_EQ(newcomer.guard->index(), 2u);

    // All four held: five tasks queue up, in this order.
    std::vector<int> served;
    std::vector<std::size_t> indexes;
    std::vector<Waiter> waiters(5);
    for (int task = 0; task < 5; ++task) {
        waiters[task].served = &served;
        waiters[task].indexes = &indexes;
        waiters[task].task = task;
        asio::co_spawn(io, borrow(pool, &waiters[task]), asio::detached);
        pump();
    }
    EXPECT_TRUE(served.empty());

    // Freeing entry 3 does not serve a waiter: they wait for entry 0.
    held[3].reset();
    pump();
    EXPECT_TRUE(served.empty());

    held[0].reset();
    pump();
    ASSERT_EQ(served, std::vector<int>{0});
    for (int task = 0; task < 4; ++task) {
        waiters[task].guard.reset();
        pump();
        ASSERT_EQ(served.size(), static_cast<std::size_t>(task + 2));
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(indexes, (std::vector<std::size_t>(5, 0)));
    newcomer.guard.reset();
    waiters[4].guard.reset();
    pump();
}
