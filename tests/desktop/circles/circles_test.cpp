// create_circle, list_circles and delete_circle_profile: a fresh group key
// on every call (admin the network id, epoch 1), a member key for us and
// each member that is a public key, one distribution post by the default
// persona that the members open; a failing own member key leaves no key
// and no seed; a withdrawn circle profile takes both of our rows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nimbrel/group_key_distribution/distribution.hpp"
#include "profile/linked_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

using types::NodeId;

const NodeId kOffCurve = [] {
    NodeId id{};
    id[0] = 2;  // no point of the curve
    return id;
}();

void add_member(CommandFixture& f, const std::string& circle, const NodeId& id) {
    with_db(f, [&](storage::Storage& db) {
        db.create_circle(circle);
        db.add_circle_member(circle, id);
        return 0;
    });
}

std::vector<types::PostId> distribution_posts(CommandFixture& f) {
    return with_db(f, [](storage::Storage& db) {
        std::vector<types::PostId> out;
        auto st = db.db().prepare("SELECT id FROM posts WHERE visibility_intent LIKE '%GroupKeyDistribute%'");
        while (st.step()) {
            types::PostId id{};
            const auto bytes = st.blob_view(0);
            std::copy(bytes.begin(), bytes.end(), id.begin());
            out.push_back(id);
        }
        return out;
    });
}

std::string where_circle(const std::string& name) { return " WHERE circle_name = '" + name + "'"; }

TEST(Circles, ANewCircleWithoutMembers) {
    CommandFixture f;
    EXPECT_EQ(f.ok("list_circles"), Json::array());
    const auto before = now_ms();
    const Json got = f.ok("create_circle", {{"name", "Solo"}});
    EXPECT_EQ(got["name"], "Solo");
    EXPECT_EQ(got["members"], Json::array());
    EXPECT_GE(got["createdAt"].get<std::uint64_t>(), before);
    EXPECT_LE(got["createdAt"].get<std::uint64_t>(), now_ms());
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_keys" + where_circle("Solo") +
                           " AND epoch = 1 AND admin = x'" + hex(f.node()->node_id) + "'"),
              1);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_seeds WHERE epoch = 1"), 1);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_member_keys WHERE member = x'" + hex(f.node()->node_id) +
                           "' AND length(wrapped_group_key) = 60"),
              1);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_member_keys"), 1);
    EXPECT_TRUE(distribution_posts(f).empty());
}

TEST(Circles, MembersGetKeysAndOneDistributionOnEveryCreate) {
    CommandFixture f;
    const auto b = posts::make_author();
    const auto c = posts::make_author();
    add_member(f, "Family", b.id);
    add_member(f, "Family", kOffCurve);
    add_member(f, "Family", c.id);
    add_member(f, "Family", f.node()->node_id);  // ourselves: one key only
    add_member(f, "Alpha", b.id);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const Json got = f.ok("create_circle", {{"name", "Family"}});
        EXPECT_EQ(got["members"], Json::array());
        EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_keys" + where_circle("Family")), round);
        EXPECT_EQ(count(f, "SELECT COUNT(DISTINCT group_id) FROM group_member_keys"), round);
        // Ours, b's and c's; the id that is no public key gets none.
        EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_member_keys"), 3 * round);
        EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_member_keys WHERE member = x'" + hex(kOffCurve) + "'"), 0);
        ASSERT_EQ(distribution_posts(f).size(), static_cast<std::size_t>(round));
    }
    // Circles in name order with their members; a further create keeps the
    // circle row's time.
    const Json list = f.ok("list_circles");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[1]["name"], "Family");
    EXPECT_EQ(list[1]["members"].size(), 4u);
    EXPECT_EQ(list[0]["members"], Json::array({hex(b.id)}));
    with_db(f, [](storage::Storage& db) {
        db.db().exec("UPDATE circles SET created_at = 5 WHERE name = 'Family'");
        return 0;
    });
    f.ok("create_circle", {{"name", "Family"}});
    EXPECT_EQ(f.ok("list_circles")[1]["createdAt"], 5);

    // Each member opens the newest distribution: the admin it names is the
    // default persona that wrote it, while our own record names the network id.
    const auto posts_now = distribution_posts(f);
    for (const auto* member : {&b, &c}) {
        bool opened = false;
        for (const auto& id : posts_now) {
            const auto stored = with_db(f, [&](storage::Storage& db) { return db.get_post_with_visibility(id); });
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->first.author, f.node()->default_posting_id);
            const group_key_distribution::IdentityKey key{member->id, member->seed};
            auto content = group_key_distribution::read_distribution_post(stored->first, stored->second, {&key, 1});
            ASSERT_TRUE(content.has_value());
            EXPECT_EQ(content->admin, f.node()->default_posting_id);
            EXPECT_EQ(content->circle_name, "Family");
            EXPECT_EQ(content->epoch, 1u);
            opened = true;
        }
        EXPECT_TRUE(opened);
    }
}

TEST(Circles, AFailingOwnMemberKeyLeavesNoKeyAndNoSeed) {
    CommandFixture f;
    add_member(f, "Family", posts::make_author().id);
    exec(f, "CREATE TRIGGER refuse_own BEFORE INSERT ON group_member_keys WHEN NEW.member = x'" +
                hex(f.node()->node_id) + "' BEGIN SELECT RAISE(ABORT, 'own key refused'); END");
    const std::string error = f.error("create_circle", {{"name", "Family"}});
    EXPECT_NE(error.find("own key refused"), std::string::npos) << error;
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_keys"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_seeds"), 0);
    EXPECT_EQ(count(f, "SELECT COUNT(*) FROM group_member_keys"), 0);
    EXPECT_TRUE(distribution_posts(f).empty());
}

void store_own_circle_profiles(CommandFixture& f, const std::string& circle) {
    with_db(f, [&](storage::Storage& db) {
        types::CircleProfile plain;
        plain.author = f.node()->default_posting_id;
        plain.circle_name = circle;
        plain.display_name = "Shown to " + circle;
        plain.updated_at = 1;
        db.set_circle_profile(plain);
        db.store_encrypted_circle_profile(f.node()->node_id, circle, "sealed", std::vector<std::uint8_t>(60, 1),
                                          posts::random_id(), 1, 1);
        return 0;
    });
}

TEST(Circles, DeletingTheCircleProfile) {
    CommandFixture f;
    const std::string rows = "SELECT COUNT(*) FROM circle_profiles";
    store_own_circle_profiles(f, "Work");
    EXPECT_EQ(f.error("delete_circle_profile", {{"circleName", "Work"}}), "no group key for circle 'Work'");
    EXPECT_EQ(count(f, rows), 2);

    f.ok("create_circle", {{"name", "Work"}});
    exec(f, "DELETE FROM group_seeds");
    exec(f, "UPDATE group_keys SET group_seed = NULL");
    EXPECT_EQ(f.error("delete_circle_profile", {{"circleName", "Work"}}), "group seed not found");
    EXPECT_EQ(count(f, rows), 2);

    f.ok("create_circle", {{"name", "Home"}});
    store_own_circle_profiles(f, "Home");
    // No peer is connected: both rows of that circle go all the same.
    EXPECT_EQ(f.ok("delete_circle_profile", {{"circleName", "Home"}}), nullptr);
    EXPECT_EQ(count(f, rows + where_circle("Home")), 0);
    EXPECT_EQ(count(f, rows + where_circle("Work")), 2);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
