// The manager's construction, limits and small reads, and the mesh
// admission and session rules at their boundaries.
#include "fixture.hpp"

namespace nimbrel::connection::test {
namespace {

// Calls ConnectionManager's methods directly and checks its tables afterwards. Most tests build a
// manager on the stack from config() and use ids from id_of with empty connections, so no network
// takes part; the reaping test goes through make() and run instead, because it awaits the lock,
// the database and the reaper. Time comes from the shared VirtualClock, which the tests advance by
// hand, so limits can be checked to the millisecond. Where the normal calls would not lead to a
// state, the tests write the public tables themselves.
class ManagerTest : public ConnectionTest {};

TEST_F(ManagerTest, LimitsOfBothResourceModes) {
    struct Case {
        bool low;
        std::size_t preferred, local, wide, sessions, pipes, total;
    };
    // The total is the three slot limits added up: 10 + 71 + 20 = 101 in normal mode and 3 + 7 + 5
    // = 15 in low-resource mode.
    for (auto c : {Case{false, 10, 71, 20, 20, 10, 101}, Case{true, 3, 7, 5, 5, 2, 15}}) {
        ConnectionManager m(config(c.low));
        EXPECT_EQ(m.max_preferred, c.preferred);
        EXPECT_EQ(m.max_local, c.local);
        EXPECT_EQ(m.max_wide, c.wide);
        EXPECT_EQ(m.max_sessions, c.sessions);
        EXPECT_EQ(m.max_relay_pipes, c.pipes);
        EXPECT_EQ(m.mesh_capacity(), c.total);
        // Whatever start-up detection found, filtering is learnt later.
        EXPECT_EQ(m.nat_filtering, NatFiltering::Unknown);
        EXPECT_EQ(m.nat_mapping, NatMapping::Edm);
        EXPECT_EQ(m.nat_type, NatType::Easy);
        EXPECT_EQ(m.probe_failures, 0);
        EXPECT_EQ(m.last_probe_ms, 0u);
        EXPECT_EQ(m.started_at_ms, clock->now_ms());
        EXPECT_FALSE(m.http_capable);
        // The test sets the shared pipe counter itself. The limit is exclusive: with 10 pipes
        // allowed, a count of 9 still admits one more and a count of 10 does not.
        m.active_relay_pipes->store(c.pipes - 1);
        EXPECT_TRUE(m.can_accept_relay_pipe());
        m.active_relay_pipes->store(c.pipes);
        EXPECT_FALSE(m.can_accept_relay_pipe());
    }
}

TEST_F(ManagerTest, AdmitsLocalThenWideAndRefusesANewPeerOnlyWhenTheMeshIsFull) {
    for (bool low : {false, true}) {
        ConnectionManager m(config(low));
        std::size_t total = m.mesh_capacity();
        for (std::size_t i = 0; i < total; ++i) {
            ASSERT_TRUE(m.accept_connection(id_of(static_cast<int>(i)), {}, std::nullopt));
            // Local slots are used up first. In normal mode ids 0 to 70 become Local and ids 71 to
            // 100 become Wide.
            PeerSlotKind want = i < m.max_local ? PeerSlotKind::Local : PeerSlotKind::Wide;
            EXPECT_EQ(m.connections.at(id_of(static_cast<int>(i))).slot_kind, want) << i;
        }
        EXPECT_EQ(m.count_kind(PeerSlotKind::Local), m.max_local);
        // In normal mode this is 101 - 71 = 30, which is more than max_wide: places that no
        // preferred peer uses go to wide ones.
        EXPECT_EQ(m.count_kind(PeerSlotKind::Wide), total - m.max_local);
        EXPECT_EQ(m.available_local_slots(), 0u);
        // Id 5000 lies outside the range just filled, so it counts as a new peer, and the refusal
        // must leave no entry behind.
        EXPECT_FALSE(m.accept_connection(id_of(5000), {}, std::nullopt));
        EXPECT_FALSE(m.is_connected(id_of(5000)));
        // A peer already in the table is replaced even at the limit, and
        // keeps a local slot when it had one.
        auto before = m.connections.at(id_of(0)).last_activity;
        // Without this step the old and new time stamps would be equal, and the checks below could
        // not tell a replaced entry from an untouched one.
        clock->advance(1s);
        EXPECT_TRUE(m.accept_connection(id_of(0), {}, addr("10.0.0.1", 9)));
        EXPECT_EQ(m.connections.size(), total);
        EXPECT_EQ(m.connections.at(id_of(0)).slot_kind, PeerSlotKind::Local);
        // The pointers are compared, not the times. A replacement brings its own counter, so a
        // holder of the old one can be told apart from the current link.
        EXPECT_NE(m.connections.at(id_of(0)).last_activity, before);
        EXPECT_EQ(m.connections.at(id_of(0)).connected_at_ms, clock->now_ms());
        EXPECT_EQ(m.connections.at(id_of(0)).last_activity->load(), clock->now_ms());
        EXPECT_EQ(m.count_kind(PeerSlotKind::Local), m.max_local);
    }
}

TEST_F(ManagerTest, AdmissionStoresMappedAddressesAsIpv4AndClearsTheReferralMark) {
    ConnectionManager m(config());
    // The entry starts out marked as disconnected, so that the check after admission shows the
    // mark being cleared.
    m.referrals[id_of(1)] = ReferralEntry{clock->now_ms(), {"192.0.2.1:4433"}, id_of(1), clock->now_ms(), 0};
    // This is an IPv4 address in its IPv6-mapped form. The two forms do not compare equal, so the
    // same peer would seem to have two addresses if it were stored as it came.
    ASSERT_TRUE(m.accept_connection(id_of(1), {}, addr("::ffff:192.0.2.1", 4433)));
    EXPECT_EQ(m.connections.at(id_of(1)).remote_addr, addr("192.0.2.1", 4433));
    EXPECT_FALSE(m.referrals.at(id_of(1)).disconnected_at_ms.has_value());
    // A real IPv6 address has no IPv4 form and is kept unchanged.
    ASSERT_TRUE(m.accept_connection(id_of(2), {}, addr("2001:db8::1", 7)));
    EXPECT_EQ(m.connections.at(id_of(2)).remote_addr, addr("2001:db8::1", 7));
    ASSERT_TRUE(m.accept_connection(id_of(3), {}, std::nullopt));
    EXPECT_FALSE(m.connections.at(id_of(3)).remote_addr.has_value());

    // The referral marks themselves touch only entries that exist.
    m.mark_referral_disconnected(id_of(1));
    EXPECT_EQ(m.referrals.at(id_of(1)).disconnected_at_ms, clock->now_ms());
    m.mark_referral_disconnected(id_of(9));
    // A mark that looked its entry up with operator[] would have created one here.
    EXPECT_EQ(m.referrals.count(id_of(9)), 0u);
    m.mark_referral_reconnected(id_of(1));
    EXPECT_FALSE(m.referrals.at(id_of(1)).disconnected_at_ms.has_value());
}

TEST_F(ManagerTest, AvailableLocalSlotsNeverWrapsBelowZero) {
    ConnectionManager m(config(true));
    // Nine Local entries are written straight into the table, because accept_connection would give
    // out only seven in low-resource mode.
    for (int i = 0; i < 9; ++i) m.connections[id_of(i)] = MeshConnection{{}, {}, nullptr, id_of(i), 0, PeerSlotKind::Local};
    EXPECT_EQ(m.count_kind(PeerSlotKind::Local), 9u);
    // The limit is 7 and 9 are in use. In unsigned arithmetic 7 - 9 is a huge number, which would
    // read as endless free slots.
    EXPECT_EQ(m.available_local_slots(), 0u);
}

TEST_F(ManagerTest, SessionTableEvictsTheLongestIdleAndReplacesWithoutEviction) {
    for (bool low : {false, true}) {
        ConnectionManager m(config(low));
        std::size_t limit = m.max_sessions;
        for (std::size_t i = 0; i < limit; ++i) {
            m.add_session(id_of(static_cast<int>(i)), {}, std::nullopt, SessionReachMethod::Direct);
            // One millisecond between sessions gives each its own idle time, so there is just one
            // longest idle session to evict.
            clock->advance(1ms);
        }
        // Peer 0 was touched a moment ago: peer 1 is now the longest idle.
        m.touch_session(id_of(0));
        m.add_session(id_of(1000), {}, std::nullopt, SessionReachMethod::Holepunch);
        EXPECT_EQ(m.sessions.size(), limit);
        EXPECT_TRUE(m.has_session(id_of(0)));
        EXPECT_FALSE(m.has_session(id_of(1)));
        EXPECT_EQ(m.sessions.at(id_of(1000)).reach_method, SessionReachMethod::Holepunch);
        // A peer with a session is replaced in place at the limit.
        clock->advance(5ms);
        m.add_session(id_of(2), {}, addr("127.0.0.1", 5), SessionReachMethod::Relayed);
        // Peer 2 was already in the table, so its new session needs no extra place, and peer 3,
        // the next longest idle, stays.
        EXPECT_EQ(m.sessions.size(), limit);
        EXPECT_TRUE(m.has_session(id_of(3)));
        // Replacement starts the session anew: its creation time is the present one, not that of
        // the first session.
        EXPECT_EQ(m.sessions.at(id_of(2)).created_at_ms, clock->now_ms());
        EXPECT_EQ(m.sessions.at(id_of(2)).reach_method, SessionReachMethod::Relayed);
        EXPECT_EQ(m.session_peer_ids().size(), limit);
    }
}

// Strangers' sessions cannot push out the ones reaping protects, and one
// address's flood of fresh ids replaces only its own sessions.
TEST_F(ManagerTest, EvictionSparesProtectedSessionsAndAFloodingAddressEvictsItsOwn) {
    ConnectionManager m(config());
    // With ten places, the five sessions added first leave five for the flooding address, fewer
    // than the twenty it tries to open.
    m.max_sessions = 10;
    // The referral entry is what protects peer 1. Its session is also the oldest, so going by idle
    // time alone it would be the first to be evicted.
    m.referrals[id_of(1)] = ReferralEntry{std::nullopt, {}, id_of(1), 0, 0};
    m.add_session(id_of(1), {}, addr("198.51.100.1", 1), SessionReachMethod::Direct);  // the referral peer's
    clock->advance(1ms);
    for (int i = 2; i <= 5; ++i) {
        m.add_session(id_of(i), {}, addr(("198.51.100." + std::to_string(i)).c_str(), 1), SessionReachMethod::Direct);
        clock->advance(1ms);
    }
    for (int i = 0; i < 20; ++i) {
        // The port changes each time, from 1000 to 1019, so the limit holds only if sessions are
        // counted by IP address without the port.
        m.add_session(id_of(100 + i), {}, addr("203.0.113.66", static_cast<unsigned short>(1000 + i)),
                      SessionReachMethod::Direct);
        clock->advance(1ms);
    }
    EXPECT_TRUE(m.has_session(id_of(1))) << "the referral peer's session was evicted";
    for (int i = 2; i <= 5; ++i) EXPECT_TRUE(m.has_session(id_of(i))) << i;
    std::size_t from_flooder = 0;
    for (const auto& [id, entry] : m.sessions) {
        // The condition adds 1 or 0, and a session without an address adds 0.
        from_flooder += entry.remote_addr && entry.remote_addr->address().to_string() == "203.0.113.66";
    }
    EXPECT_EQ(from_flooder, m.max_sessions_per_address);
    EXPECT_TRUE(m.has_session(id_of(119)));  // the newest of its own are kept

    // A full table of others' sessions still makes room from its longest
    // idle unprotected one.
    for (int i = 0; i < 10; ++i) m.add_session(id_of(200 + i), {}, std::nullopt, SessionReachMethod::Direct);
    EXPECT_EQ(m.sessions.size(), 10u);
    // Peer 1 keeps one of the ten places, so the ten newcomers cannot all stay, although peer 1
    // has been idle longer than any of them.
    EXPECT_TRUE(m.has_session(id_of(1)));
}

TEST_F(ManagerTest, ReapsSessionsIdleLongerThanTheLimitExceptProtectedOnes) {
    auto cell = make();
    // The captures are references, which is fine because run settles the task before this
    // statement ends and the temporary lambda goes away.
    run([&]() -> asio::awaitable<void> {
        {
            // The inner block gives the database back before the manager is locked, so the two are
            // not held together when the reaper starts.
            auto db = co_await pool->get();
            db->upsert_peer(id_of(4), {}, std::nullopt);
            db->set_peer_anchor(id_of(4), true);
            db->upsert_peer(id_of(5), {}, std::nullopt);
            db->set_peer_anchor(id_of(5), true);
        }
        auto m = co_await cell->lock();
        // 1: idle exactly the limit; 2: one ms more; 3: a referral peer;
        // 4: a stored anchor; 5: an anchor that is also a mesh peer;
        // 6: a referral peer that is also a mesh peer.
        for (int i = 1; i <= 6; ++i) m->add_session(id_of(i), {}, std::nullopt, SessionReachMethod::Direct);
        std::uint64_t now = clock->now_ms();
        // Every session is set to one millisecond over the limit and peer 1 is then put back to
        // exactly 300,000. Only a session idle for longer than the limit goes, so peer 1 stays and
        // peer 2, which has no protection, is removed.
        for (auto& [peer, entry] : m->sessions) entry.last_active_ms = now - 300'001;
        m->sessions.at(id_of(1)).last_active_ms = now - 300'000;
        m->referrals[id_of(3)] = ReferralEntry{std::nullopt, {}, id_of(3), 0, 0};
        m->referrals[id_of(6)] = ReferralEntry{std::nullopt, {}, id_of(6), 0, 0};
        // Peers 5 and 6 carry the same marks as 4 and 3 but are in the mesh as well. They end up
        // without a session: the marks protect only a peer that has no mesh link.
        m->accept_connection(id_of(5), {}, std::nullopt);
        m->accept_connection(id_of(6), {}, std::nullopt);
        co_await m->reap_idle_sessions(300'000);
        EXPECT_TRUE(m->has_session(id_of(1)));
        EXPECT_FALSE(m->has_session(id_of(2)));
        EXPECT_TRUE(m->has_session(id_of(3)));
        EXPECT_TRUE(m->has_session(id_of(4)));
        EXPECT_FALSE(m->has_session(id_of(5)));
        EXPECT_FALSE(m->has_session(id_of(6)));
    }());
}

TEST_F(ManagerTest, ReachabilityMarksAndTheThirtyMinuteWindow) {
    ConnectionManager m(config());
    m.mark_unreachable(id_of(1));
    EXPECT_TRUE(m.is_likely_unreachable(id_of(1)));
    // Thirty minutes are 1,800,000 ms. The mark still counts one millisecond before that and no
    // longer counts when it is reached.
    clock->advance(std::chrono::milliseconds(1'799'999));
    EXPECT_TRUE(m.is_likely_unreachable(id_of(1)));
    clock->advance(1ms);
    EXPECT_FALSE(m.is_likely_unreachable(id_of(1)));
    // An expired mark stays in the table. Its age is judged when it is read, and here it is
    // mark_reachable that erases it.
    EXPECT_EQ(m.unreachable.count(id_of(1)), 1u);
    m.mark_reachable(id_of(1));
    EXPECT_EQ(m.unreachable.count(id_of(1)), 0u);
    EXPECT_FALSE(m.is_likely_unreachable(id_of(2)));
}

TEST_F(ManagerTest, PendingConnectsRefuseConnectedSessionAndInFlightPeers) {
    ConnectionManager m(config());
    m.accept_connection(id_of(1), {}, std::nullopt);
    m.add_session(id_of(2), {}, std::nullopt, SessionReachMethod::Direct);
    EXPECT_FALSE(m.try_begin_connect(id_of(1)));
    EXPECT_FALSE(m.try_begin_connect(id_of(2)));
    {
        // The guard stands for the attempt in progress. While it lives a second attempt at the
        // same peer is refused, and leaving the block frees the peer for the next one.
        auto guard = m.try_begin_connect(id_of(3));
        ASSERT_TRUE(guard);
        EXPECT_FALSE(m.try_begin_connect(id_of(3)));
    }
    EXPECT_TRUE(m.try_begin_connect(id_of(3)));
}

TEST_F(ManagerTest, WakeUpsAndActivityNeverWait) {
    ConnectionManager m(config());
    m.notify_growth();  // no sender: nothing happens
    auto [tx, rx] = runtime::make_signal();
    m.set_growth_tx(tx);
    m.notify_growth();
    m.notify_growth();  // full: folded into the pending one
    EXPECT_EQ(rx.drain(), 1u);

    m.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Rebalance, "kept");
    {
        auto held = activity_log->hold();
        bool returned = false;
        // This thread holds the log, so the write comes from another one. If log_activity waited
        // for the log, join would never return.
        std::thread writer([&] {
            m.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Rebalance, "lost");
            returned = true;
        });
        writer.join();
        EXPECT_TRUE(returned);
    }
    auto entries = activity_log->entries();
    // The message written while the log was held is dropped, not queued for later.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "kept");
}

TEST_F(ManagerTest, AnchorProbeDueAndItsOutcomes) {
    ConnectionManager m(config());
    m.upnp_external_addr = addr("203.0.113.7", 4433);
    m.is_anchor->store(true);
    // The mesh is filled to one entry short of 50, with every other condition for a probe already
    // met, so the next peer alone makes it due.
    for (int i = 0; i < 49; ++i) m.accept_connection(id_of(i), {}, std::nullopt);
    clock->advance(std::chrono::milliseconds(7'200'000));
    EXPECT_FALSE(m.probe_due());  // 49 mesh entries
    m.accept_connection(id_of(49), {}, std::nullopt);
    EXPECT_TRUE(m.probe_due());
    m.apply_anchor_probe_result(true);
    EXPECT_EQ(m.last_probe_ms, clock->now_ms());
    // A result restarts the wait, whatever the mesh looks like. The next step goes one millisecond
    // past thirty minutes from this probe.
    EXPECT_FALSE(m.probe_due());
    clock->advance(std::chrono::milliseconds(1'800'001));
    EXPECT_TRUE(m.probe_due());
    m.apply_anchor_probe_result(false);
    // One failure leaves the anchor status alone; the second in a row takes it away.
    EXPECT_TRUE(m.is_anchor->load());
    m.apply_anchor_probe_result(false);
    EXPECT_FALSE(m.is_anchor->load());
    EXPECT_EQ(m.probe_failures, 2);
    std::vector<std::string> texts;
    for (const auto& e : activity_log->entries()) texts.push_back(e.message);
    // The second failure writes two lines, its own and the revocation, in that order.
    EXPECT_EQ(texts, (std::vector<std::string>{"Anchor probe succeeded — confirmed reachable",
                                               "Anchor probe failed (streak: 1)", "Anchor probe failed (streak: 2)",
                                               "Anchor status revoked (2 consecutive failures)"}));
    ConnectionManager low(config(true));
    low.upnp_external_addr = addr("203.0.113.7", 4433);
    // accept_connection would stop at 15 entries in this mode, so the fifty are written into the
    // table directly.
    for (int i = 0; i < 50; ++i) low.connections[id_of(i)] = MeshConnection{};
    EXPECT_FALSE(low.probe_due());
}

}  // namespace
}  // namespace nimbrel::connection::test
