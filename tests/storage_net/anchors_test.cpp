// Known anchors pruned to five, preferred peers, reconnect watchers and the
// cooldown windows, with every cut-off checked at its boundary.
#include "net_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

// Seeds the anchor table directly and reads back which ids survived, so that each test can set
// success counts and times the store's own contact path would not produce.
class AnchorsTest : public NetTest {
protected:
    // Known anchors as (id byte, success count, last seen), straight into the table.
    void seed_anchor(std::uint8_t n, std::int64_t successes, std::int64_t last_seen) {
        // Written as plain SQL because upsert_known_anchor starts a new row at count 1, stamps it
        // with the clock and prunes to five; the tests need chosen counts, old stamps and tables
        // of seven rows.
        auto st = db().prepare(
            "INSERT INTO known_anchors (node_id, addresses, last_seen_ms, success_count) VALUES (?1, '[]', ?2, ?3)");
        st.bind_all(id(n), last_seen, successes);
        st.exec();
    }
    std::vector<NodeId> anchor_ids() {
        std::vector<NodeId> out;
        // Ordered by id, so two snapshots can be compared as whole vectors whatever order the rows
        // were inserted in.
        auto st = db().prepare("SELECT node_id FROM known_anchors ORDER BY node_id");
        while (st.step()) out.push_back(blob_to_nodeid(st.blob_view(0)));
        return out;
    }
};

}  // namespace

TEST_F(AnchorsTest, AContactWhosePruneFailsLeavesNoSixthAnchor) {
    for (std::uint8_t n = 1; n <= 5; ++n) seed_anchor(n, 3, 100);
    // Makes every delete from the table abort. The table is full, so the contact below has to
    // prune, and the prune fails after the new row has gone in.
    db().exec("CREATE TRIGGER no_prune BEFORE DELETE ON known_anchors BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    EXPECT_THROW(s().upsert_known_anchor(id(6), {addr("192.0.2.6:4433")}), Error);
    const auto kept = anchor_ids();
    // The insert must be undone together with the failed prune: still five rows, and none of them
    // the new id.
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id(6)), 0);
}

TEST_F(AnchorsTest, ContactsCountUpAndReplaceAddresses) {
    s().upsert_known_anchor(id(1), {addr("192.0.2.1:4433")});
    EXPECT_EQ(int_cell("SELECT success_count FROM known_anchors WHERE node_id = ?1", id(1)), 1);
    EXPECT_EQ(int_cell("SELECT last_seen_ms FROM known_anchors WHERE node_id = ?1", id(1)),
              static_cast<std::int64_t>(now()));
    // Moves the clock so that the second contact's stamp can be told from the first one's.
    set_now(now() + 50);
    s().upsert_known_anchor(id(1), {addr("[2001:db8::7]:4433")});
    EXPECT_EQ(int_cell("SELECT success_count FROM known_anchors WHERE node_id = ?1", id(1)), 2);
    EXPECT_EQ(int_cell("SELECT last_seen_ms FROM known_anchors WHERE node_id = ?1", id(1)),
              static_cast<std::int64_t>(now()));
    // The later address list replaces the earlier one; a merge would still show 192.0.2.1.
    EXPECT_EQ(text_cell("SELECT addresses FROM known_anchors WHERE node_id = ?1", id(1)), R"(["[2001:db8::7]:4433"])");
}

TEST_F(AnchorsTest, ANewAnchorIsPrunedFromAFullTableOfBetterOnes) {
    // The new contact enters with count 1, below every seeded count, so it is the sixth row and
    // the one removed, although it was seen last. Success count ranks before recency.
    const std::int64_t counts[] = {3, 3, 2, 2, 2};
    for (std::uint8_t i = 0; i < 5; ++i) seed_anchor(static_cast<std::uint8_t>(i + 1), counts[i], 100 + i);
    auto before = anchor_ids();
    s().upsert_known_anchor(id(9), {});
    EXPECT_EQ(anchor_ids(), before);
}

TEST_F(AnchorsTest, AmongSingleContactsTheOldestGoes) {
    for (std::uint8_t i = 0; i < 5; ++i) seed_anchor(static_cast<std::uint8_t>(i + 1), 1, 100 + i);
    // All six rows now have count 1, so only the last-seen time decides, and the newcomer survives
    // this time.
    s().upsert_known_anchor(id(9), {});
    auto kept = anchor_ids();
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id(1)), 0);  // last seen at 100: the oldest
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id(9)), 1);
}

TEST_F(AnchorsTest, PruneRemovesTheExcessFewestSuccessesFirst) {
    for (std::uint8_t i = 0; i < 3; ++i) seed_anchor(static_cast<std::uint8_t>(i + 1), 1, 100);
    // Fewer rows than the limit: nothing is removed and the result is 0.
    EXPECT_EQ(s().prune_known_anchors(5), 0u);
    EXPECT_EQ(anchor_ids().size(), 3u);
    seed_anchor(4, 4, 100);
    seed_anchor(5, 4, 100);
    seed_anchor(6, 1, 50);  // count 1, oldest: first to go
    seed_anchor(7, 2, 10);
    // Seven rows against a limit of five, so two must go. Id 6 goes first (count 1, seen at 50),
    // then one of ids 1 to 3, which tie at count 1 and 100; the test leaves open which. Id 7 has
    // the oldest stamp of all, 10, but its count of 2 keeps it.
    EXPECT_EQ(s().prune_known_anchors(5), 2u);
    auto kept = anchor_ids();
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id(6)), 0);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), id(7)), 1);
}

TEST_F(AnchorsTest, ListIsAtMostFiveMostSuccessfulFirst) {
    for (std::uint8_t i = 1; i <= 7; ++i) seed_anchor(i, i, 100);
    // One readable address beside an unreadable one: only the bad entry is dropped, so the list
    // below has one address.
    auto st = db().prepare(R"(UPDATE known_anchors SET addresses = '["192.0.2.1:1","bad"]' WHERE node_id = ?1)");
    st.bind(1, id(7));
    st.exec();
    // Text that is no JSON at all costs the anchor its addresses, not its place in the list.
    auto st2 = db().prepare("UPDATE known_anchors SET addresses = 'not json' WHERE node_id = ?1");
    st2.bind(1, id(6));
    st2.exec();
    auto list = s().list_known_anchors();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].first, id(7));
    EXPECT_EQ(list[0].second.size(), 1u);
    EXPECT_EQ(list[1].first, id(6));
    EXPECT_TRUE(list[1].second.empty());
    // Counts run from 1 to 7 with the ids, so the five best are 7, 6, 5, 4, 3 and the last place
    // is id 3.
    EXPECT_EQ(list[4].first, id(3));
}

TEST_F(AnchorsTest, CooldownWindowsAreStrict) {
    constexpr std::uint64_t kWindow = 300'000;
    const std::uint64_t t0 = now();
    s().record_worm_miss(id(1));
    s().record_relay_miss(id(2));
    EXPECT_TRUE(s().is_worm_cooldown(id(1), kWindow));
    EXPECT_FALSE(s().is_worm_cooldown(id(3), kWindow));
    EXPECT_FALSE(s().is_worm_cooldown(id(2), kWindow));  // the tables are separate
    EXPECT_TRUE(s().is_relay_cooldown(id(2), kWindow));

    struct Case {
        std::uint64_t now;
        bool in_cooldown;
    };
    // A miss holds while less than the whole window has passed: at 299,999 after t0 the node is
    // still cooling down, at exactly 300,000 it is free. Both kinds of cooldown follow the same
    // rule.
    for (auto c : {Case{t0 + kWindow - 1, true}, Case{t0 + kWindow, false}, Case{t0 + kWindow + 1, false}}) {
        EXPECT_EQ(s().is_worm_cooldown(id(1), kWindow, c.now), c.in_cooldown) << c.now - t0;
        EXPECT_EQ(s().is_relay_cooldown(id(2), kWindow, c.now), c.in_cooldown) << c.now - t0;
    }

    // A new miss moves the window; the row stays one.
    s().record_worm_miss(id(1), t0 + kWindow);
    // Counted from the first miss this is 300,001 and would be outside the window; counted from
    // the new one it is 1.
    EXPECT_TRUE(s().is_worm_cooldown(id(1), kWindow, t0 + kWindow + 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM worm_cooldowns"), 1);

    // Pruning keeps a row stamped exactly at the cut-off.
    s().record_worm_miss(id(4), t0);
    // Two rows remain here: id 1 stamped t0 + kWindow and id 4 stamped t0. The first prune puts
    // the cut-off at t0, which spares id 4; one later, the cut-off is t0 + 1 and id 4 goes while
    // id 1 stays.
    EXPECT_EQ(s().prune_worm_cooldowns(kWindow, t0 + kWindow), 0u);
    EXPECT_EQ(s().prune_worm_cooldowns(kWindow, t0 + kWindow + 1), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM worm_cooldowns"), 1);
    // An age larger than any time never reaches past the rows.
    EXPECT_EQ(s().prune_worm_cooldowns(UINT64_MAX, t0), 0u);
}

TEST_F(AnchorsTest, StaleWatchersArePrunedAtTheirCutOff) {
    constexpr std::uint64_t kMonth = 2'592'000'000ULL;
    const std::uint64_t t0 = now();
    s().add_reconnect_watcher(id(1), id(2), t0 - kMonth - 1);  // older than 30 days
    s().add_reconnect_watcher(id(1), id(3), t0 - kMonth);      // exactly at the cut-off
    s().add_reconnect_watcher(id(4), id(2), t0);
    // Only the first row is older than the cut-off. The prune looks at age across all targets, so
    // the row of id 4 was considered as well and kept for being fresh.
    EXPECT_EQ(s().prune_stale_watchers(kMonth), 1u);
    auto watchers = s().get_reconnect_watchers(id(1));
    EXPECT_EQ(watchers, std::vector<NodeId>{id(3)});
}

TEST_F(AnchorsTest, WatchersRefreshAndClearPerTarget) {
    s().add_reconnect_watcher(id(1), id(2), 100);
    s().add_reconnect_watcher(id(1), id(2), 200);
    s().add_reconnect_watcher(id(1), id(3), 100);
    s().add_reconnect_watcher(id(5), id(2), 100);
    // Four calls but three rows: the repeated pair of target and watcher updates its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reconnect_watchers"), 3);
    // The other two rows are stamped 100, so a maximum of 200 can only come from the refreshed
    // one.
    EXPECT_EQ(count("SELECT MAX(added_at) FROM reconnect_watchers"), 200);
    s().clear_reconnect_watchers(id(1));
    EXPECT_TRUE(s().get_reconnect_watchers(id(1)).empty());
    // Id 2 also watched id 1. Clearing goes by target, so its watch on id 5 must survive.
    EXPECT_EQ(s().get_reconnect_watchers(id(5)), std::vector<NodeId>{id(2)});
}

TEST_F(AnchorsTest, PreferredPeersLatestAgreementFirst) {
    s().add_preferred_peer(id(1), 100);
    s().add_preferred_peer(id(2), 200);
    EXPECT_EQ(s().list_preferred_peers(), (std::vector<NodeId>{id(2), id(1)}));
    // A repeated agreement updates the time and moves the peer to the front; the count below shows
    // that no second row was added.
    s().add_preferred_peer(id(1), 300);
    EXPECT_EQ(s().list_preferred_peers(), (std::vector<NodeId>{id(1), id(2)}));
    EXPECT_EQ(s().count_preferred_peers(), 2u);
    EXPECT_TRUE(s().is_preferred_peer(id(2)));
    s().remove_preferred_peer(id(2));
    // Id 9 was never added. Removing it must do nothing, which the final count of 1 confirms.
    s().remove_preferred_peer(id(9));
    EXPECT_FALSE(s().is_preferred_peer(id(2)));
    EXPECT_EQ(s().count_preferred_peers(), 1u);
}
