// The growth loop on real network fronts on loopback: it fills free local
// slots best first and stops when they are full, and three candidates in a
// row without an address end a pass and stay out of the next one.
#include "nimbrel/network/growth.hpp"

#include <fmt/format.h>

#include "net_fixture.hpp"
#include "nimbrel/network/inbound.hpp"

namespace nimbrel::network::test {
namespace {

std::string short_of(const types::NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

types::NodeId fresh_id() { return transport::SecretKey::generate().public_key(); }

class GrowthTest : public NetworkTest {
protected:
    void in_db(NetNode& n, std::function<void(storage::Storage&)> fn) {
        run([](std::shared_ptr<storage::StoragePool> pool,
               std::function<void(storage::Storage&)> f) -> asio::awaitable<void> {
            auto db = co_await pool->get();
            f(*db);
        }(n.pool, std::move(fn)));
    }

    // Drives the nodes while moving virtual time on slowly, so that the
    // growth loop's pauses pass but no exchange's limit runs out early.
    bool drive_advancing(std::function<bool()> done, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            settle(20ms);
            clock->advance(50ms);
        }
        return true;
    }

    std::size_t count_prefix(const NetNode& n, const std::string& prefix) {
        auto entries = growth_entries(n);
        return static_cast<std::size_t>(std::count_if(
            entries.begin(), entries.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }

    // The growth entries of `n`, oldest first.
    std::vector<std::string> growth_entries(const NetNode& n) {
        std::vector<std::string> out;
        for (const auto& e : n.activity_log->entries())
            if (e.category == activity::ActivityCategory::Growth) out.push_back(e.message);
        return out;
    }
};

TEST_F(GrowthTest, LocalSlotsFillBestFirstUntilFull) {
    auto& a = add_node([](NetworkSettings& s) { s.max_local = 2; });
    auto& b = add_node();
    auto& c = add_node();
    auto& d = add_node();
    for (auto* n : {&b, &c, &d}) ASSERT_TRUE(start_accept_loop(n->net));
    const auto b_id = b.net->node_id;
    const auto c_id = c.net->node_id;
    const auto d_id = d.net->node_id;
    const auto reporter = fresh_id();
    const auto second_reporter = fresh_id();
    in_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(reporter, {b_id, c_id, d_id});
        db.set_peer_n1(second_reporter, {c_id});  // C is less rare: 1/2 + 0.3
        db.set_peer_n2(reporter, {d_id});         // D is in our N3: 1/1, no bonus
        db.upsert_peer(b_id, {b.bind}, std::nullopt);
        db.upsert_peer(c_id, {c.bind}, std::nullopt);
        db.upsert_peer(d_id, {d.bind}, std::nullopt);
    });

    ASSERT_TRUE(run(start_growth_loop(a.net)));
    // The first link is followed by its routing diff, then a pause of 500 ms
    // before the next candidate.
    ASSERT_TRUE(drive_until([&] { return b.handler->uni_count() >= 1; }));
    {
        std::lock_guard lock(b.handler->mutex);
        EXPECT_EQ(b.handler->uni.front().second, protocol::MessageType::NodeListUpdate);
    }
    settle(100ms);
    clock->advance(400ms);
    settle(100ms);
    EXPECT_EQ(count_prefix(a, "Trying candidate"), 1u) << "the next candidate came before the pause ended";
    ASSERT_TRUE(drive_advancing([&] { return a.has_activity("Local slots full"); }));
    const std::vector<std::string> expected = {
        fmt::format("Trying candidate {} (score 1.3)", short_of(b_id)),
        "Connected directly (score 1.3)",
        fmt::format("Trying candidate {} (score 1.0)", short_of(d_id)),
        "Connected directly (score 1.0)",
        "Local slots full",
    };
    EXPECT_EQ(growth_entries(a), expected);
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(b_id)));
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(d_id)));
    EXPECT_FALSE(run(a.net->conn_handle.is_connected(c_id)));
    EXPECT_EQ(logged("Growth loop: connected to diverse peer").size(), 2u);
}

TEST_F(GrowthTest, ThreeCandidatesWithoutAnAddressEndThePassAndStayOutOfTheNext) {
    auto& a = add_node();
    const auto reporter = fresh_id();
    std::vector<types::NodeId> unknown;
    for (int i = 0; i < 4; ++i) unknown.push_back(fresh_id());
    in_db(a, [&](storage::Storage& db) { db.set_peer_n1(reporter, unknown); });

    ASSERT_TRUE(run(start_growth_loop(a.net)));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("3 failures, backing off"); }));
    settle(50ms);
    auto entries = growth_entries(a);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& m) { return m.rfind("No address for ", 0) == 0; }),
              3);
    EXPECT_EQ(entries.back(), "3 failures, backing off");
    EXPECT_EQ(logged("Growth loop: no address, marking unreachable").size(), 3u);

    // The next pass starts its count afresh and tries only the one left.
    run(a.net->notify_growth());
    ASSERT_TRUE(drive_until([&] { return a.has_activity("No N2 candidates available"); }));
    entries = growth_entries(a);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& m) { return m.rfind("No address for ", 0) == 0; }),
              4);
}

}  // namespace
}  // namespace nimbrel::network::test
