// Slot upkeep: zombie and dead links, eviction for preferred peers, the dial
// plan's order, local refills, the seen-id trim, candidate scores, address
// resolution under its bound, and the serving of the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/connection/rebalance_queries.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::connection::test {
namespace {

using activity::ActivityLevel;
using namespace std::chrono_literals;

// One manager with normal limits and one set of services for each test. pass() runs a single
// upkeep pass, and the tests compare its plan, its event log and the calls the services recorded.
class RebalanceTest : public ManagerFixture {
protected:
    ManagerHandle handle = make();
    // The lock is released at the end of this line, while the reference stays valid as long as
    // `handle` does. Use it only while no spawned task is working on the manager. `handle` must be
    // declared first, since it is read here.
    ConnectionManager& manager = **handle->try_lock();
    UpkeepServices services;

    RebalanceResult pass() {
        return run([&]() -> asio::awaitable<RebalanceResult> {
            // rebalance_slots takes the manager itself, not the handle, so its caller must hold
            // the lock. `locked` lives in this coroutine until the pass has ended.
            auto locking = handle->lock();
            auto locked = co_await std::move(locking);
            auto passing = rebalance_slots(*locked, services);
            co_return co_await std::move(passing);
        }());
    }

    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& e : rebalance_events(manager)) out.push_back(e.message);
        return out;
    }

    // Keeps the plan's order, which is the order in which the peers are to be dialled.
    static std::vector<NodeId> plan_peers(const RebalanceResult& r) {
        std::vector<NodeId> out;
        for (const auto& e : r.plan) out.push_back(e.peer);
        return out;
    }

    // `n` ids of node ids no one else reports, as reported by `reporter`.
    void report_unique(storage::Storage& db, const NodeId& reporter, int n) {
        std::vector<NodeId> nodes;
        for (int i = 0; i < n; ++i) {
            // Each node is a copy of the reporter's id with two bytes changed, so reporters that
            // differ elsewhere never share a node. ordered_id leaves both bytes 0. Byte 29 holds
            // the counter, so `n` may be at most 256 before ids repeat.
            NodeId node = reporter;
            node[30] = 0xEE;
            node[29] = static_cast<std::uint8_t>(i);
            nodes.push_back(node);
        }
        // What a peer reports as its first ring is our second, so this call feeds the table that
        // the unique counts read.
        db.add_peer_n1(reporter, nodes);
    }

    // A fresh row that no id reader accepts: every count over it fails.
    void break_report(storage::Storage& db, const NodeId& reporter) {
        // The stored node id is two bytes long, far short of a full id. The row is written with
        // plain SQL because the typed calls take only whole ids.
        auto s = db.db().prepare("INSERT INTO reachable_n2 VALUES (?1, X'0102', ?2)");
        s.bind(1, std::span<const std::uint8_t>(reporter));
        // Stamped with the present time, so the row cannot be passed over as stale.
        s.bind(2, manager.now_ms());
        s.exec();
    }

    // A pass meets mesh entries in id order. Sorting random keys tells a test which of them comes
    // first.
    std::vector<NodeId> sorted_valid_ids(std::size_t n) {
        auto ids = valid_ids(n);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(RebalanceTest, ZombiesPastTheLimitAndClosedLinksAreDropped) {
    // The idle entries sit on a live link, so idle time is the only possible reason to drop them;
    // `dead` is the reverse, a fresh stamp on an ended link.
    auto live = live_connection();
    auto closed = closed_connection();
    std::uint64_t now = manager.now_ms();
    auto at_limit = ordered_id(1), past_limit = ordered_id(2), dead = ordered_id(3), fresh = ordered_id(4);
    // Idle for exactly 600,000 ms is still allowed; the next entry, one millisecond more, is over
    // the limit.
    add_entry(manager, at_limit, PeerSlotKind::Local, live, now - 600'000);
    add_entry(manager, past_limit, PeerSlotKind::Local, live, now - 600'001);
    add_entry(manager, dead, PeerSlotKind::Local, closed);
    add_entry(manager, fresh, PeerSlotKind::Wide, live, now + 5'000);  // a stamp after now is idle 0

    auto result = pass();
    // The pass by itself connects nobody; it drops links and returns a plan for others to dial.
    EXPECT_TRUE(result.connected.empty());
    EXPECT_EQ(services.disconnected, (std::vector<NodeId>{past_limit, dead}));
    EXPECT_EQ(manager.connections.count(at_limit), 1u);
    // The idle time is shown in whole seconds: 600,001 ms gives 600. A zombie leaves two events,
    // the warning and its removal, while a dead link leaves only the removal. The closing count is
    // of peers, hence 2.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Rebalance started", "Zombie (idle 600s)",
                                                    "Removed dead connection", "Removed dead connection",
                                                    "Complete, removed 2"}));
    // Position 0 is the start, 1 and 2 belong to the zombie, and 3 to the dead link.
    auto events = rebalance_events(manager);
    EXPECT_EQ(events[1].level, ActivityLevel::Warn);
    EXPECT_EQ(events[1].peer, past_limit);
    EXPECT_EQ(events[3].peer, dead);
}

TEST_F(RebalanceTest, FullMeshEvictsTheLeastUniqueNonPreferredForAPreferredPeer) {
    auto live = live_connection();
    auto preferred = valid_ids(2);  // both missing from the mesh
    // An empty `victim` means that nobody may be evicted. `planned` holds positions, not ids,
    // because the order of the preferred list is read back from the database in each round.
    struct Case {
        const char* name;
        std::function<void(storage::Storage&)> reports;
        bool all_preferred = false;
        bool first_unreachable_recently = false;
        std::optional<NodeId> victim;
        std::vector<std::size_t> planned;  // positions in the preferred list
    };
    // Entries 0-9 preferred, 10-80 local, 81-100 wide; every non-preferred
    // entry reports two nodes of its own unless a case says otherwise.
    auto entry = [](int i) { return ordered_id(static_cast<std::uint8_t>(i)); };
    std::vector<Case> cases = {
        {"the first of two with the fewest wins",
         [&](storage::Storage& db) {
             // Both go from two nodes of their own to one, below the 2 of everyone else. Entry 30
             // comes before 40 in the map, so it loses the tie.
             db.clear_peer_n2(entry(30));
             db.clear_peer_n2(entry(40));
             report_unique(db, entry(30), 1);
             report_unique(db, entry(40), 1);
         },
         false, false, entry(30), {0, 1}},
        {"a failed count is 0 and ties with a true 0 visited earlier",
         [&](storage::Storage& db) {
             // Entry 25 gives up its two own nodes for one that 27 reports as well, so its true
             // count is 0. Entry 50 counts 0 because its rows can't be read. The tie goes to 25,
             // which is visited first.
             db.clear_peer_n2(entry(25));
             db.add_peer_n1(entry(25), {entry(26)});
             db.add_peer_n1(entry(27), {entry(26)});  // shared: not unique to 25
             break_report(db, entry(50));
         },
         false, false, entry(25), {0, 1}},
        {"a failed count alone makes the victim",
         [&](storage::Storage& db) {
             // Entry 50 still has its two good rows, yet one unreadable row makes the whole count
             // fail, and 0 is below the 2 of the others.
             break_report(db, entry(50));
         },
         false, false, entry(50), {0, 1}},
        {"a recently unreachable preferred peer still evicts but is not planned",
         [](storage::Storage&) {}, false, true, entry(10), {1}},
        {"an all-preferred mesh evicts nobody and plans nobody",
         [](storage::Storage&) {}, true, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one manager, so each starts by emptying what the last one left. The
        // event log stays, but the victims differ from case to case, so an old eviction message
        // can't satisfy a later check.
        manager.connections.clear();
        manager.unreachable.clear();
        services.disconnected.clear();
        std::vector<NodeId> listed;
        with_db([&](storage::Storage& db) {
            db.clear_all_n2_n3();
            // 101 entries, of which 91 are not preferred; each of those gets two nodes that only
            // it reports. The case's own changes follow, since they clear or add to these rows.
            for (int i = 0; i <= 100; ++i) {
                if (i >= 10 && !c.all_preferred) report_unique(db, entry(i), 2);
            }
            c.reports(db);
            for (std::size_t i = 0; i < preferred.size(); ++i) {
                db.add_preferred_peer(preferred[i], 1000 + i);
                db.upsert_peer(preferred[i], {addr("198.51.100.1", static_cast<std::uint16_t>(4000 + i))}, std::nullopt);
            }
            // Read back so that expectations follow the order the pass itself will see.
            listed = db.list_preferred_peers();
        });
        for (int i = 0; i <= 100; ++i) {
            // Ten preferred, 71 local and 20 wide make 101.
            auto kind = c.all_preferred || i < 10 ? PeerSlotKind::Preferred
                        : i <= 80                 ? PeerSlotKind::Local
                                                  : PeerSlotKind::Wide;
            add_entry(manager, entry(i), kind, live);
        }
        // The eviction depends on this: with one entry fewer there would be room, and the pass
        // would have no need to drop anybody.
        ASSERT_EQ(manager.connections.size(), manager.mesh_capacity());
        // Ten minutes ago is recent enough to keep the peer out of the plan, but far too short for
        // it to be forgotten as a preferred peer.
        if (c.first_unreachable_recently) manager.unreachable[listed[0]] = manager.now_ms() - 600'000;
        std::vector<NodeId> expected_plan;
        for (auto i : c.planned) expected_plan.push_back(listed[i]);

        auto result = pass();
        if (c.victim) {
            // One victim is enough for two missing peers. Planning does not fill a slot, so the
            // second peer finds 100 entries out of 101 and needs no eviction of its own.
            EXPECT_EQ(services.disconnected, std::vector<NodeId>{*c.victim});
            auto events = messages();
            // Eight hex digits are the first four bytes of the id, so entry 30 appears as
            // 1e000000. The message names the first peer of the preferred list even in the case
            // where that peer is then left out of the plan.
            std::string evicting = "Evicting " + types::id_to_hex(*c.victim).substr(0, 8) + " for preferred " +
                                   types::id_to_hex(listed[0]).substr(0, 8);
            EXPECT_NE(std::find(events.begin(), events.end(), evicting), events.end());
        } else {
            EXPECT_TRUE(services.disconnected.empty());
        }
        // Compared as a sequence: a plan with the right peers in another order fails.
        EXPECT_EQ(plan_peers(result), expected_plan);
        for (const auto& e : result.plan) {
            EXPECT_EQ(e.slot_kind, PeerSlotKind::Preferred);
            EXPECT_EQ(e.addr.node_id, e.peer);
            ASSERT_EQ(e.addr.direct_addresses.size(), 1u);
            // Each peer has one stored address, so the text and the address to dial must name the
            // same one.
            EXPECT_EQ(e.addr_text, storage::socket_addr_text(*e.addr.direct_addresses.begin()));
        }
    }
}

TEST_F(RebalanceTest, LowResourceMeshIsFullAtFifteen) {
    auto low = make(true);
    // As with `manager`, the lock ends here and the reference stays valid through `low`.
    auto& m = **low->try_lock();
    auto live = live_connection();
    auto missing = valid_ids(2);
    with_db([&](storage::Storage& db) {
        for (std::size_t i = 0; i < missing.size(); ++i) {
            db.add_preferred_peer(missing[i], 10 + i);
            db.upsert_peer(missing[i], {addr("198.51.100.1", 9)}, std::nullopt);
        }
        // Entry 9 has one node of its own and the others three. It is neither the first nor the
        // last candidate, so picking by position alone would give the wrong victim.
        for (int i = 3; i < 15; ++i) report_unique(db, ordered_id(static_cast<std::uint8_t>(i)), i == 9 ? 1 : 3);
    });
    for (int i = 0; i < 15; ++i) {
        // Three preferred, seven local and five wide fill the 15 places.
        auto kind = i < 3 ? PeerSlotKind::Preferred : i < 10 ? PeerSlotKind::Local : PeerSlotKind::Wide;
        add_entry(m, ordered_id(static_cast<std::uint8_t>(i)), kind, live);
    }
    ASSERT_EQ(m.mesh_capacity(), 15u);
    // pass() works on the fixture's own manager, so the same steps are written out for this one.
    auto result = run([&]() -> asio::awaitable<RebalanceResult> {
        auto locking = low->lock();
        auto locked = co_await std::move(locking);
        auto passing = rebalance_slots(*locked, services);
        co_return co_await std::move(passing);
    }());
    // One eviction makes room; the second missing peer finds the mesh below its limit.
    EXPECT_EQ(services.disconnected, std::vector<NodeId>{ordered_id(9)});
    EXPECT_EQ(result.plan.size(), 2u);
}

TEST_F(RebalanceTest, BatchUniqueCountsAgreeWithTheCountOfEachReporter) {
    // The seed is fixed, so a failure comes back on the next run with the same standard library.
    std::mt19937 rng(11);
    std::vector<NodeId> reporters, nodes;
    for (int i = 0; i < 30; ++i) reporters.push_back(ordered_id(static_cast<std::uint8_t>(i), 3));
    for (int i = 0; i < 120; ++i) nodes.push_back(ordered_id(static_cast<std::uint8_t>(i), 4));
    with_db([&](storage::Storage& db) {
        // Thirty reports of 0 to 12 picks give about 180 picks over 120 nodes, so some nodes have
        // one reporter and others several. Picks may repeat within a report, and a node named
        // twice by one reporter must still count as unique to it.
        std::uniform_int_distribution<int> size(0, 12), pick(0, 119);
        for (const auto& r : reporters) {
            std::vector<NodeId> report;
            for (int n = size(rng); n > 0; --n) report.push_back(nodes[static_cast<std::size_t>(pick(rng))]);
            db.add_peer_n1(r, report);
        }
        // Two kinds of damage: one reporter with only its random nodes beside the bad row, and one
        // that surely has a unique node as well, since index 250 lies outside the 0 to 119 the
        // others draw from.
        break_report(db, reporters[3]);
        break_report(db, reporters[4]);
        db.add_peer_n1(reporters[4], {ordered_id(250, 4)});  // unique, but the report is unreadable
        // The batch must not throw here. A bad row may spoil only the count of its own reporter,
        // or one damaged report would hide all the others.
        auto all = count_unique_n2_all(db);
        for (const auto& r : reporters) {
            // The single count throws on an unreadable report. Taking that as 0 is the rule the
            // batch has to match.
            std::uint64_t alone = 0;
            try {
                alone = db.count_unique_n2_for_reporter(r);
            } catch (const std::exception&) {
                alone = 0;
            }
            EXPECT_EQ(all.count_of(r), alone) << types::id_to_hex(r);
        }
        // An id that reported nothing counts as 0 and is not an error.
        EXPECT_EQ(all.count_of(valid_id()), 0u);
    });
}

TEST_F(RebalanceTest, PreferredPeerUnreachableForAWeekIsForgottenOneMillisecondPastIt) {
    auto ids = valid_ids(3);
    auto at_limit = ids[0], past_limit = ids[1], route_only = ids[2];
    with_db([&](storage::Storage& db) {
        // All three are preferred, but only two get a peer record; the third is known by its
        // social route alone.
        for (const auto& id : ids) db.add_preferred_peer(id);
        db.upsert_peer(at_limit, {addr("198.51.100.2", 1)}, std::nullopt);
        db.upsert_peer(past_limit, {addr("198.51.100.3", 1)}, std::nullopt);
        types::SocialRouteEntry route;
        route.node_id = route_only;
        route.addresses = {addr("198.51.100.4", 9)};
        route.status = types::SocialStatus::Disconnected;  // still an address for a preferred peer
        db.upsert_social_route(route);
    });
    std::uint64_t now = manager.now_ms();
    // 604,800,000 ms is 7 x 24 x 3,600 x 1,000. Exactly a week keeps the peer preferred; one
    // millisecond more removes it from the list.
    manager.unreachable[at_limit] = now - 604'800'000;
    manager.unreachable[past_limit] = now - 604'800'001;

    auto result = pass();
    std::vector<NodeId> still;
    with_db([&](storage::Storage& db) { still = db.list_preferred_peers(); });
    // Only the membership matters here, so both sides are sorted before they are compared.
    std::sort(still.begin(), still.end());
    std::vector<NodeId> expected{at_limit, route_only};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(still, expected);
    auto planned = plan_peers(result);
    std::sort(planned.begin(), planned.end());
    // The peer at the limit is planned as well: a failure a week old no longer holds back a dial,
    // unlike one ten minutes old.
    EXPECT_EQ(planned, expected);
    for (const auto& e : result.plan) {
        if (e.peer == route_only) {
            EXPECT_EQ(e.addr_text, "198.51.100.4:9");
        }
    }
    // Forgetting a preferred peer does not count as a change in the closing message, because no
    // mesh entry was touched.
    EXPECT_EQ(messages().back(), "Complete, no changes");
}

TEST_F(RebalanceTest, LocalRefillTakesOnlyTheFreeSlotsFromThePeersDroppedNow) {
    auto live = live_connection();
    std::uint64_t now = manager.now_ms();
    // 70 live local entries and three idle ones. After the idle ones are dropped, one of the 71
    // local slots is free.
    for (int i = 0; i < 70; ++i) add_entry(manager, ordered_id(static_cast<std::uint8_t>(i)), PeerSlotKind::Local, live);
    // Sorted, so zombies[0] is the first candidate for the free slot.
    auto zombies = sorted_valid_ids(3);
    for (const auto& z : zombies) add_entry(manager, z, PeerSlotKind::Local, live, now - 700'000);
    // A missing preferred peer, and a dropped one that is preferred too: both
    // go into the plan ahead of the local refill, as preferred.
    auto missing = valid_id();
    with_db([&](storage::Storage& db) {
        // The last argument is the time of the agreement; the later one, 2, puts zombies[1] ahead.
        db.add_preferred_peer(missing, 1);
        db.add_preferred_peer(zombies[1], 2);
        db.upsert_peer(missing, {addr("198.51.100.8", 7)}, std::nullopt);
    });
    std::vector<NodeId> preferred_first{zombies[1], missing};  // most recently agreed first

    // The round with an address comes first; the second then overwrites that peer's record with an
    // empty list.
    for (bool first_has_address : {true, false}) {
        SCOPED_TRACE(first_has_address);
        with_db([&](storage::Storage& db) {
            db.upsert_peer(zombies[0], first_has_address ? std::vector<SocketAddr>{addr("198.51.100.5", 7)}
                                                         : std::vector<SocketAddr>{},
                           std::nullopt);
            // zombies[2] can be dialled in both rounds. Its absence from the plan shows that the
            // free slot is given to a candidate before addresses are looked up, and is not passed
            // on.
            db.upsert_peer(zombies[1], {addr("198.51.100.6", 7)}, std::nullopt);
            db.upsert_peer(zombies[2], {addr("198.51.100.7", 7)}, std::nullopt);
        });
        auto result = pass();
        auto expected = preferred_first;
        if (first_has_address) expected.push_back(zombies[0]);  // 70 local left of 71: one slot
        // Without an address anywhere the one slot stays unplanned: no other takes it.
        EXPECT_EQ(plan_peers(result), expected);
        for (std::size_t i = 0; i < result.plan.size(); ++i) {
            // zombies[1] was a local entry when it was dropped, but comes back as preferred, so it
            // uses up no local slot.
            EXPECT_EQ(result.plan[i].slot_kind, i < 2 ? PeerSlotKind::Preferred : PeerSlotKind::Local);
        }
        if (first_has_address && result.plan.size() == 3) {
            EXPECT_EQ(result.plan[2].addr_text, "198.51.100.5:7");
        }
        // The pass removed these entries, so the next round needs them again. They are put back
        // after the last round too, which is why they are erased below.
        for (const auto& z : zombies) add_entry(manager, z, PeerSlotKind::Local, live, manager.now_ms() - 700'000);
    }

    // Nothing dropped: no local candidates at all.
    for (const auto& z : zombies) manager.connections.erase(z);
    auto quiet = pass();
    // Preferred peers are planned whenever they are missing, whether or not this pass dropped
    // anything.
    EXPECT_EQ(plan_peers(quiet), preferred_first);
}

TEST_F(RebalanceTest, SeenIntroductionIdsAreTrimmedOnlyAboveFiveHundred) {
    for (std::size_t count : {500u, 501u}) {
        SCOPED_TRACE(count);
        // Starts each round with an empty set; ids left from the first would push the second
        // round's total past 501.
        manager.seen_intro_ids = SeenIds();
        std::uint64_t start = manager.now_ms();
        for (std::size_t i = 0; i < count; ++i) {
            ExchangeId id{};
            // The counter's own bytes make the ids distinct, so `count` records give `count` ids.
            std::memcpy(id.data(), &i, sizeof i);
            // All but the last reach the trim age exactly at the pass.
            manager.seen_intro_ids.record(id, i + 1 == count ? start + 10'000 : start);
        }
        // The early ids are now exactly 30 s old and the last one 20 s.
        clock->advance(30s);
        pass();
        // With 500 ids nothing goes, though 499 of them are old enough. With 501 the trim runs and
        // removes the 500 old ones, leaving the one that is 20 s old.
        EXPECT_EQ(manager.seen_intro_ids.size(), count == 500 ? 500u : 1u);
    }
}

TEST_F(RebalanceTest, CandidatesScoreByReportersAndAbsenceFromTheThirdRing) {
    auto node = [](int i) { return ordered_id(static_cast<std::uint8_t>(i), 9); };
    auto r = [](int i) { return ordered_id(static_cast<std::uint8_t>(100 + i)); };
    with_db([&](storage::Storage& db) {
        // Reporter 1 names everything, including our own id, which must not become a candidate.
        // The next three calls raise node 1 to two reporters and node 4 to four.
        db.add_peer_n1(r(1), {node(1), node(2), node(3), node(4), node(5), node(6), node(7), node(8), our_id});
        db.add_peer_n1(r(2), {node(1), node(4)});
        db.add_peer_n1(r(3), {node(4)});
        db.add_peer_n1(r(4), {node(4)});
        // A peer's second ring is our third, so nodes 2 and 4 are present there and get no bonus
        // for being absent.
        db.add_peer_n2(r(1), {node(2), node(4)});
    });
    // Node 6 is already in the mesh and node 7 was just marked unreachable; both are left out. An
    // empty connection is enough, since only the entry's presence matters here.
    add_entry(manager, node(6), PeerSlotKind::Local, {});
    manager.mark_unreachable(node(7));
    auto scored = run([&]() -> asio::awaitable<std::vector<ScoredCandidate>> {
        auto scoring = score_n2_candidates(manager);
        co_return co_await std::move(scoring);
    }());
    // The score is 1 divided by the number of reporters, plus 0.3 if the third ring lacks the
    // node. Node 3: 1/1 + 0.3 = 1.3. Node 2: 1/1 = 1.0. Node 1: 1/2 + 0.3 = 0.8. Node 4: 1/4 =
    // 0.25. Equal scores stay in id order.
    std::vector<ScoredCandidate> expected = {{node(3), 1.3}, {node(5), 1.3}, {node(8), 1.3},
                                             {node(2), 1.0}, {node(1), 0.8}, {node(4), 0.25}};
    ASSERT_EQ(scored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scored[i].node_id, expected[i].node_id) << i;
        EXPECT_DOUBLE_EQ(scored[i].score, expected[i].score) << i;
    }
}

// A far end that answers address requests, or takes them and never answers.
asio::awaitable<void> answer_address(transport::Connection conn, std::optional<std::string> address, bool silent) {
    auto accepting = conn.accept_bi();
    auto stream = transport::to_protocol(co_await std::move(accepting));
    // The type comes ahead of the payload on the stream and has to be taken off first. Its value
    // is not checked, as these tests send only one kind of request.
    auto typing = protocol::read_message_type(*stream.recv);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::AddressRequestPayload>(*stream.recv, 4096);
    auto request = co_await std::move(reading);
    if (silent) {
        auto ending = conn.closed();  // holds the stream open until the connection goes
        co_await std::move(ending);
        co_return;
    }
    // The reply repeats the requested target and carries the address under test, which may be
    // empty.
    protocol::AddressResponsePayload reply{request.target, address, std::nullopt, {}};
    auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::AddressResponse, reply);
    co_await std::move(writing);
    auto finishing = stream.send->finish();
    co_await std::move(finishing);
}

TEST_F(RebalanceTest, ResolutionMovesPastASilentReporterAfterItsLimit) {
    auto target = valid_id();
    // Each reporter gets a connection of its own, so silence on one can't hold up the other.
    auto [silent_client, silent_server] = connect_pair();
    auto [client, server] = connect_pair();
    auto silent = ordered_id(1), answering = ordered_id(2);
    add_entry(manager, silent, PeerSlotKind::Local, silent_client);
    add_entry(manager, answering, PeerSlotKind::Local, client);
    with_db([&](storage::Storage& db) {
        // The silent reporter has the target in its first ring and the answering one in its
        // second, and its id is lower too, so it is the one asked first.
        db.add_peer_n1(silent, {target});
        db.add_peer_n2(answering, {target});
    });
    asio::co_spawn(pool.io, answer_address(silent_server, std::nullopt, true), asio::detached);
    asio::co_spawn(pool.io, answer_address(server, "198.51.100.9:4433", false), asio::detached);

    auto started = clock->now();
    // Spawned with a future, not run(), because the test thread must stay free to advance the
    // clock while the resolution waits.
    auto resolving = asio::co_spawn(
        pool.io,
        [&]() -> asio::awaitable<std::optional<std::string>> {
            auto locking = handle->lock();
            auto locked = co_await std::move(locking);
            auto op = resolve_address(*locked, target);
            co_return co_await std::move(op);
        },
        asio::use_future);
    // The one sleeper is the limit on the request to the silent reporter.
    await_sleepers(1);
    // A short real wait shows that the resolution is held up by the silent reporter and has not
    // simply skipped it.
    EXPECT_NE(resolving.wait_for(50ms), std::future_status::ready);
    clock->advance(kAddressRequestLimit);
    ASSERT_EQ(resolving.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(resolving.get(), "198.51.100.9:4433");
    // The clock moved once, by one limit, so the second reporter answered without any further
    // virtual time.
    EXPECT_EQ(clock->now() - started, kAddressRequestLimit);
    // Ends the silent far end too, which is waiting for its connection to close.
    silent_client.close(0, "done");
}

TEST_F(RebalanceTest, ThePassesResolutionsShareOneBudget) {
    // Three dropped peers without an address, each in the reports of two
    // silent reporters: one resolution alone may wait 2 x 5 s. The pass waits
    // 10 s in all, not 30 s, and what it could not resolve stays unplanned.
    manager.max_local = 5;
    // Nothing is spawned to accept streams on these two links, so requests sent over them get no
    // answer.
    auto [silent_a, silent_a_server] = connect_pair();
    auto [silent_b, silent_b_server] = connect_pair();
    const auto reporters = sorted_valid_ids(2);
    add_entry(manager, reporters[0], PeerSlotKind::Local, silent_a);
    add_entry(manager, reporters[1], PeerSlotKind::Local, silent_b);
    auto live = live_connection();
    const auto zombies = sorted_valid_ids(3);
    // Two reporters and three idle peers fill the five local slots. Dropping the three frees three
    // slots, so each of them becomes a candidate that needs an address.
    for (const auto& z : zombies) add_entry(manager, z, PeerSlotKind::Local, live, manager.now_ms() - 700'000);
    with_db([&](storage::Storage& db) {
        // The records exist but hold no address, which forces the pass to ask the reporters.
        for (const auto& z : zombies) db.upsert_peer(z, {}, std::nullopt);
        db.add_peer_n2(reporters[0], zombies);
        db.add_peer_n2(reporters[1], zombies);
    });

    const auto started = clock->now();
    // Taken inside the task, at the moment the pass ends. The loop below may advance the clock
    // once more before it notices, and a reading taken there would be too late. It is read only
    // after the future is ready.
    runtime::Clock::Instant finished{};
    auto passing = asio::co_spawn(
        pool.io,
        [&]() -> asio::awaitable<RebalanceResult> {
            auto locking = handle->lock();
            auto locked = co_await std::move(locking);
            auto op = rebalance_slots(*locked, services);
            auto result = co_await std::move(op);
            finished = clock->now();
            co_return result;
        },
        asio::use_future);
    // Time moves on in small steps until the pass ends; a step the pass was
    // not yet waiting for only makes it end later, never earlier.
    for (int step = 0; step < 2'000 && passing.wait_for(1ms) != std::future_status::ready; ++step)
        clock->advance(100ms);
    ASSERT_EQ(passing.wait_for(60s), std::future_status::ready);
    const auto result = passing.get();
    // The lower bound shows that the pass really waited and used up its budget; the upper one
    // allows 5 s of slack for steps taken while the pass was not yet waiting.
    EXPECT_GE(finished - started, kResolveBudget);
    // Three resolutions one after another would take 3 x 10 s.
    EXPECT_LT(finished - started, kResolveBudget + 5s);
    EXPECT_TRUE(plan_peers(result).empty());
    silent_a.close(0, "done");
    silent_b.close(0, "done");
}

TEST_F(RebalanceTest, ServingDialsThePlanInOrderAndBoundsEachDial) {
    auto live = live_connection();
    auto ids = valid_ids(3);
    std::vector<NodeId> listed;
    with_db([&](storage::Storage& db) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            db.add_preferred_peer(ids[i], 1000 + i);
            db.upsert_peer(ids[i], {addr("198.51.100.1", static_cast<std::uint16_t>(5000 + i))}, std::nullopt);
        }
        listed = db.list_preferred_peers();
    });
    // The roles follow the preferred list, so the peer that hangs is tried after the one that
    // connects and before the one that is pending.
    auto connects = listed[0], hangs = listed[1], pending = listed[2];
    // Keeps the claim on this peer to the end of the test. Serving must then treat a connect to it
    // as already under way and leave it alone.
    auto held = manager.try_begin_connect(pending);
    ASSERT_TRUE(held);
    services.dial = [&](transport::EndpointAddr addr) -> asio::awaitable<transport::Connection> {
        if (addr.node_id == hangs) {
            // An hour is far beyond the dial limit, so only the limit can end this dial.
            auto sleeping = clock->sleep(std::chrono::hours(1));
            co_await std::move(sleeping);
        }
        co_return live;
    };
    auto serving = asio::co_spawn(
        pool.io,
        [&]() -> asio::awaitable<std::vector<NodeId>> {
            auto op = serve_rebalance_slots(handle, services);
            co_return co_await std::move(op);
        },
        asio::use_future);
    await_sleepers(2);  // the hanging dial and its limit
    clock->advance(kDialLimit);
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(serving.get(), std::vector<NodeId>{connects});
    // The first dial succeeded before the second began, and the claimed peer was not dialled at
    // all.
    EXPECT_EQ(services.dialled, (std::vector<NodeId>{connects, hangs}));
    EXPECT_EQ(services.registered, std::vector<NodeId>{connects});
    // The slot kind from the plan must reach the registration, or a preferred peer would later be
    // open to eviction.
    EXPECT_EQ(manager.connections.at(connects).slot_kind, PeerSlotKind::Preferred);
    // The dials are over: their peers are no longer pending.
    EXPECT_TRUE(manager.try_begin_connect(hangs).has_value());
}

// Four preferred peers at silent addresses: the command ends by its one
// limit, not after four dial limits in a row, and the next pass plans none
// of the peers whose dial failed.
TEST_F(RebalanceTest, SilentPlannedPeersCostOneCommandLimitAndAreNotPlannedAgain) {
    auto ids = valid_ids(4);
    with_db([&](storage::Storage& db) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            db.add_preferred_peer(ids[i], 1000 + i);
            db.upsert_peer(ids[i], {addr("198.51.100.1", static_cast<std::uint16_t>(5000 + i))}, std::nullopt);
        }
    });
    services.dial = [&](transport::EndpointAddr) -> asio::awaitable<transport::Connection> {
        auto sleeping = clock->sleep(std::chrono::hours(1));
        co_await std::move(sleeping);
        co_return transport::Connection{};
    };
    // Starts one serving command and returns its future. It is called twice, and the second
    // command meets what the first has recorded about failed peers.
    auto serve = [&] {
        return asio::co_spawn(
            pool.io,
            [&]() -> asio::awaitable<std::vector<NodeId>> {
                auto op = serve_rebalance_slots(handle, services);
                co_return co_await std::move(op);
            },
            asio::use_future);
    };
    auto started = clock->now();
    auto serving = serve();
    for (int i = 0; i < 10 && serving.wait_for(0ms) != std::future_status::ready; ++i) {
        // A dial in progress parks two sleeps, its own hour and its limit. Advancing before both
        // are there could miss the limit.
        await_sleepers(2);
        clock->advance(kDialLimit);
        // Gives the command real time to finish or begin its next dial, so the loop condition sees
        // the result instead of waiting for sleepers that no longer come.
        serving.wait_for(50ms);
    }
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(serving.get().empty());
    EXPECT_LE(clock->now() - started, kRebalanceCommandLimit);
    EXPECT_EQ(services.dialled.size(), 2u);  // 15 s each: the third has no time left
    // This mark is what keeps the same peers out of the next plan.
    for (const auto& id : services.dialled) EXPECT_TRUE(manager.is_likely_unreachable(id));

    // A copy, because the list is cleared before the second command.
    const auto tried = services.dialled;
    services.dialled.clear();
    auto again = serve();
    for (int i = 0; i < 10 && again.wait_for(0ms) != std::future_status::ready; ++i) {
        await_sleepers(2);
        clock->advance(kDialLimit);
        again.wait_for(50ms);
    }
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
    again.get();
    EXPECT_EQ(services.dialled.size(), 2u);  // the two not tried before
    // The other two were not marked by the first command, since it ended before reaching them, so
    // they get their turn now.
    for (const auto& id : services.dialled) EXPECT_TRUE(std::find(tried.begin(), tried.end(), id) == tried.end());
}

// A planned dial stores nothing: the plan's address (a peer's first one, or a
// route's) takes the place of none of the addresses stored for the peer.
TEST_F(RebalanceTest, APlannedDialLeavesThePeersStoredAddressesAsTheyWere) {
    const NodeId peer = valid_id();
    // Two addresses, while a plan entry holds one: a dial that stored its address would leave a
    // single one behind.
    const std::vector<SocketAddr> stored{addr("198.51.100.1", 5000), addr("198.51.100.2", 5000)};
    with_db([&](storage::Storage& db) {
        db.add_preferred_peer(peer, 1000);
        db.upsert_peer(peer, stored, std::nullopt);
    });
    // No dial function: every dial fails at once.
    EXPECT_TRUE(run(serve_rebalance_slots(handle, services)).empty());
    // Shows that the dial was tried, so the check on the record below means something.
    EXPECT_EQ(services.dialled, std::vector<NodeId>{peer});
    std::optional<types::PeerRecord> record;
    with_db([&](storage::Storage& db) { record = db.get_peer_record(peer); });
    ASSERT_TRUE(record);
    // Both addresses, in the same order.
    EXPECT_EQ(record->addresses, stored);
}

// A registration that fails after it entered the link leaves neither the
// mesh entry nor the connection behind, and the peer is not reported
// connected.
TEST_F(RebalanceTest, ALinkWhoseRegistrationFailsIsWithdrawnAndClosed) {
    auto pair = connect_pair();
    // Refers to the same connection that the dial hands over, so the test can see from here
    // whether the manager's side closed it.
    transport::Connection client = pair.first;
    const NodeId peer = valid_id();
    with_db([&](storage::Storage& db) {
        db.add_preferred_peer(peer, 1000);
        db.upsert_peer(peer, {addr("198.51.100.1", 5000)}, std::nullopt);
    });
    services.dial = [&](transport::EndpointAddr) -> asio::awaitable<transport::Connection> { co_return client; };
    // The mesh entry is made before the exception, so there is something to undo.
    services.fail_registration = true;
    EXPECT_TRUE(run(serve_rebalance_slots(handle, services)).empty());
    EXPECT_EQ(services.registered, std::vector<NodeId>{peer});
    // The entry is withdrawn through disconnect_peer, which clears the peer's reports as well, and
    // only once.
    EXPECT_EQ(services.disconnected, std::vector<NodeId>{peer});
    EXPECT_EQ(manager.connections.count(peer), 0u);
    const bool closed = run([&]() -> asio::awaitable<bool> {
        // The close information has a value only once the connection has ended. Removing the entry
        // would not show that, since this handle keeps the connection alive.
        auto asking = client.close_info();
        co_return (co_await std::move(asking)).has_value();
    }());
    EXPECT_TRUE(closed) << "the connection outlived its failed registration";
}

}  // namespace
}  // namespace nimbrel::connection::test
