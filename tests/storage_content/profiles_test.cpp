// Profiles: the newer profile wins, the form peers send each other never
// blanks a stored name and bio, damaged columns read by their rules, and the
// name, bio and avatar an author shows a viewer.
#include <gtest/gtest.h>

#include <functional>

#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

namespace {

using nimbrel::storage::DisplayInfo;
using nimbrel::storage::testing::blob;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::PublicProfile;

PublicProfile full_profile(int n, std::uint64_t updated_at, std::string name) {
    PublicProfile p;
    p.node_id = node(n);
    p.display_name = std::move(name);
    // Reads p.display_name and not name, which was moved from on the line before.
    p.bio = "bio of " + p.display_name;
    p.updated_at = updated_at;
    p.anchors = {node(50), node(51)};
    p.recent_peers = {node(52)};
    // The same id twice: profiles must read back equal to what was stored, so the repeat has to
    // survive storage.
    p.preferred_peers = {node(53), node(53)};
    p.public_visible = true;
    p.avatar_cid = blob(n);
    return p;
}

// A profile is refused, with false, only when its time is below the stored one. An accepted
// profile replaces each field, and the row is never merged with the old lists.
TEST(Profiles, TheNewerOrEqualProfileReplacesTheWholeRow) {
    TempDb t;
    auto s = t.open();
    const auto stored = full_profile(1, 200, "Ada");
    ASSERT_TRUE(s->store_profile(stored));
    EXPECT_EQ(s->get_profile(node(1)), stored);

    PublicProfile older = full_profile(1, 100, "Old");
    EXPECT_FALSE(s->store_profile(older));
    EXPECT_EQ(s->get_profile(node(1)), stored);

    // Equal time replaces; lists and avatar given as empty are cleared.
    PublicProfile same_time;
    same_time.node_id = node(1);
    // The name is set and only the bio is empty. That is not the nameless form peers send, so the
    // stored bio is cleared and not kept.
    same_time.display_name = "Ada L.";
    same_time.updated_at = 200;
    same_time.public_visible = false;
    EXPECT_TRUE(s->store_profile(same_time));
    EXPECT_EQ(s->get_profile(node(1)), same_time);

    const auto newer = full_profile(1, 300, "Ada K.");
    EXPECT_TRUE(s->store_profile(newer));
    EXPECT_EQ(s->get_profile(node(1)), newer);
    // One entry after three accepted writes: each replaced the row of the node and none added
    // another.
    EXPECT_EQ(s->list_profiles(), std::vector{newer});
}

TEST(Profiles, ThePeerFormKeepsTheStoredNameBioAndAvatar) {
    TempDb t;
    auto s = t.open();
    const auto named = full_profile(1, 200, "Ada");
    ASSERT_TRUE(s->store_profile(named));

    // Time 300 passes the age rule against the stored 200, so the test below is about the blanked
    // fields alone.
    PublicProfile sent = nimbrel::types::sanitized_for_network_broadcast(full_profile(1, 300, "Ada"));
    // Anchors, recent peers and visibility differ from the stored row, to show that they are taken
    // from the sent form while name, bio and avatar are kept.
    sent.anchors = {node(60)};
    sent.recent_peers = {};
    sent.public_visible = false;
    // Guards the premise: if the broadcast form still carried a name, bio or avatar, the merge
    // below would not be tested.
    ASSERT_TRUE(sent.display_name.empty() && sent.bio.empty() && !sent.avatar_cid);
    EXPECT_TRUE(s->store_profile(sent));

    PublicProfile expected = sent;
    expected.display_name = "Ada";
    expected.bio = "bio of Ada";
    expected.avatar_cid = blob(1);
    EXPECT_EQ(s->get_profile(node(1)), expected);

    // Still subject to the age rule.
    auto stale = sent;
    // 250 is later than the first profile's 200 but earlier than the 300 just sent. Its refusal
    // shows that the merged write also moved the stored time forward.
    stale.updated_at = 250;
    stale.anchors = {};
    EXPECT_FALSE(s->store_profile(stale));
    EXPECT_EQ(s->get_profile(node(1)), expected);

    // Without a stored row it is stored as it came.
    auto first = nimbrel::types::sanitized_for_network_broadcast(full_profile(2, 10, "Bo"));
    // With nothing stored there is nothing to keep, so the blanks are saved and the profile reads
    // back without a name.
    EXPECT_TRUE(s->store_profile(first));
    EXPECT_EQ(s->get_profile(node(2)), first);

    // A signed profile whose author cleared name and bio does clear them.
    PublicProfile cleared;
    cleared.node_id = node(1);
    cleared.updated_at = 400;
    // The profile is as blank as the peer form, so the choice of method decides: store_profile
    // would keep the old name, bio and avatar, store_signed_profile takes the blanks as the
    // author's wish.
    EXPECT_TRUE(s->store_signed_profile(cleared));
    EXPECT_EQ(s->get_profile(node(1)), cleared);
    // The signed path skips the keeping of blanks but not the age rule: 399 is below the stored
    // 400.
    EXPECT_FALSE(s->store_signed_profile(full_profile(1, 399, "Late")));
}

TEST(Profiles, DamagedColumnsReadByTheirRules) {
    struct Case {
        const char* name;
        std::string set;  // SET clause applied to the stored row
        bool fails;
        const char* error;
        std::function<void(PublicProfile&)> expect;
    };
    // Damage to either peer list, the visibility flag or the avatar falls back to a default, while
    // a name, time or anchors column of the wrong type fails the read. A blob therefore empties
    // preferred peers but is an error in anchors. Inside a readable anchors list only the bad id
    // is dropped: 63 digits go, and the 64 threes stay as 32 bytes of 0x33.
    const std::vector<Case> cases = {
        {"recent peers not JSON", "recent_peers = 'not json'", false, "",
         [](PublicProfile& p) { p.recent_peers = {}; }},
        {"preferred peers a blob", "preferred_peers = x'00'", false, "",
         [](PublicProfile& p) { p.preferred_peers = {}; }},
        {"anchors with a short id beside a valid one",
         "anchors = '[\"" + std::string(63, 'b') + "\",\"" + std::string(62, '3') + "33\"]'", false, "",
         [](PublicProfile& p) {
             nimbrel::types::NodeId id;
             id.fill(0x33);
             p.anchors = {id};
         }},
        {"visibility flag text", "public_visible = 'no'", false, "", [](PublicProfile& p) { p.public_visible = true; }},
        {"visibility flag zero", "public_visible = 0", false, "", [](PublicProfile& p) { p.public_visible = false; }},
        {"avatar of 31 bytes", "avatar_cid = zeroblob(31)", false, "", [](PublicProfile& p) { p.avatar_cid.reset(); }},
        {"avatar text", "avatar_cid = 'cid'", false, "", [](PublicProfile& p) { p.avatar_cid.reset(); }},
        {"anchors a blob", "anchors = x'00'", true, nullptr, nullptr},
        {"name a blob", "display_name = x'41'", true, nullptr, nullptr},
        {"time text", "updated_at = 'soon'", true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb t;
        auto s = t.open();
        auto p = full_profile(1, 200, "Ada");
        ASSERT_TRUE(s->store_profile(p));
        // No WHERE clause is needed, as the database holds a single profile.
        s->db().exec("UPDATE profiles SET " + c.set);
        if (c.fails) {
            EXPECT_THROW(s->get_profile(node(1)), nimbrel::Error);
            // The list does not leave out the damaged row, so one such row makes the whole list
            // fail.
            EXPECT_THROW(s->list_profiles(), nimbrel::Error);
            // The failing cases have no expect function, and calling an empty std::function would
            // throw.
            continue;
        }
        // Applies to the profile in memory the change that the damage should cause, so the
        // comparison also shows that the other fields are untouched.
        c.expect(p);
        EXPECT_EQ(s->get_profile(node(1)), p);
        EXPECT_EQ(s->list_profiles(), std::vector{p});
    }
}

TEST(Profiles, AStoredTimeThatDoesNotReadDoesNotHoldAProfileBack) {
    TempDb t;
    auto s = t.open();
    ASSERT_TRUE(s->store_profile(full_profile(1, 200, "Ada")));
    s->db().exec("UPDATE profiles SET updated_at = 'later'");
    // Time 5 would lose to the original 200. It is accepted because the stored time is now text
    // and gives nothing to compare with.
    const auto p = full_profile(1, 5, "Bea");
    EXPECT_TRUE(s->store_profile(p));
    EXPECT_EQ(s->get_profile(node(1)), p);
}

TEST(Profiles, AShortNodeIdFailsReadsButNotTheNeverFailingLookups) {
    TempDb t;
    auto s = t.open();
    ASSERT_TRUE(s->store_profile(full_profile(1, 200, "Ada")));
    // A node id of 5 bytes, the length that the message below must name.
    s->db().exec("INSERT INTO profiles (node_id, display_name, updated_at) VALUES (x'0102030405', 'x', 1)");
    try {
        s->list_profiles();
        ADD_FAILURE() << "the short id was skipped";
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid node id length: 5");
    }

    // These lookups ask for one node, so the short id elsewhere in the table does not disturb
    // them.
    EXPECT_EQ(s->get_display_name(node(1)), "Ada");
    EXPECT_EQ(s->get_peer_anchors(node(1)), (std::vector{node(50), node(51)}));
    EXPECT_EQ(s->get_recent_peers(node(1)), std::vector{node(52)});
    // A node without a row gives no name and empty lists, not an error.
    EXPECT_EQ(s->get_display_name(node(2)), std::nullopt);
    EXPECT_TRUE(s->get_peer_anchors(node(2)).empty());
    EXPECT_TRUE(s->get_recent_peers(node(2)).empty());
    EXPECT_EQ(s->get_profile(node(2)), std::nullopt);

    // The same kinds of damage to name and anchors make get_profile throw. These lookups answer as
    // if nothing were stored, so a caller cannot tell damage from absence.
    s->db().exec("UPDATE profiles SET anchors = x'00', recent_peers = 7, display_name = x'41'");
    EXPECT_EQ(s->get_display_name(node(1)), std::nullopt);
    EXPECT_TRUE(s->get_peer_anchors(node(1)).empty());
    EXPECT_TRUE(s->get_recent_peers(node(1)).empty());
}

class ResolveDisplay : public ::testing::Test {
protected:
    void SetUp() override { s = t.open(); }

    // The time also picks the avatar, so blob(20) in a result identifies the profile written at
    // time 20.
    void circle_profile(const std::string& circle, const std::string& name, std::uint64_t at) {
        nimbrel::types::CircleProfile p;
        p.author = author;
        p.circle_name = circle;
        p.display_name = name;
        p.bio = "in " + circle;
        p.avatar_cid = blob(static_cast<int>(at));
        p.updated_at = at;
        s->set_circle_profile(p);
    }

    TempDb t;
    // Declared after t, so it is destroyed first and the database is closed before the TempDb
    // goes.
    std::unique_ptr<nimbrel::storage::Storage> s;
    const nimbrel::types::NodeId author = node(1);
    const nimbrel::types::NodeId viewer = node(2);
};

TEST_F(ResolveDisplay, ANamedCircleProfileListingTheViewerComesFirst) {
    // With neither a circle profile nor a public one, the answer is an empty record and not an
    // error.
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), DisplayInfo{});
    ASSERT_TRUE(s->store_profile(full_profile(1, 10, "Public Ada")));
    const DisplayInfo public_info{"Public Ada", "bio of Public Ada", blob(1)};
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), public_info);

    s->add_circle_member("close", viewer);
    s->add_circle_member("others", node(3));
    // At 50 this is newer than the 20 of "close", so it would win if membership were not checked
    // before age.
    circle_profile("others", "Not for you", 50);  // a circle without the viewer
    circle_profile("close", "Close Ada", 20);
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), (DisplayInfo{"Close Ada", "in close", blob(20)}));

    // A newer matching row with an empty name (held only encrypted) hands over
    // to the public profile even though an older named one also matches.
    s->add_circle_member("work", viewer);
    // 30 is later than the 20 of "close", so this row is the one chosen, and its empty name then
    // leads to the public profile.
    s->store_encrypted_circle_profile(author, "work", "sealed", {}, nimbrel::storage::testing::group(1), 1, 30);
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), public_info);
}

TEST_F(ResolveDisplay, AHiddenPublicProfileShowsNothing) {
    auto p = full_profile(1, 10, "Ada");
    p.public_visible = false;
    ASSERT_TRUE(s->store_profile(p));
    // Hiding takes away name, bio and avatar together, although all three are stored.
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), DisplayInfo{});

    s->add_circle_member("close", viewer);
    circle_profile("close", "Close Ada", 20);
    // The flag governs the public profile only; a circle profile that matches the viewer is still
    // shown.
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), (DisplayInfo{"Close Ada", "in close", blob(20)}));
}

TEST_F(ResolveDisplay, OnAMembersNodeTheCircleProfileOfAGroupKeyWithTheAuthorAsAdminIsShown) {
    ASSERT_TRUE(s->store_profile(full_profile(1, 10, "Public Ada")));
    const DisplayInfo public_info{"Public Ada", "bio of Public Ada", blob(1)};
    // The viewer's node lists no members of the author's circle.
    circle_profile("close", "Close Ada", 20);
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), public_info);

    // A key of another admin for a circle of that name shows nothing more.
    nimbrel::types::GroupKeyRecord other;
    other.group_id = nimbrel::storage::testing::group(2);
    other.circle_name = "close";
    other.group_public_key.fill(2);
    // Only the admin is wrong here: the circle name fits, so this isolates the check that the
    // admin is the author.
    other.admin = node(9);
    s->create_group_key(other, std::nullopt);
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), public_info);

    nimbrel::types::GroupKeyRecord held;
    held.group_id = nimbrel::storage::testing::group(3);
    held.circle_name = "close";
    held.group_public_key.fill(3);
    held.admin = author;
    s->create_group_key(held, std::nullopt);
    // Still no circle member has been added. Holding a key for the circle with the author as its
    // admin stands in for the membership list.
    EXPECT_EQ(s->resolve_display_for_peer(author, viewer), (DisplayInfo{"Close Ada", "in close", blob(20)}));
    // Never what an author shows others, to the author itself.
    EXPECT_EQ(s->resolve_display_for_peer(author, author), public_info);
}

}  // namespace
