// The intake of received posts on a real database: special posts that fail
// their check are never stored, effects apply once and only from the target
// post's author, and every failure of an effect reaches the caller.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "nimbrel/announcement/announcement.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/profile/profile_post.hpp"
#include "nimbrel/util/error.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel {
namespace {

using post_testing::Key;
using post_testing::make_key;
using types::VisibilityIntent;

// The intent is handed over beside the post and is not a field of types::Post. The same signed
// delete is thus carried out under kControl and merely stored when no intent comes with it.
const VisibilityIntent kControl{VisibilityIntent::Control{}};
const VisibilityIntent kProfile{VisibilityIntent::Profile{}};
const VisibilityIntent kAnnouncement{VisibilityIntent::Announcement{}};
const VisibilityIntent kPublic{VisibilityIntent::Public{}};

// With the default time, the same author and text give the same post id again. Tests use this to
// name a post that was never received, and two posts of one author in a test need different texts
// or times.
types::Post text_post(const Key& k, std::string text, std::uint64_t ts = 1000) {
    return types::Post{k.id, std::move(text), {}, ts};
}

// A profile post signed by `signer` for `author` at a chosen time.
types::Post profile_post_at(const Key& author, const Key& signer, std::string name, std::string bio,
                            std::uint64_t ts) {
    profile::ProfilePostContent c;
    c.display_name = std::move(name);
    c.bio = std::move(bio);
    c.timestamp_ms = ts;
    // The signature is taken over the fields of c, because name and bio have been moved from by
    // now. It covers the same time that the content states; with a signer other than the author
    // the content stays well formed and only the signature is wrong.
    c.signature = crypto::sign_profile(signer.seed, c.display_name, c.bio, std::nullopt, ts);
    return types::Post{author.id, json::write(c), {}, ts};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own database and
// new keys, and no stored post or setting carries over to the next.
class Intake : public ::testing::Test {
protected:
    void SetUp() override { storage = db.open(); }

    // Computes the id from the post, so a wrong id is never the reason for a refusal here. True
    // means the post was taken in, even if its effect changed nothing; false means it was already
    // held or its author has deleted it. Failed checks and failed effects throw.
    bool receive(const types::Post& post, const std::optional<VisibilityIntent>& intent,
                 const types::PostVisibility& visibility = {}) {
        return control::receive_post(*storage, content::compute_post_id(post), post, visibility, intent);
    }
    // The error text of a receive that must fail.
    std::string refusal(const types::Post& post, const std::optional<VisibilityIntent>& intent) {
        // The returned bool is ignored, so a quiet false counts as accepted just like true. Only
        // Error is caught; another exception type leaves the function and fails the test.
        try {
            receive(post, intent);
        } catch (const Error& e) {
            return e.what();
        }
        ADD_FAILURE() << "accepted";
        return {};
    }
    bool stored(const types::Post& post) { return storage->get_post(content::compute_post_id(post)).has_value(); }

    // Declared before storage because members are destroyed in reverse order: the open storage is
    // closed before the temporary database under it goes away.
    storage::testing::TempDb db;
    std::unique_ptr<storage::Storage> storage;
    Key alice = make_key();
    Key mallory = make_key();
};

TEST_F(Intake, SpecialPostsThatFailTheirCheckAreNotStored) {
    // This target is never received. No target author is known, so the forged control posts must
    // fail on their own signature and not on a comparison with the target.
    const types::PostId target = content::compute_post_id(text_post(alice, "hi"));
    const std::string id = json::write(target);
    // The post names alice as its author but is signed with mallory's seed.
    auto forged_delete = control::build_delete_control_post(alice.id, mallory.seed, target);
    auto forged_visibility =
        control::build_visibility_control_post(alice.id, mallory.seed, target, types::PostVisibility{});
    // The setting makes alice the trusted author. The announcement below is signed with mallory's
    // own key for mallory's own id, so what is wrong with it is who wrote it, not its signature.
    storage->set_setting(announcement::kAuthorSettingKey, types::id_to_hex(alice.id));
    auto foreign_announcement = announcement::build_announcement_post(mallory.id, mallory.seed, "news", "t", "b",
                                                                      std::nullopt);
    struct Case {
        const char* name;
        types::Post post;
        VisibilityIntent intent;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"control not JSON", text_post(alice, "delete it"), kControl,
         "control post content is not a valid ControlOp: "},
        {"control unknown op", text_post(alice, R"({"op":"erase","post_id":)" + id + "}"), kControl,
         "control post content is not a valid ControlOp: "},
        {"control missing signature",
         text_post(alice, R"({"op":"delete_post","post_id":)" + id + R"(,"timestamp_ms":5})"), kControl,
         "control post content is not a valid ControlOp: "},
        {"delete signed by another key", forged_delete, kControl, "invalid control-delete signature"},
        {"visibility signed by another key", forged_visibility, kControl, "invalid control-visibility signature"},
        {"profile not a profile", text_post(alice, R"({"bio":"x"})"), kProfile,
         "profile post content is not a valid ProfilePostContent: "},
        {"profile signed by another key", profile_post_at(alice, mallory, "Alice", "", 5), kProfile,
         "invalid profile-post signature"},
        {"announcement by a foreign author", foreign_announcement, kAnnouncement,
         "announcement author is not the bootstrap anchor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test. Parse errors carry further detail after the colon, which the test does
        // not pin down.
        EXPECT_EQ(refusal(c.post, c.intent).rfind(c.error_prefix, 0), 0u);
        EXPECT_FALSE(stored(c.post));
    }
    // All cases ran against one database, so these totals also catch a trace left under some other
    // id than the one checked in the loop.
    EXPECT_EQ(storage->post_count(), 0u);
    EXPECT_TRUE(storage->list_delete_records().empty());
    EXPECT_EQ(storage->get_profile(alice.id), std::nullopt);
}

TEST_F(Intake, WithoutIntentOrWithAnUncheckedIntentAPostIsOnlyStored) {
    auto target = text_post(alice, "hi");
    ASSERT_TRUE(receive(target, kPublic));
    // A valid delete, signed by the target's own author. That the target survives it below is due
    // to the missing intent alone: the content is not inspected to guess one.
    auto del = control::build_delete_control_post(alice.id, alice.seed, content::compute_post_id(target));
    EXPECT_TRUE(receive(del, std::nullopt));
    EXPECT_EQ(storage->get_post_intent(content::compute_post_id(del)), std::nullopt);
    // Not JSON of any kind, yet stored: a distribution post is checked when applied.
    auto gkd = text_post(alice, "sealed bytes");
    EXPECT_TRUE(receive(gkd, VisibilityIntent{VisibilityIntent::GroupKeyDistribute{}}));
    EXPECT_TRUE(stored(target));
    EXPECT_TRUE(storage->list_delete_records().empty());
}

TEST_F(Intake, ADeleteAppliesOnceAndRecordsTheAuthorsTime) {
    auto target = text_post(alice, "regret");
    const auto target_id = content::compute_post_id(target);
    ASSERT_TRUE(receive(target, kPublic));
    auto del = control::build_delete_control_post(alice.id, alice.seed, target_id);
    // The builder picks the time and signature itself, so they are read back from the post to form
    // the expected record.
    const auto op = std::get<control::ControlOp::DeletePost>(control::read_control_op(del.content).value);

    EXPECT_TRUE(receive(del, kControl));
    EXPECT_FALSE(stored(target));
    EXPECT_TRUE(stored(del));
    // The whole list is compared, which also shows that there is one record and no more. The
    // record keeps the time and signature of the signed operation, not the time of arrival.
    const std::vector<types::DeleteRecord> expected{{target_id, alice.id, op.timestamp_ms, op.signature}};
    EXPECT_EQ(storage->list_delete_records(), expected);

    // The control post is already stored, so it is turned away as a duplicate before its effect
    // could run a second time.
    EXPECT_FALSE(receive(del, kControl));
    EXPECT_EQ(storage->list_delete_records(), expected);

    // A target not held yet: the deletion is recorded for that author alone.
    const types::PostId later = content::compute_post_id(text_post(alice, "not here yet"));
    EXPECT_TRUE(receive(control::build_delete_control_post(alice.id, alice.seed, later), kControl));
    EXPECT_TRUE(storage->is_deleted(later, alice.id));
    EXPECT_FALSE(storage->is_deleted(later, mallory.id));
}

// A stranger's signed delete for a post not held yet is kept beside the
// author's, never instead of it: the post stays out when it arrives.
TEST_F(Intake, AStrangersEarlierDeleteLeavesRoomForTheAuthorsOwn) {
    auto target = text_post(alice, "soon gone");
    const auto target_id = content::compute_post_id(target);
    // The target is not held, so there is no author to compare mallory with, and her correctly
    // signed delete is accepted for now.
    EXPECT_TRUE(receive(control::build_delete_control_post(mallory.id, mallory.seed, target_id), kControl));
    EXPECT_TRUE(receive(control::build_delete_control_post(alice.id, alice.seed, target_id), kControl));
    EXPECT_TRUE(storage->is_deleted(target_id, alice.id));
    // A post its author has deleted is turned away with false and no exception, since nothing is
    // wrong with the post itself.
    EXPECT_FALSE(receive(target, kPublic));
    EXPECT_FALSE(stored(target));

    // Only a stranger's delete: the post is taken in and the stranger's record goes.
    auto other = text_post(alice, "staying");
    const auto other_id = content::compute_post_id(other);
    EXPECT_TRUE(receive(control::build_delete_control_post(mallory.id, mallory.seed, other_id), kControl));
    EXPECT_TRUE(receive(other, kPublic));
    EXPECT_FALSE(storage->is_deleted(other_id, mallory.id));
}

TEST_F(Intake, AControlPostFromAnotherKeyThanTheTargetsAuthorIsRefused) {
    auto target = text_post(alice, "mine");
    const auto target_id = content::compute_post_id(target);
    ASSERT_TRUE(receive(target, kPublic));

    auto del = control::build_delete_control_post(mallory.id, mallory.seed, target_id);
    // Mallory's own signature is valid, so the post passes its check and is stored; the author
    // comparison comes with the effect and throws afterwards. A caller who gets an Error therefore
    // cannot conclude that the post was not stored.
    EXPECT_EQ(refusal(del, kControl), "control-delete author does not match target post's author");
    EXPECT_TRUE(stored(del));  // the post itself was valid
    EXPECT_TRUE(stored(target));
    EXPECT_TRUE(storage->list_delete_records().empty());
    EXPECT_FALSE(receive(del, kControl));  // not tried again

    // Nothing in this test unwraps the key bytes; the visibility is just stored and compared as a
    // whole.
    types::PostVisibility hidden{types::PostVisibility::Encrypted{{types::WrappedKey{mallory.id, {1, 2}}}}};
    auto vis = control::build_visibility_control_post(mallory.id, mallory.seed, target_id, hidden);
    EXPECT_EQ(refusal(vis, kControl), "control-visibility author does not match target post's author");
    EXPECT_EQ(storage->get_post_with_visibility(target_id)->second, types::PostVisibility{});

    // The same change as above, now from the target's author. It goes through, so the earlier
    // refusal was about the author and not about the new visibility.
    auto own = control::build_visibility_control_post(alice.id, alice.seed, target_id, hidden);
    EXPECT_TRUE(receive(own, kControl));
    EXPECT_EQ(storage->get_post_with_visibility(target_id)->second, hidden);

    // A visibility change of a post not held changes nothing.
    const types::PostId absent = content::compute_post_id(text_post(alice, "absent"));
    // True although no post was changed: the control post itself was new and is kept.
    EXPECT_TRUE(receive(control::build_visibility_control_post(alice.id, alice.seed, absent, hidden), kControl));
    EXPECT_FALSE(storage->get_post(absent));
}

// Pull replies list posts newest first: a circle member removed by the later
// change must not get the reader entry and wrapped key back from the earlier.
TEST_F(Intake, AnOlderVisibilityChangeArrivingLastIsNotApplied) {
    auto target = text_post(alice, "circle only");
    const auto target_id = content::compute_post_id(target);
    const types::PostVisibility with_mallory{
        types::PostVisibility::Encrypted{{types::WrappedKey{alice.id, {1}}, types::WrappedKey{mallory.id, {2}}}}};
    const types::PostVisibility without_mallory{
        types::PostVisibility::Encrypted{{types::WrappedKey{alice.id, {3}}}}};
    ASSERT_TRUE(receive(target, kPublic, with_mallory));
    // Built by hand because build_visibility_control_post takes no time. The operation and its
    // signature must carry the same ts, or the post would be refused before the order of changes
    // came into play.
    auto change_at = [&](const types::PostVisibility& v, std::uint64_t ts) {
        control::ControlOp op{control::ControlOp::UpdateVisibility{
            target_id, v, ts, crypto::sign_control_visibility(alice.seed, target_id, v, ts)}};
        return types::Post{alice.id, control::write_control_op(op), {}, ts};
    };
    EXPECT_TRUE(receive(change_at(without_mallory, 2000), kControl));
    // The post is new and is stored, hence true, but 1500 is older than the 2000 already in force,
    // so its visibility is left unapplied.
    EXPECT_TRUE(receive(change_at(with_mallory, 1500), kControl));
    EXPECT_EQ(storage->get_post_with_visibility(target_id)->second, without_mallory);
    // The lookup by recipient has to follow the visibility. If a skipped change still touched it,
    // mallory would be offered the post again although the stored visibility no longer lists her.
    EXPECT_TRUE(storage->get_post_ids_for_recipients(std::vector{mallory.id}).empty());

    // A change of the same time as the one in force is not newer either.
    EXPECT_TRUE(receive(change_at(with_mallory, 2000), kControl));
    EXPECT_EQ(storage->get_post_with_visibility(target_id)->second, without_mallory);
    // One millisecond above the change in force is enough. It also shows that the two attempts
    // before failed on their time and not because this visibility is unacceptable.
    EXPECT_TRUE(receive(change_at(with_mallory, 2001), kControl));
    EXPECT_EQ(storage->get_post_with_visibility(target_id)->second, with_mallory);
}

TEST_F(Intake, AFailingEffectIsReportedAndLeavesNothingHalfDone) {
    auto target = text_post(alice, "kept");
    const auto target_id = content::compute_post_id(target);
    ASSERT_TRUE(receive(target, kPublic));
    // The triggers make the write of each effect fail inside SQLite, and the RAISE text becomes
    // the error message. They are created after the target is stored, and the one on posts fires
    // only when visibility is updated, so inserting the control posts still works.
    storage->db().exec(
        "CREATE TRIGGER no_deletions BEFORE INSERT ON deleted_posts BEGIN SELECT RAISE(ABORT, 'no deletions'); END;"
        "CREATE TRIGGER no_changes BEFORE UPDATE OF visibility ON posts BEGIN SELECT RAISE(ABORT, 'no changes'); "
        "END;"
        "CREATE TRIGGER no_profiles BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'no profiles'); END;");

    auto del = control::build_delete_control_post(alice.id, alice.seed, target_id);
    // The message arrives word for word. ABORT undoes only the failing statement, so removing the
    // target and recording the deletion have to succeed or fail together for the next check to
    // hold.
    EXPECT_EQ(refusal(del, kControl), "no deletions");
    EXPECT_TRUE(stored(target));  // neither recorded nor removed

    // Encrypted without recipients is still different from the target's default visibility, so
    // there is a real change to write and the trigger is reached.
    types::PostVisibility hidden{types::PostVisibility::Encrypted{{}}};
    EXPECT_EQ(refusal(control::build_visibility_control_post(alice.id, alice.seed, target_id, hidden), kControl),
              "no changes");
    EXPECT_EQ(refusal(profile_post_at(alice, alice, "Alice", "", 5), kProfile), "no profiles");
}

// The steps build on one another: a stored profile at time 50, a post at 100 that replaces it,
// then the table below against that result.
TEST_F(Intake, OnlyAStrictlyNewerProfilePostReplacesTheProfile) {
    // What the node learnt from the peer itself: lists, no name.
    types::PublicProfile sent;
    sent.node_id = alice.id;
    sent.updated_at = 50;
    sent.anchors = {mallory.id};
    ASSERT_TRUE(storage->store_profile(sent));

    ASSERT_TRUE(receive(profile_post_at(alice, alice, "Alice", "hello", 100), kProfile));
    auto p = storage->get_profile(alice.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->display_name, "Alice");
    EXPECT_EQ(p->bio, "hello");
    EXPECT_EQ(p->updated_at, 100u);
    // The profile is replaced as a whole, not merged: the anchors stored at time 50 are gone,
    // because the profile post brings none.
    EXPECT_TRUE(p->anchors.empty());
    EXPECT_TRUE(p->public_visible);

    struct Case {
        std::uint64_t ts;
        std::string name;
        std::string expected;
    };
    // The rows run in order on the same profile. Against 100, the times 100 and 99 change nothing
    // and 101 wins; 102 then has to beat 101. Reordering them would change the expected names.
    const Case cases[] = {
        {100, "Same time", "Alice"},
        {99, "Older", "Alice"},
        {101, "Newer", "Newer"},
        {102, "", ""},  // the author cleared the name: a signed empty name is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        // True for the older posts as well: they are new posts and are stored, they just do not
        // touch the profile. The row at time 100 differs from the first post in name and bio, so
        // it has another id and is not turned away as a duplicate.
        EXPECT_TRUE(receive(profile_post_at(alice, alice, c.name, "", c.ts), kProfile));
        EXPECT_EQ(storage->get_profile(alice.id)->display_name, c.expected);
    }
    EXPECT_EQ(storage->get_profile(alice.id)->updated_at, 102u);
}

TEST_F(Intake, AnnouncementsFromTheTrustedAuthorAreKeptNewestFirst) {
    // Must be set before the post comes in, because intake compares the announcement's author with
    // this setting.
    storage->set_setting(announcement::kAuthorSettingKey, types::id_to_hex(alice.id));
    auto post = announcement::build_announcement_post(alice.id, alice.seed, "news", "hello", "world", std::nullopt);
    EXPECT_TRUE(receive(post, kAnnouncement));
    // The setting's key ends in the "news" given to the builder, and its value is JSON that names
    // the post it came from.
    auto kept = storage->get_setting("announcement:news");
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::read<announcement::StoredAnnouncement>(*kept).post_id, content::compute_post_id(post));
    EXPECT_FALSE(receive(post, kAnnouncement));
}

}  // namespace
}  // namespace nimbrel
