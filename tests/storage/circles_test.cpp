// Circles, members and the three forms of circle profiles.
#include <gtest/gtest.h>

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ids.hpp"
#include "temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::TempDb;
using nimbrel::storage::testing::blob;
using nimbrel::storage::testing::group;
using nimbrel::storage::testing::node;

// Creating an existing circle again is accepted and changes nothing: the second "friends" at time
// 200 leaves created_at at 100. Adding node(2) twice likewise gives one membership.
TEST(Circles, CreateKeepsFirstTimeAndNamesAreCaseSensitiveInByteOrder) {
    TempDb t;
    auto s = t.open();
    t.set_now(100);
    s->create_circle("friends");
    t.set_now(200);
    s->create_circle("friends");
    s->create_circle("Friends");
    s->create_circle("work");
    s->add_circle_member("friends", node(1));
    s->add_circle_member("friends", node(2));
    s->add_circle_member("friends", node(2));

    auto circles = s->list_circles();
    ASSERT_EQ(circles.size(), 3u);
    // In byte order upper-case letters sort before lower-case ones, so "Friends" (F is 0x46) comes
    // ahead of "friends" (f is 0x66).
    EXPECT_EQ(circles[0].name, "Friends");
    EXPECT_EQ(circles[1].name, "friends");
    EXPECT_EQ(circles[2].name, "work");
    EXPECT_EQ(circles[1].created_at, 100u);
    // The members are sorted on a copy because the test does not rely on the order in which the
    // store returns them.
    auto members = circles[1].members;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<nimbrel::types::NodeId>{node(1), node(2)}));
    EXPECT_TRUE(circles[0].members.empty());
}

// Membership rows do not need a circle row. Members added early can be read by name, stay out of
// list_circles(), and show up once the circle is created.
TEST(Circles, MembersOfANameWithoutCircleAndDeletionKeepsProfiles) {
    TempDb t;
    auto s = t.open();
    s->add_circle_member("later", node(7));
    EXPECT_EQ(s->get_circle_members("later"), std::vector{node(7)});
    EXPECT_TRUE(s->list_circles().empty());
    s->create_circle("later");
    EXPECT_EQ(s->list_circles().at(0).members, std::vector{node(7)});

    nimbrel::types::CircleProfile p;
    p.author = node(1);
    p.circle_name = "later";
    p.display_name = "Me";
    p.updated_at = 5;
    s->set_circle_profile(p);

    // Deleting removes the circle and its members but not its profiles. Creating the name again
    // makes the difference visible: the member list starts empty, while the profile stored earlier
    // is still found.
    s->delete_circle("later");
    s->create_circle("later");
    EXPECT_TRUE(s->get_circle_members("later").empty());
    EXPECT_TRUE(s->get_circle_profile(node(1), "later").has_value());

    s->remove_circle_member("later", node(9));  // absent: no error
}

TEST(Circles, MemberOfWrongLengthFailsTheList) {
    TempDb t;
    auto s = t.open();
    s->add_circle_member("c", node(1));
    // Raw SQL writes a two-byte id beside the valid one. A single malformed row must fail the
    // whole read instead of being dropped without notice, and the error gives the length found.
    s->db().exec("INSERT INTO circle_members VALUES ('c', x'0102', 1)");
    try {
        s->get_circle_members("c");
        FAIL();
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid node id length: 2");
    }
}

// One author and circle name share a single stored profile, which can hold plain fields, encrypted
// fields or both. Each store call replaces the whole of it, so nothing from the previous form may
// survive.
TEST(CircleProfiles, FormsReplaceEachOtherWhole) {
    TempDb t;
    auto s = t.open();
    nimbrel::types::CircleProfile plain;
    plain.author = node(1);
    plain.circle_name = "c";
    plain.display_name = "Ann";
    plain.bio = "bio";
    plain.avatar_cid = blob(9);
    plain.updated_at = 300;
    const std::vector<std::uint8_t> wrapped(60, 0xab);

    // Plain and encrypted, stored under the author argument, not the profile's own.
    nimbrel::types::CircleProfile foreign = plain;
    // The profile names node(5) while the call passes node(1). The lookups below show that the
    // argument decides the key and that nothing is filed under node(5).
    foreign.author = node(5);
    s->store_remote_circle_profile(node(1), "c", foreign, "cipher", wrapped, group(3), 2);
    EXPECT_FALSE(s->get_circle_profile(node(5), "c"));
    auto got = s->get_circle_profile(node(1), "c");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->display_name, "Ann");
    EXPECT_EQ(got->avatar_cid, blob(9));
    auto enc = s->get_encrypted_circle_profile(node(1), "c");
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->encrypted_payload, "cipher");
    EXPECT_EQ(enc->wrapped_cek, wrapped);
    EXPECT_EQ(enc->group_id, group(3));
    EXPECT_EQ(enc->epoch, 2u);

    // Plain over it clears the encrypted columns.
    s->set_circle_profile(plain);
    EXPECT_FALSE(s->get_encrypted_circle_profile(node(1), "c"));

    // Encrypted only, with an older time, still replaces and blanks the plain columns.
    s->store_encrypted_circle_profile(node(1), "c", "cipher2", wrapped, group(3), 3, 100);
    // The plain lookup still finds an entry when only the encrypted form is stored, so a result
    // does not mean that there is readable content. updated_at falls from 300 to 100, which shows
    // that the last write wins whatever its time.
    got = s->get_circle_profile(node(1), "c");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->display_name, "");
    EXPECT_EQ(got->bio, "");
    EXPECT_FALSE(got->avatar_cid);
    EXPECT_EQ(got->updated_at, 100u);
    EXPECT_EQ(s->get_encrypted_circle_profile(node(1), "c")->encrypted_payload, "cipher2");

    s->delete_circle_profile(node(1), "c");
    EXPECT_FALSE(s->get_circle_profile(node(1), "c"));
}

TEST(CircleProfiles, ListIsNewestFirstAndBadAvatarReadsAsNone) {
    TempDb t;
    auto s = t.open();
    // The first element fixes the type as a pair of text and int, which lets the others be bare
    // braces. The times are out of step with the names, so neither insertion order nor name order
    // could pass for newest first (30, 20, 10).
    for (auto [name, time] : {std::pair{"a", 10}, {"b", 30}, {"c", 20}}) {
        nimbrel::types::CircleProfile p;
        p.author = node(1);
        p.circle_name = name;
        p.updated_at = static_cast<std::uint64_t>(time);
        s->set_circle_profile(p);
    }
    // A two-byte avatar id is read as no avatar and the profile stays in the list, unlike a
    // malformed member id, which makes the read throw.
    s->db().exec("UPDATE circle_profiles SET avatar_cid = x'0102' WHERE circle_name = 'a'");
    auto list = s->list_circle_profiles_for_author(node(1));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].circle_name, "b");
    EXPECT_EQ(list[1].circle_name, "c");
    EXPECT_EQ(list[2].circle_name, "a");
    EXPECT_FALSE(list[2].avatar_cid);
    EXPECT_FALSE(s->get_circle_profile(node(2), "a"));
}
