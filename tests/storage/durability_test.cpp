// How each connection's commits meet the disk: the pool's four connections
// for what the user made wait for it (synchronous=FULL), the network-state
// connection does not (NORMAL, in WAL mode only), and a process killed with
// SIGKILL while writing through both loses nothing either had committed.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ids.hpp"
#include "kill_rounds.hpp"
#include "nimbrel/storage/pool.hpp"
#include "temp_db.hpp"

namespace asio = boost::asio;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;
using nimbrel::types::NodeId;
using nimbrel::types::SocketAddr;

namespace {

constexpr std::int64_t kFull = 2;
constexpr std::int64_t kNormal = 1;

std::int64_t synchronous_of(Storage& s) {
    auto st = s.db().prepare("PRAGMA synchronous");
    EXPECT_TRUE(st.step());
    return st.int64(0);
}

std::string journal_of(Storage& s) {
    auto st = s.db().prepare("PRAGMA journal_mode");
    EXPECT_TRUE(st.step());
    return st.text(0);
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

asio::awaitable<std::optional<StorageGuard>> borrow_network_state(std::shared_ptr<StoragePool> pool) {
    co_return co_await pool->network_state();
}

// Peer n of a run of thousands: two bytes of n.
NodeId peer_of(std::uint32_t n) {
    auto id = node(0);
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

SocketAddr addr_of(std::uint32_t n) {
    return SocketAddr(asio::ip::make_address_v4("198.51.100.7"), static_cast<unsigned short>(1000 + n));
}

// Reports carry the step in the high bits and what it wrote in the low one.
constexpr std::uint32_t kPeerWrite = 0;
constexpr std::uint32_t kFollowWrite = 1;

// Each step: one network-state commit (the peer's record and its ring, as an
// inbound exchange writes them), and every third step a follow committed on
// a user-data connection.
asio::awaitable<void> write_steps(std::shared_ptr<StoragePool> pool, std::uint32_t steps,
                                  const std::function<void(std::uint32_t)>& report) {
    for (std::uint32_t n = 0; n < steps; ++n) {
        {
            auto db = co_await pool->network_state();
            db->transaction([&] {
                db->upsert_peer(peer_of(n), {addr_of(n)}, std::nullopt);
                db->set_peer_n1(peer_of(n), {peer_of(n + 1), peer_of(n + 2)});
            });
        }
        report(n << 1 | kPeerWrite);
        if (n % 3 != 0) continue;
        {
            auto db = co_await pool->get();
            db->add_follow(peer_of(n));
        }
        report(n << 1 | kFollowWrite);
    }
}

}  // namespace

TEST(Durability, UserDataConnectionsWaitForTheDiskAndTheNetworkStateOneDoesNot) {
    TempDb t;
    auto pool = StoragePool::open(t.path(), t.options());
    std::vector<StorageGuard> held;
    for (std::size_t i = 0; i < StoragePool::kConnections; ++i) {
        auto g = pool->try_get();
        ASSERT_TRUE(g);
        EXPECT_EQ(synchronous_of(**g), kFull) << g->index();
        EXPECT_EQ(journal_of(**g), "wal") << g->index();
        held.push_back(std::move(*g));
    }
    // All four user-data connections held: the network-state one is still
    // there, and what it commits the others read.
    auto net = run(borrow_network_state(pool));
    ASSERT_TRUE(net);
    EXPECT_EQ(net->index(), StoragePool::kNetworkStateIndex);
    EXPECT_EQ(synchronous_of(**net), kNormal);
    EXPECT_EQ(journal_of(**net), "wal");
    (*net)->upsert_peer(node(7), {addr_of(7)}, std::nullopt);
    EXPECT_TRUE(held[3]->get_peer_record(node(7)));
}

TEST(Durability, EachWayOfOpeningGetsItsLevel) {
    TempDb t;
    { auto first = t.open(); }
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Storage>()> open;
        std::int64_t synchronous;
    };
    const std::vector<Case> cases = {
        {"connection 0", [&] { return t.open(); }, kFull},
        {"secondary", [&] { return Storage::open_secondary(t.path(), t.options()); }, kFull},
        {"network state",
         [&] { return Storage::open_secondary(t.path(), t.options(), Durability::NetworkState); }, kNormal},
        // No WAL in memory: NORMAL would not be safe there, so FULL stays.
        {"network state without WAL",
         [&] { return Storage::open_secondary(":memory:", t.options(), Durability::NetworkState); }, kFull},
    };
    for (const auto& c : cases) {
        auto s = c.open();
        EXPECT_EQ(synchronous_of(*s), c.synchronous) << c.name;
        // The level holds for the connection across transactions.
        s->transaction([&] { s->db().exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);"); });
        EXPECT_EQ(synchronous_of(*s), c.synchronous) << c.name;
    }
}

TEST(Durability, AWriterKilledAtAnyPointKeepsEveryCommitOfBothKinds) {
    constexpr std::uint32_t kSteps = 3000;
    std::mt19937 rng(20261218);
    const int rounds = kill_rounds(3);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        TempDb t;
        { auto s = t.open(); }
        const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, 400)(rng);
        auto reported = run_and_kill(
            [&](const auto& report) {
                auto pool = StoragePool::open(t.path(), t.options());
                run(write_steps(pool, kSteps, report));
            },
            kill_after);
        ASSERT_GE(reported.size(), kill_after);

        auto s = t.open();
        {
            auto check = s->db().prepare("PRAGMA integrity_check");
            ASSERT_TRUE(check.step());
            EXPECT_EQ(check.text(0), "ok");
        }
        std::uint32_t peers = 0, follows = 0;
        for (const auto value : reported) {
            const std::uint32_t n = value >> 1;
            if ((value & 1) == kPeerWrite) {
                ++peers;
                auto record = s->get_peer_record(peer_of(n));
                ASSERT_TRUE(record) << n;
                EXPECT_EQ(record->addresses, std::vector<SocketAddr>{addr_of(n)}) << n;
                EXPECT_EQ(s->list_n2_for_reporter(peer_of(n)).size(), 2u) << n;
            } else {
                ++follows;
                EXPECT_TRUE(s->is_following(peer_of(n))) << n;
            }
        }
        // Nothing half written: each peer row has its ring, and at most the
        // one step in flight went beyond what was reported.
        auto count = [&](const char* sql) {
            auto st = s->db().prepare(sql);
            st.step();
            return static_cast<std::uint32_t>(st.int64(0));
        };
        EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n2"), 2 * count("SELECT COUNT(*) FROM peers"));
        EXPECT_GE(count("SELECT COUNT(*) FROM peers"), peers);
        EXPECT_LE(count("SELECT COUNT(*) FROM peers"), peers + 1);
        EXPECT_GE(count("SELECT COUNT(*) FROM follows"), follows);
        EXPECT_LE(count("SELECT COUNT(*) FROM follows"), follows + 1);
    }
}
