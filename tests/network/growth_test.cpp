// The growth loop on real network fronts on loopback: it fills free local
// slots best first and stops when they are full; three candidates in a row
// without an address end a pass and stay out of the next one; a candidate
// it cannot dial is linked through a peer that reports it; only mesh peers
// are asked for addresses; a new link resets the failure count and is
// followed by the routing diff and a pause; wake-ups during a pass give one
// more pass.
#include "nimbrel/network/growth.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "net_fixture.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/protocol/relay.hpp"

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

    template <class T>
    T from_db(NetNode& n, std::function<T(storage::Storage&)> fn) {
        T out{};
        in_db(n, [&](storage::Storage& db) { out = fn(db); });
        return out;
    }

    // A session from `from` to `to` that `from` holds, as a direct dial leaves it.
    void hold_session(NetNode& from, NetNode& to) {
        auto conn = dial(from, to);
        run(from.net->conn_handle.add_session(to.net->node_id, std::move(conn), types::SessionReachMethod::Direct,
                                              to.bind));
        ASSERT_TRUE(run(from.net->conn_handle.has_session(to.net->node_id)));
        ASSERT_FALSE(run(from.net->conn_handle.is_connected(to.net->node_id)));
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

// Five nodes. A last saw T at an address where another node answers now, so
// the direct dial fails. Three peers list T: one that A holds only a
// session with, one mesh peer with no way to T, and one that is linked to T.
// Only the mesh peers are asked to introduce, in the order A's records list
// them, and the second one's introduction gives A a local mesh link to T.
TEST_F(GrowthTest, ACandidateThatCannotBeDialledIsLinkedThroughTheIntroducerThatReachesIt) {
    auto& a = add_wired_node([](NetworkSettings& s) { s.max_local = 3; });
    auto& lone = add_wired_node();
    auto& bridge = add_wired_node();
    auto& t = add_wired_node();
    auto& session_only = add_node();
    for (auto* n : {&a, &lone, &bridge, &t, &session_only}) ASSERT_TRUE(start_accept_loop(n->net));
    const auto t_id = t.net->node_id;
    const auto lone_id = lone.net->node_id;
    const auto bridge_id = bridge.net->node_id;
    const auto session_id = session_only.net->node_id;

    run(connect_to_peer(*bridge.net, t_id, t.dial_addr()));
    run(connect_to_peer(*a.net, lone_id, lone.dial_addr()));
    run(connect_to_peer(*a.net, bridge_id, bridge.dial_addr()));
    hold_session(a, session_only);
    ASSERT_TRUE(from_db<bool>(a, [&](storage::Storage& db) {
        const auto reporters = db.find_in_n2(t_id);
        return std::find(reporters.begin(), reporters.end(), bridge_id) != reporters.end();
    })) << "the bridge's own share does not list T";

    in_db(a, [&](storage::Storage& db) {
        const auto bridge_share = db.list_n2_for_reporter(bridge_id);
        db.set_peer_n1(session_id, {t_id});
        db.set_peer_n1(lone_id, {t_id});
        db.set_peer_n1(bridge_id, bridge_share);  // rewritten last: listed last
        db.upsert_peer(t_id, {session_only.bind}, std::nullopt);
    });
    const auto reporters = from_db<std::vector<types::NodeId>>(a, [&](storage::Storage& db) { return db.find_in_n2(t_id); });
    ASSERT_EQ(reporters, (std::vector<types::NodeId>{session_id, lone_id, bridge_id}));
    const auto stale = run(a.net->conn_handle.resolve_peer_addr_local(t_id));
    ASSERT_TRUE(stale);
    ASSERT_EQ(stale->direct_addresses, std::set<types::SocketAddr>{session_only.bind});
    const std::size_t lone_pushes = lone.wired->uni_count();
    const std::size_t bridge_pushes = bridge.wired->uni_count();

    ASSERT_TRUE(run(start_growth_loop(a.net)));
    ASSERT_TRUE(drive_advancing([&] { return a.has_activity("Local slots full"); }));

    // T's punch back and its upgrade may wake the loop once more; a pass
    // then finds the slots full again.
    const auto entries = growth_entries(a);
    ASSERT_GE(entries.size(), 7u) << fmt::format("{}", fmt::join(entries, " | "));
    for (std::size_t i = 7; i < entries.size(); ++i) EXPECT_EQ(entries[i], "Local slots full");
    EXPECT_EQ(entries[0], fmt::format("Trying candidate {} (score 0.6)", short_of(t_id)));
    EXPECT_EQ(entries[1].rfind("Direct connect failed: ", 0), 0u) << entries[1];
    EXPECT_EQ(entries[2], fmt::format("Requesting introduction via {}", short_of(lone_id)));
    EXPECT_EQ(entries[3], fmt::format("Introduction failed: introduction rejected: {}{}",
                                      protocol::kRelayForwardFailedPrefix, protocol::kTargetNotFound));
    EXPECT_EQ(entries[4], fmt::format("Requesting introduction via {}", short_of(bridge_id)));
    EXPECT_EQ(entries[5], "Mesh connected via introduction (score 0.6)");
    EXPECT_EQ(entries[6], "Local slots full");
    EXPECT_EQ(logged("Growth loop: introduction failed").size(), 1u);
    EXPECT_EQ(logged("Growth loop: mesh connected via introduction").size(), 1u);

    // The link sits in a local slot, in the table and in the stored mesh
    // rows, and T was never marked unreachable.
    const auto links = run(a.net->conn_handle.get_connection_map());
    const auto link = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.node_id == t_id; });
    ASSERT_NE(link, links.end());
    EXPECT_EQ(link->slot_kind, types::PeerSlotKind::Local);
    const auto rows = from_db<std::vector<storage::MeshPeerRow>>(a, [](storage::Storage& db) { return db.list_mesh_peers(); });
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.node_id == t_id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->slot_kind, types::to_text(types::PeerSlotKind::Local));
    EXPECT_FALSE(run(a.net->conn_handle.is_likely_unreachable(t_id)));
    EXPECT_EQ(run(a.net->conn_handle.available_local_slots()), 0u);

    // The new link's routing diff went to the mesh peers; the session-only
    // reporter was neither asked to introduce nor sent anything.
    EXPECT_TRUE(drive_until(
        [&] { return lone.wired->uni_count() > lone_pushes && bridge.wired->uni_count() > bridge_pushes; }));
    EXPECT_EQ(lone.wired->bi_count(protocol::MessageType::RelayIntroduce), 1u);
    EXPECT_EQ(bridge.wired->bi_count(protocol::MessageType::RelayIntroduce), 1u);
    EXPECT_EQ(session_only.handler->bi_count(), 0u);
    EXPECT_EQ(session_only.handler->uni_count(), 0u);
    EXPECT_TRUE(logged(fmt::format("introducer={}", types::id_to_hex(session_id))).empty());
}

// Candidates by score: two without any address (0.8 each), C (0.5), which
// only the mesh peer M can place, then two more without an address (0.3).
// The peer S, which A holds only a session with, lists all five in its N1
// share and C in its N2 share too; it is never asked. C's link resets the
// failure count, so fail, fail, link, fail, fail ends with no candidate
// left instead of backing off; the link is followed by the routing diff to
// the mesh and then exactly 500 ms of quiet.
TEST_F(GrowthTest, OnlyMeshReportersAreAskedAndALinkResetsTheCountThenDiffsAndPauses) {
    auto& a = add_wired_node();
    auto& m = add_wired_node();
    auto& c = add_node();
    auto& s = add_node();
    for (auto* n : {&a, &m, &c, &s}) ASSERT_TRUE(start_accept_loop(n->net));
    const auto m_id = m.net->node_id;
    const auto c_id = c.net->node_id;
    const auto s_id = s.net->node_id;
    run(connect_to_peer(*m.net, c_id, c.dial_addr()));
    run(connect_to_peer(*a.net, m_id, m.dial_addr()));
    hold_session(a, s);
    ASSERT_FALSE(run(a.net->conn_handle.resolve_peer_addr_local(c_id))) << "A already knows where C is";

    std::vector<types::NodeId> high = {fresh_id(), fresh_id()};
    std::vector<types::NodeId> low = {fresh_id(), fresh_id()};
    std::sort(high.begin(), high.end());  // equal scores keep the order of the ids
    std::sort(low.begin(), low.end());
    const auto other = fresh_id();
    const auto third = fresh_id();
    const auto fourth = fresh_id();
    in_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(s_id, {high[0], high[1], c_id, low[0], low[1]});
        db.set_peer_n2(s_id, {c_id});
        db.set_peer_n2(m_id, {c_id});  // M in both lists of C: asked once
        db.set_peer_n1(other, {high[0], high[1]});
        db.set_peer_n1(third, {low[0], low[1]});
        db.set_peer_n1(fourth, {low[0], low[1]});
        db.set_peer_n2(fourth, {low[0], low[1]});
    });
    const std::size_t m_pushes = m.wired->uni_count();

    ASSERT_TRUE(run(start_growth_loop(a.net)));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Connected directly (score 0.5)"); }));
    // The diff reaches both mesh peers, and nothing more happens until the
    // pause is over.
    ASSERT_TRUE(drive_until([&] { return c.handler->uni_count() >= 1 && m.wired->uni_count() > m_pushes; }));
    {
        std::lock_guard lock(c.handler->mutex);
        EXPECT_EQ(c.handler->uni.front().second, protocol::MessageType::NodeListUpdate);
    }
    settle(300ms);
    EXPECT_EQ(count_prefix(a, "Trying candidate"), 3u);
    clock->advance(499ms);
    settle(200ms);
    EXPECT_EQ(count_prefix(a, "Trying candidate"), 3u) << "the next candidate came before 500 ms had passed";
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return a.has_activity("No N2 candidates available"); }));

    const std::vector<std::string> expected = {
        fmt::format("Trying candidate {} (score 0.8)", short_of(high[0])),
        fmt::format("No address for {}", short_of(high[0])),
        fmt::format("Trying candidate {} (score 0.8)", short_of(high[1])),
        fmt::format("No address for {}", short_of(high[1])),
        fmt::format("Trying candidate {} (score 0.5)", short_of(c_id)),
        "Connected directly (score 0.5)",
        fmt::format("Trying candidate {} (score 0.3)", short_of(low[0])),
        fmt::format("No address for {}", short_of(low[0])),
        fmt::format("Trying candidate {} (score 0.3)", short_of(low[1])),
        fmt::format("No address for {}", short_of(low[1])),
        "No N2 candidates available",
    };
    EXPECT_EQ(growth_entries(a), expected);
    EXPECT_TRUE(run(a.net->conn_handle.is_connected(c_id)));
    EXPECT_EQ(m.wired->bi_count(protocol::MessageType::AddressRequest), 1u);
    EXPECT_EQ(s.handler->bi_count(), 0u) << "a session-only reporter was asked";
    EXPECT_EQ(s.handler->uni_count(), 0u) << "a session got the mesh's routing diff";
}

// Wake-ups given while a pass waits out its pause fold into one: that pass
// finishes, one more runs, and the loop then waits.
TEST_F(GrowthTest, WakeUpsDuringAPassGiveOneMorePass) {
    auto& a = add_node();
    auto& b = add_node();
    ASSERT_TRUE(start_accept_loop(b.net));
    const auto b_id = b.net->node_id;
    in_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(fresh_id(), {b_id});
        db.upsert_peer(b_id, {b.bind}, std::nullopt);
    });

    ASSERT_TRUE(run(start_growth_loop(a.net)));
    ASSERT_TRUE(drive_until([&] { return a.has_activity("Connected directly (score 1.3)"); }));
    for (int i = 0; i < 3; ++i) {
        run(a.net->notify_growth());
        a.net->conn_handle.notify_growth();
    }
    settle(100ms);
    EXPECT_EQ(count_prefix(a, "No N2 candidates available"), 0u) << "the pass did not wait for its pause";
    ASSERT_TRUE(drive_advancing([&] { return count_prefix(a, "No N2 candidates available") >= 2; }));
    for (int i = 0; i < 4; ++i) {
        settle(50ms);
        clock->advance(1s);
    }
    const std::vector<std::string> expected = {
        fmt::format("Trying candidate {} (score 1.3)", short_of(b_id)),
        "Connected directly (score 1.3)",
        "No N2 candidates available",
        "No N2 candidates available",
    };
    EXPECT_EQ(growth_entries(a), expected);
}

}  // namespace
}  // namespace nimbrel::network::test
