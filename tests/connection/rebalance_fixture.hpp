// What the upkeep, relay and punch tests share: a manager on a real database
// in a temporary folder, time on a virtual clock, valid node ids, mesh
// entries that share one live QUIC connection on 127.0.0.1, and services
// whose dials and resolutions each test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "transport/support.hpp"

namespace nimbrel::connection::test {

namespace asio = boost::asio;
using transport::test::Pool;

// Only the public half is kept. The id is a real key, but random, so its place in a std::map
// changes from run to run; tests that depend on the order sort the ids first.
inline NodeId valid_id() { return transport::SecretKey::generate().public_key(); }

inline std::vector<NodeId> valid_ids(std::size_t n) {
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(valid_id());
    return ids;
}

inline SocketAddr addr(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// Ids whose std::map order is their index order (first byte), not valid keys.
inline NodeId ordered_id(std::uint8_t index, std::uint8_t tag = 0) {
    // Ids compare from the first byte on, so ordered_id(2) sorts before ordered_id(10), and `tag`
    // decides only between equal indexes. Different tags give families that cannot collide: (5, 3)
    // and (5, 4) are two nodes. The last byte keeps ordered_id(0) from being all zeros.
    NodeId id{};
    id[0] = index;
    id[1] = tag;
    id[31] = 1;
    return id;
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random draws in the name keep test processes that run side by side out of each
        // other's folders.
        path_ = std::filesystem::temp_directory_path() / ("nimbrel-conn-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Records what the code under test asks for and answers from the two functions a test sets. What
// these tests don't exercise gives an empty result at once.
struct UpkeepServices : ActorServices {
    // The four lists keep call order, which the tests compare. They have no lock: read or clear
    // them only while no pass is running.
    std::vector<NodeId> disconnected;
    std::vector<NodeId> registered;
    std::vector<NodeId> dialled;
    std::vector<NodeId> resolved;
    // Empty means that each dial throws. A test that sets it decides whether a dial connects,
    // hangs or fails.
    std::function<asio::awaitable<transport::Connection>(transport::EndpointAddr)> dial;
    std::function<std::optional<std::string>(const NodeId&)> resolve;
    // Registration fails after entering the link, as one cut off by its limit does.
    bool fail_registration = false;

    asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                              std::vector<SocketAddr>, PeerSlotKind kind) override {
        registered.push_back(peer);
        // Assignment replaces an entry the peer already has. The activity stamp starts at the
        // present time, so the next pass does not take the new link for an idle one.
        m.connections[peer] = MeshConnection{std::move(conn), std::nullopt,
                                             std::make_shared<std::atomic<std::uint64_t>>(m.now_ms()), peer,
                                             m.now_ms(), kind};
        if (fail_registration) throw Error("registration failed");
        co_return;
    }
    asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                                  std::vector<SocketAddr> addrs, PeerSlotKind kind) override {
        // An existing entry wins: the new connection is neither stored nor listed in `registered`.
        if (m.connections.count(peer) != 0) co_return;
        auto op = register_connection(m, peer, std::move(conn), std::move(addrs), kind);
        co_await std::move(op);
    }
    asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) override {
        // Recorded first, so a call for a peer without an entry shows up too.
        disconnected.push_back(peer);
        // `peer` is read again below, after the erase, so it must not refer to the key inside the
        // erased entry.
        m.connections.erase(peer);
        // The peer's reports go with its entry. Left in place, they would still count when a later
        // step asks which nodes only one reporter knows.
        if (m.storage) {
            auto getting = m.storage->get();
            auto db = co_await std::move(getting);
            db->clear_peer_n2(peer);
            db->clear_peer_n3(peer);
        }
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager&,
                                                                                    const NodeId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const ManagerHandle&,
                                                                         const NodeId& target) override {
        // Noted even when no `resolve` function is set and the answer is empty.
        resolved.push_back(target);
        co_return resolve ? resolve(target) : std::nullopt;
    }
    asio::awaitable<void> run_worm_lookup(const ManagerHandle&, const NodeId&,
                                          Reply<std::optional<types::WormResult>>) override {
        co_return;
    }
    asio::awaitable<void> run_content_search(const ManagerHandle&, const NodeId&, std::optional<types::PostId>,
                                             std::optional<types::BlobId>,
                                             Reply<std::optional<types::WormResult>>) override {
        co_return;
    }
    asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle&, const NodeId&,
                                                                  const types::PostId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle&, const NodeId&) override { co_return PullSyncStats{}; }
    asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle&, const NodeId&) override {
        co_return 0;
    }
    asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager&) override {
        co_return std::nullopt;
    }
    asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(AnchorProbeData) override { co_return AnchorProbeOutcome{}; }
    asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint,
                                                               transport::EndpointAddr addr) override {
        // Noted before the dial can fail, so `dialled` lists attempts, not successes. As this is a
        // coroutine, the exception below reaches the caller at its co_await, not at the call.
        dialled.push_back(addr.node_id);
        if (!dial) throw Error("no route to peer");
        auto dialling = dial(std::move(addr));
        co_return co_await std::move(dialling);
    }
};

// A manager on its own database. The virtual clock's own io_context is never
// run by the pool: a sleep that falls due resumes on the pool's threads.
class ManagerFixture : public ::testing::Test {
protected:
    // The database takes its time from the same virtual clock that make() gives the manager, so
    // the ages of rows and links move together when a test advances it.
    ManagerFixture() {
        // A key of its own in the test folder, never the user's.
        db_pool = storage::StoragePool::open(
            dir.path() / "nimbrel.db",
            {crypto::DataProtection::in_folder(dir.path() / "config"), storage::clock_fn(clock)});
    }

    // Each call builds another manager with its own mesh, but on the same database and with the
    // same node id.
    ManagerHandle make(bool low_resource = false) {
        ConnectionManager::Config config;
        config.storage = db_pool;
        config.our_node_id = our_id;
        config.low_resource = low_resource;
        config.clock = clock;
        return make_manager(std::move(config));
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the test thread until the task is done. A task that sleeps on the virtual clock
        // would never return from here unless another thread advances the clock; such tests spawn
        // the task and hold a future.
        return pool.run(std::move(task));
    }

    // Runs `f` with one database connection.
    template <class F>
    void with_db(F f) {
        pool.run([&]() -> asio::awaitable<void> {
            // The connection goes back when this coroutine ends, before run() returns, so a pass
            // started afterwards does not compete with it.
            auto getting = db_pool->get();
            auto db = co_await std::move(getting);
            f(*db);
        }());
    }

    // Waits (in real time, bounded) until `n` sleeps are parked on the clock.
    void await_sleepers(std::size_t n) {
        // Sleeps are parked by pool threads, so the test has to wait for them. Advancing the clock
        // too early would let a sleep start from the later time and fall due later than the test
        // expects. The bound is 20,000 rounds of at least 1 ms, about 20 s.
        for (int i = 0; i < 20'000 && clock->sleepers() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(clock->sleepers(), n) << "the code under test never started waiting";
    }

    // A live connection to a second endpoint, shared by every entry it backs.
    transport::Connection live_connection() {
        // The endpoints are bound on first use, so tests without links open no sockets.
        if (!link_client) {
            link_a = transport::Endpoint::bind(pool.io.get_executor(), transport::test::loopback_config());
            link_b = transport::Endpoint::bind(pool.io.get_executor(), transport::test::loopback_config());
            pool.run([this]() -> asio::awaitable<void> {
                using namespace boost::asio::experimental::awaitable_operators;
                // Both sides must run at once: connect needs the far end to accept, and accept
                // needs a connect, so awaiting one after the other would hang.
                auto [c, s] = co_await (link_a.connect(transport::test::addr_of(link_b)) &&
                                        transport::test::accept_one(link_b));
                link_client = c;
                link_server = s;
            }());
        }
        return link_client;
    }

    // A further connection between the two endpoints, seen from both ends.
    std::pair<transport::Connection, transport::Connection> connect_pair() {
        // Called for its side effect: it binds both endpoints if no test step has done so yet.
        live_connection();
        std::pair<transport::Connection, transport::Connection> out;
        pool.run([&]() -> asio::awaitable<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto [c, s] = co_await (link_a.connect(transport::test::addr_of(link_b)) &&
                                    transport::test::accept_one(link_b));
            out = {c, s};
        }());
        return out;
    }

    // A connection that has already ended.
    transport::Connection closed_connection() {
        // Not a structured binding: clang 14 lets no lambda capture one.
        auto pair = connect_pair();
        transport::Connection client = pair.first;
        pool.run([&]() -> asio::awaitable<void> {
            client.close(0, "done");
            // Waiting for the end makes the state certain: a pass that looks at this link right
            // afterwards finds it closed, not still closing.
            auto closing = client.closed();
            co_await std::move(closing);
        }());
        return client;
    }

    // Writes the map directly, past the services, so `registered` stays empty. Only the activity
    // stamp can be set to the past; the entry's other time is the present one.
    void add_entry(ConnectionManager& m, const NodeId& id, PeerSlotKind kind, transport::Connection conn,
                   std::optional<std::uint64_t> last_activity = std::nullopt) {
        std::uint64_t now = m.now_ms();
        m.connections[id] = MeshConnection{std::move(conn), std::nullopt,
                                           std::make_shared<std::atomic<std::uint64_t>>(last_activity.value_or(now)),
                                           id, now, kind};
    }

    // The log is never cleared here, so after several passes the result holds the events of them
    // all.
    std::vector<activity::ActivityEvent> rebalance_events(ConnectionManager& m) {
        std::vector<activity::ActivityEvent> out;
        for (auto& e : m.activity_log->entries()) {
            if (e.category == activity::ActivityCategory::Rebalance) out.push_back(e);
        }
        return out;
    }

    Pool pool{2};
    asio::io_context clock_io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(clock_io);
    // Declared before `db_pool` and so destroyed after it: the fixture lets go of the database
    // before the folder is removed.
    TempDir dir;
    std::shared_ptr<storage::StoragePool> db_pool;
    NodeId our_id = valid_id();
    transport::Endpoint link_a, link_b;
    transport::Connection link_client, link_server;
};

}  // namespace nimbrel::connection::test
