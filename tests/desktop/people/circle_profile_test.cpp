// This node's circle profile: every refusal comes before anything is
// written; a stored profile reads back as it was answered, with the
// encrypted row under the network id opening with the circle's current seed
// to the profile itself; a later update after a rotation is encrypted for
// the then current epoch; the avatar id comes back in small letters.
#include "nimbrel/json/codec.hpp"
#include "people_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

// Sets, refuses and reads back circle profiles through the commands, then looks beneath them at
// the stored rows. Small helpers build the command's arguments and count the plain profile rows.
// The refusal test prepares circles that each lack one thing the command needs, while the storing
// test follows one circle through two updates, a membership change and a third update. A null
// avatar is left out of the arguments altogether.
Json profile_args(const std::string& circle, const std::string& name, Json avatar = nullptr) {
    Json args = {{"circleName", circle}, {"displayName", name}, {"bio", ""}};
    if (!avatar.is_null()) args["avatarCid"] = avatar;
    return args;
}

std::size_t profile_rows(CommandFixture& f) {
    return with_db(f, [](storage::Storage& db) {
        // Counts rows of every author and circle, so a profile stored under an unexpected key is
        // noticed too.
        auto st = db.db().prepare("SELECT COUNT(*) FROM circle_profiles");
        st.step();
        return static_cast<std::size_t>(st.int64(0));
    });
}

TEST(CircleProfile, RefusalsWriteNothing) {
    CommandFixture f;
    make_circle(f, "Family");
    const Author other = make_author();
    // Another author is the admin here, so this node knows the circle but may not write its
    // profile.
    make_circle(f, "Theirs", other.id);
    with_db(f, [](storage::Storage& db) {
        // Created in storage directly, which gives the circle a row but no group key.
        db.create_circle("Keyless");
        return 0;
    });
    const Circle seedless = make_circle(f, "Seedless");
    with_db(f, [&](storage::Storage& db) {
        // Only the seeds go; the group itself stays, so the command gets past the key and admin
        // checks and stops at the seed.
        db.delete_group_seeds(seedless.group);
        return 0;
    });
    struct Case {
        Json args;
        std::string error;
    };
    // The avatar cases use the otherwise valid circle "Family", so nothing but the avatar can be
    // refused. 62 digits are 31 bytes, 63 cannot be paired. The "family" case shows that circle
    // names are matched with their case.
    const std::vector<Case> cases{
        {profile_args("Family", "A", std::string(62, 'a')), "avatar_cid must be 32 bytes"},
        {profile_args("Family", "A", std::string(63, 'a')), "Odd number of digits"},
        {profile_args("Family", "A", "zz" + std::string(62, 'a')), "Invalid character 'z' at position 0"},
        {profile_args("family", "A"), "circle 'family' does not exist"},
        {profile_args("Nowhere", "A"), "circle 'Nowhere' does not exist"},
        {profile_args("Keyless", "A"), "no group key for circle 'Keyless'"},
        {profile_args("Theirs", "A"), "not admin of circle 'Theirs'"},
        {profile_args("Seedless", "A"), "group seed not found for circle 'Seedless'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(f.error("set_circle_profile", c.args), c.error);
    }
    EXPECT_EQ(profile_rows(f), 0u);
    EXPECT_EQ(f.ok("get_circle_profile", {{"circleName", "Family"}}), nullptr);
}

TEST(CircleProfile, StoredPlainAndEncryptedAndReadBack) {
    CommandFixture f;
    node::Node& n = *f.node();
    const Circle c = make_circle(f, "Family");
    node::test::LogCapture log({"node"});
    const std::string upper(64, 'A');

    const Json set = f.ok("set_circle_profile", profile_args("Family", "Fam", upper));
    EXPECT_EQ(set["avatarCid"], std::string(64, 'a'));
    EXPECT_EQ(set["circleName"], "Family");
    EXPECT_EQ(set["displayName"], "Fam");
    EXPECT_EQ(set["bio"], "");
    // Four fields are checked above and the fifth is updatedAt, read further down; a further key
    // would fail here.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(f.ok("get_circle_profile", {{"circleName", "Family"}}), set);
    EXPECT_EQ(log.count("Pushed circle profile update to peers"), 0u);  // nobody connected

    // The second update carries no avatar and clears the stored one: an update replaces the
    // profile and does not merge into it.
    const Json plain = f.ok("set_circle_profile", profile_args("Family", "Fam"));
    EXPECT_EQ(plain["avatarCid"], nullptr);
    EXPECT_EQ(f.ok("get_circle_profile", {{"circleName", "Family"}}), plain);

    auto rows = with_db(f, [&](storage::Storage& db) {
        // The two rows have different owners: the plain one is looked up by the posting identity,
        // the encrypted one by the network id.
        return std::make_pair(db.get_circle_profile(n.default_posting_id, "Family"),
                              db.get_encrypted_circle_profile(n.node_id, "Family"));
    });
    ASSERT_TRUE(rows.first);
    EXPECT_EQ(rows.first->author, n.default_posting_id);
    EXPECT_EQ(rows.first->updated_at, plain["updatedAt"].get<std::uint64_t>());
    ASSERT_TRUE(rows.second);
    EXPECT_EQ(rows.second->group_id, c.group);
    EXPECT_EQ(rows.second->epoch, 1u);
    // The content key is wrapped for the group, so opening the payload takes the circle's seed,
    // the group's public key and the wrapped key together.
    const std::string opened = crypto::decrypt_group_post(rows.second->encrypted_payload, c.seed,
                                                          group_record(f, c.group)->group_public_key,
                                                          rows.second->wrapped_cek);
    // The whole profile is compared, so the encrypted copy must match the plain row in every
    // compared field, not just the name.
    EXPECT_EQ(json::read<types::CircleProfile>(opened), *rows.first);

    // After a rotation the next update is for the new epoch.
    const Author a = make_author();
    f.ok("add_circle_member", member_args("Family", a.id));
    // The member is added only to be removed again; after the pair the circle is at epoch 2
    // instead of 1.
    f.ok("remove_circle_member", member_args("Family", a.id));
    // The row already stored is not what is tested; this new update must pick up the current epoch
    // when it encrypts.
    f.ok("set_circle_profile", profile_args("Family", "Later"));
    const auto later = with_db(f, [&](storage::Storage& db) { return db.get_encrypted_circle_profile(n.node_id, "Family"); });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->epoch, 2u);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
