// Circle membership: a member added to a circle this node administers gets
// the current seed (a member key and a distribution post only it and the
// author open); a removal moves the key to a new epoch for the others,
// keeps the old seeds, and fails loudly when the new epoch cannot be
// written, leaving the old one whole (the post that hands the new seed over
// is stored in the same commit); rotations of one circle never
// interleave; deleting a circle takes every own key of its name along.
#include <future>

#include "people_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

TEST(CircleMembers, AddWrapsTheCurrentSeedForTheNewMemberOnly) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    const Author a = make_author();
    const Author outsider = make_author();

    EXPECT_EQ(f.ok("add_circle_member", member_args("Family", a.id)), nullptr);
    EXPECT_EQ(members_of(f, "Family"), std::vector<NodeId>{a.id});
    EXPECT_EQ(key_members(f, c.group, 1), sorted({n.node_id, a.id}));
    auto keys = with_db(f, [&](storage::Storage& db) { return db.get_my_group_member_key(c.group, 1, a.id); });
    ASSERT_TRUE(keys);
    EXPECT_EQ(crypto::unwrap_group_key(a.seed, n.default_posting_id, keys->wrapped_group_key), c.seed);

    auto posts = distributions(f);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].post.author, n.default_posting_id);
    auto opened = open_as(posts[0], a);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->group_seed, c.seed);
    EXPECT_EQ(opened->epoch, 1u);
    EXPECT_EQ(opened->circle_name, "Family");
    EXPECT_FALSE(open_as(posts[0], outsider));

    // Twice: one membership row, a further distribution, the epoch unchanged.
    EXPECT_EQ(f.ok("add_circle_member", member_args("Family", a.id)), nullptr);
    EXPECT_EQ(members_of(f, "Family"), std::vector<NodeId>{a.id});
    EXPECT_EQ(distributions(f).size(), 2u);
    EXPECT_EQ(group_record(f, c.group)->epoch, 1u);
}

TEST(CircleMembers, WithoutAKeyOfOursOnlyTheMembershipChanges) {
    // No key at all, a key under another admin, and a name without a circle row.
    CommandFixture f;
    const Author other_admin = make_author();
    make_circle(f, "Theirs", other_admin.id);
    with_db(f, [](storage::Storage& db) {
        db.create_circle("Bare");
        return 0;
    });
    const Author a = make_author();
    node::test::LogCapture log({"node"});
    for (const char* circle : {"Bare", "Theirs", "Nowhere"}) {
        SCOPED_TRACE(circle);
        EXPECT_EQ(f.ok("add_circle_member", member_args(circle, a.id)), nullptr);
        EXPECT_EQ(members_of(f, circle), std::vector<NodeId>{a.id});
        EXPECT_EQ(f.ok("remove_circle_member", member_args(circle, a.id)), nullptr);
        EXPECT_TRUE(members_of(f, circle).empty());
    }
    EXPECT_TRUE(distributions(f).empty());
    const auto theirs = with_db(f, [](storage::Storage& db) {
        auto st = db.db().prepare("SELECT epoch FROM group_keys WHERE circle_name = 'Theirs'");
        return st.step() ? st.u64(0) : 0;
    });
    EXPECT_EQ(theirs, 1u);
    EXPECT_EQ(log.count("Rotated group key"), 0u);
}

TEST(CircleMembers, RemovalRotatesForTheRemainingMembersAndKeepsOldSeeds) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    const Author a = make_author();
    const Author b = make_author();
    f.ok("add_circle_member", member_args("Family", a.id));
    f.ok("add_circle_member", member_args("Family", b.id));
    node::test::LogCapture log({"node"});

    EXPECT_EQ(f.ok("remove_circle_member", member_args("Family", b.id)), nullptr);
    EXPECT_EQ(members_of(f, "Family"), std::vector<NodeId>{a.id});
    auto record = group_record(f, c.group);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->epoch, 2u);
    EXPECT_NE(record->group_public_key, crypto::public_key_from_seed(c.seed));
    EXPECT_EQ(seed_epochs(f, c.group), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(key_members(f, c.group, 2), sorted({n.node_id, a.id}));
    EXPECT_EQ(key_members(f, c.group, 1), sorted({n.node_id, a.id, b.id}));
    EXPECT_EQ(log.count("Rotated group key circle=Family epoch=2"), 1u);

    auto posts = distributions(f);
    const auto rotated = std::find_if(posts.begin(), posts.end(), [&](const Distribution& d) {
        return open_as(d, a) && open_as(d, a)->epoch == 2;
    });
    ASSERT_NE(rotated, posts.end());
    EXPECT_EQ(rotated->recipients, sorted({n.node_id, a.id, n.default_posting_id}));
    EXPECT_FALSE(open_as(*rotated, b));
    const auto new_seed = with_db(f, [&](storage::Storage& db) { return db.get_group_seed(c.group, 2); });
    ASSERT_TRUE(new_seed);
    EXPECT_EQ(open_as(*rotated, a)->group_seed, *new_seed);

    // Removing someone who is no member still moves the key on.
    EXPECT_EQ(f.ok("remove_circle_member", member_args("Family", b.id)), nullptr);
    EXPECT_EQ(group_record(f, c.group)->epoch, 3u);
    EXPECT_EQ(seed_epochs(f, c.group), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(CircleMembers, AMemberIdThatIsNoKeyIsLeftOutOfEveryLaterEpoch) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    const Author a = make_author();
    const Author b = make_author();
    // The first small y for which no x exists: no point of the curve.
    NodeId no_key{};
    while (crypto::is_valid_ed25519_public_key(no_key)) ++no_key[0];
    f.ok("add_circle_member", member_args("Family", a.id));
    f.ok("add_circle_member", member_args("Family", b.id));
    node::test::LogCapture log({"node"});

    EXPECT_EQ(f.ok("add_circle_member", member_args("Family", no_key)), nullptr);
    EXPECT_EQ(members_of(f, "Family"), sorted({a.id, b.id, no_key}));
    EXPECT_EQ(log.count("failed to build key-distribution post"), 1u);

    for (std::uint64_t epoch : {2u, 3u}) {
        SCOPED_TRACE(epoch);
        EXPECT_EQ(f.ok("remove_circle_member", member_args("Family", epoch == 2 ? b.id : a.id)), nullptr);
        EXPECT_EQ(group_record(f, c.group)->epoch, epoch);
    }
    EXPECT_EQ(key_members(f, c.group, 2), sorted({n.node_id, a.id}));
    EXPECT_EQ(key_members(f, c.group, 3), std::vector<NodeId>{n.node_id});
    EXPECT_EQ(log.count("Skipped circle member without a valid key"), 2u);
}

TEST(CircleMembers, AFailedRotationIsReportedAndLeavesTheOldEpochWhole) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    const Author a = make_author();
    const Author b = make_author();
    f.ok("add_circle_member", member_args("Family", a.id));
    f.ok("add_circle_member", member_args("Family", b.id));
    const auto before = group_record(f, c.group);
    const std::size_t posts_before = distributions(f).size();
    refuse_inserts(f, "group_seeds", "NEW.epoch = 2");

    EXPECT_EQ(f.error("remove_circle_member", member_args("Family", b.id)), "group key rotation failed: refused");
    EXPECT_EQ(members_of(f, "Family"), std::vector<NodeId>{a.id});  // removed all the same
    EXPECT_EQ(group_record(f, c.group), before);
    EXPECT_EQ(seed_epochs(f, c.group), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(key_members(f, c.group, 2).empty());
    EXPECT_EQ(key_members(f, c.group, 1), sorted({n.node_id, a.id, b.id}));
    EXPECT_EQ(distributions(f).size(), posts_before);

    // A failed key lookup is a failure too, not a removal without rotation.
    with_db(f, [](storage::Storage& db) {
        db.db().exec("DROP TRIGGER refuse_group_seeds; ALTER TABLE group_keys RENAME TO group_keys_away;");
        return 0;
    });
    const std::string text = f.error("remove_circle_member", member_args("Family", a.id));
    EXPECT_EQ(text.rfind("group key rotation failed: ", 0), 0u) << text;
    EXPECT_TRUE(members_of(f, "Family").empty());
}

// The distribution post is stored in the new epoch's commit: the seed
// trigger above leaves no post behind, and a post that cannot be stored is
// rolled back alone, the new epoch standing whole.
TEST(CircleMembers, ADistributionPostThatCannotBeStoredLeavesTheNewEpochWhole) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    const Author a = make_author();
    const Author b = make_author();
    f.ok("add_circle_member", member_args("Family", a.id));
    f.ok("add_circle_member", member_args("Family", b.id));
    const std::size_t posts_before = distributions(f).size();
    refuse_inserts(f, "posts");

    EXPECT_EQ(f.ok("remove_circle_member", member_args("Family", b.id)), nullptr);
    EXPECT_EQ(group_record(f, c.group)->epoch, 2u);
    EXPECT_EQ(seed_epochs(f, c.group), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(key_members(f, c.group, 2), sorted({n.node_id, a.id}));
    EXPECT_EQ(distributions(f).size(), posts_before);
}

TEST(CircleMembers, RotationsOfOneCircleRunOneAfterTheOther) {
    CommandFixture f;
    const Circle c = make_circle(f, "Family");
    std::vector<Author> members;
    for (int i = 0; i < 6; ++i) {
        members.push_back(make_author());
        f.ok("add_circle_member", member_args("Family", members.back().id));
    }
    std::vector<std::future<Answer>> running;
    for (const auto& m : members) running.push_back(f.dispatcher().call("remove_circle_member", member_args("Family", m.id)));
    for (auto& r : running) {
        const Answer answer = r.get();
        EXPECT_TRUE(answer.ok) << answer.error_text();
    }
    // Each rotation read the epoch the one before it wrote.
    EXPECT_EQ(group_record(f, c.group)->epoch, 7u);
    EXPECT_EQ(seed_epochs(f, c.group), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(key_members(f, c.group, 7), std::vector<NodeId>{f.node()->node_id});
}

TEST(CircleMembers, DeleteTakesEveryOwnKeyOfTheNameAndLeavesProfilesAndOthersKeys) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle first = make_circle(f, "Family");
    const Circle second = make_circle(f, "Family");  // a second own key of the same name
    const Author other_admin = make_author();
    const Circle theirs = make_circle(f, "Family", other_admin.id);
    const Circle kept = make_circle(f, "Friends");
    const Author a = make_author();
    f.ok("add_circle_member", member_args("Family", a.id));
    f.ok("set_circle_profile", {{"circleName", "Family"}, {"displayName", "Fam"}, {"bio", ""}});

    EXPECT_EQ(f.ok("delete_circle", {{"name", "Family"}}), nullptr);
    EXPECT_FALSE(group_record(f, first.group));
    EXPECT_FALSE(group_record(f, second.group));
    for (const auto& g : {first.group, second.group}) {
        EXPECT_TRUE(seed_epochs(f, g).empty());
        EXPECT_TRUE(key_members(f, g, 1).empty());
    }
    EXPECT_TRUE(group_record(f, theirs.group));
    EXPECT_TRUE(group_record(f, kept.group));
    EXPECT_TRUE(members_of(f, "Family").empty());
    const auto circles = with_db(f, [](storage::Storage& db) { return db.list_circles(); });
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_EQ(circles[0].name, "Friends");
    EXPECT_TRUE(with_db(f, [&](storage::Storage& db) { return db.get_circle_profile(n.node_id, "Family"); }));
    EXPECT_EQ(distributions(f).size(), 1u);

    // A circle that is not there.
    EXPECT_EQ(f.ok("delete_circle", {{"name", "Family"}}), nullptr);
}

TEST(CircleMembers, ADeleteThatFailsLeavesTheKeysInPlace) {
    CommandFixture f;
    const Circle c = make_circle(f, "Family");
    with_db(f, [](storage::Storage& db) {
        db.db().exec("CREATE TRIGGER refuse_circle_delete BEFORE DELETE ON circles "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        return 0;
    });
    EXPECT_EQ(f.error("delete_circle", {{"name", "Family"}}), "refused");
    EXPECT_TRUE(group_record(f, c.group));
    EXPECT_EQ(seed_epochs(f, c.group), std::vector<std::uint64_t>{1});
}

TEST(CircleMembers, MalformedIdsChangeNothing) {
    CommandFixture f;
    make_circle(f, "Family");
    for (const char* command : {"add_circle_member", "remove_circle_member"}) {
        EXPECT_EQ(f.error(command, {{"circleName", "Family"}, {"nodeIdHex", std::string(62, 'a')}}),
                  "expected 32 bytes, got 31");
    }
    EXPECT_TRUE(members_of(f, "Family").empty());
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
