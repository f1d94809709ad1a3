// Group-key distribution posts: read by every member and by the admin, refused
// when the claimed admin is not the author, and the decision table that keeps
// a held key on its newest epoch and its admin.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/content/post_id.hpp"

namespace nimbrel {
namespace {

namespace gkd = group_key_distribution;
using post_testing::Key;
using post_testing::make_key;

// The group id is computed from the public key of this same seed, so two records share an id
// exactly when they were built from the same seed. The epoch is only written into the record and
// has no part in the derivation: a record asked for at epoch 5 still has the id of the group whose
// first key comes from that seed.
types::GroupKeyRecord group_of(const Key& admin, std::uint64_t epoch, const crypto::Seed& seed) {
    types::GroupKeyRecord g;
    g.group_public_key = crypto::public_key_from_seed(seed);
    g.group_id = crypto::compute_group_id(g.group_public_key);
    g.circle_name = "friends";
    g.epoch = epoch;
    g.admin = admin.id;
    return g;
}

gkd::IdentityKey id_of(const Key& k) { return {k.id, k.seed}; }

TEST(Distribution, ReadByEachMemberAndByTheAdmin) {
    auto admin = make_key();
    auto a = make_key();
    auto b = make_key();
    auto outsider = make_key();
    crypto::Seed seed{};
    crypto::random_fill(seed);
    auto group = group_of(admin, 1, seed);
    // The admin is left out of the list on purpose. That he can still read the post below shows
    // that its author gets access without being named as a member.
    std::vector<types::NodeId> members{a.id, b.id};
    auto built = gkd::build_distribution_post(admin.id, admin.seed, group, seed, members);
    EXPECT_EQ(built.post_id, content::compute_post_id(built.post));
    EXPECT_EQ(built.post.author, admin.id);
    ASSERT_TRUE(std::holds_alternative<types::PostVisibility::Encrypted>(built.visibility.value));

    for (const Key* reader : {&a, &b, &admin}) {
        // The outsider stands first, so the reader has to go on to the next identity when one
        // cannot open the post, instead of giving up at the first.
        std::vector<gkd::IdentityKey> ids{id_of(outsider), id_of(*reader)};
        auto c = gkd::read_distribution_post(built.post, built.visibility, ids);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->group_id, group.group_id);
        EXPECT_EQ(c->group_seed, seed);
        EXPECT_EQ(c->admin, admin.id);
        EXPECT_EQ(c->epoch, 1u);
        EXPECT_FALSE(c->canonical_root_post_id);
    }
    std::vector<gkd::IdentityKey> none{id_of(outsider)};
    // Identities that cannot open the post give an empty result, not an exception, and so does an
    // empty list of identities.
    EXPECT_FALSE(gkd::read_distribution_post(built.post, built.visibility, none));
    EXPECT_FALSE(gkd::read_distribution_post(built.post, built.visibility, {}));
    std::vector<gkd::IdentityKey> member{id_of(a)};
    // This member read the same post in the loop above and only the visibility has changed. The
    // wrapped keys travel in the recipients of an Encrypted visibility, so without them there is
    // nothing to open the content with.
    EXPECT_FALSE(gkd::read_distribution_post(built.post, types::PostVisibility{}, member));
}

TEST(Distribution, ClaimedAdminOtherThanAuthorIsRefused) {
    auto admin = make_key();
    auto forger = make_key();
    auto member = make_key();
    crypto::Seed seed{};
    crypto::random_fill(seed);
    gkd::GroupKeyDistributionContent c;
    auto group = group_of(admin, 1, seed);
    c.group_id = group.group_id;
    c.group_public_key = group.group_public_key;
    c.epoch = 2;
    c.admin = admin.id;  // claims the real admin, written by the forger
    c.group_seed = seed;
    std::vector<types::NodeId> to{member.id};
    auto enc = crypto::encrypt_post(json::write(c), forger.seed, forger.id, to);
    types::Post post{forger.id, enc.content, {}, 5};
    types::PostVisibility vis{types::PostVisibility::Encrypted{enc.recipients}};
    // The member is a recipient, so the content does decrypt. The refusal therefore has to come
    // from comparing the admin inside it with the post's author.
    std::vector<gkd::IdentityKey> ids{id_of(member), id_of(forger)};
    EXPECT_FALSE(gkd::read_distribution_post(post, vis, ids));
}

TEST(Distribution, ContentWithoutRootReadsNone) {
    auto k = make_key();
    std::string zeros = json::write(types::Id32{});
    // An id written by the codec is already a complete JSON value and is pasted in without further
    // quotes. The text leaves out the root post and adds an unknown member "x"; reading must
    // accept both.
    std::string text = R"({"group_id":)" + zeros + R"(,"circle_name":"c","epoch":3,"group_public_key":)" + zeros +
                       R"(,"admin":)" + json::write(k.id) + R"(,"group_seed":)" + zeros + R"(,"x":true})";
    auto c = json::read<gkd::GroupKeyDistributionContent>(text);
    EXPECT_FALSE(c.canonical_root_post_id);
    EXPECT_EQ(c.epoch, 3u);
    // Leaving out the root is allowed, but with the group id alone the read throws, so a truncated
    // content never passes as one with default fields.
    EXPECT_THROW(json::read<gkd::GroupKeyDistributionContent>(R"({"group_id":)" + zeros + "}"), Error);
}

TEST(Distribution, DecisionKeepsAdminAndNewestEpochAndTakesOnlyVerifiableFirstKeys) {
    auto admin = make_key();
    auto stranger = make_key();
    crypto::Seed first_seed{};
    crypto::random_fill(first_seed);
    const auto group = group_of(admin, 1, first_seed);
    // Each held record is built from first_seed whatever its owner and epoch, so its id equals
    // group.group_id. The rows then differ in admin and epoch, not by accident in the group they
    // speak of.
    auto held = [&](std::uint64_t epoch, const Key& owner) {
        return std::optional<types::GroupKeyRecord>(group_of(owner, epoch, first_seed));
    };
    // A content of the group at an epoch; later epochs carry a fresh key but keep the id.
    auto content = [&](std::uint64_t epoch, const Key& claimed) {
        gkd::GroupKeyDistributionContent c;
        c.group_id = group.group_id;
        c.epoch = epoch;
        c.admin = claimed.id;
        if (epoch == 1) {
            c.group_seed = first_seed;
        } else {
            crypto::random_fill(c.group_seed);
        }
        // Derived after the seed is settled, so seed and public key match at each epoch. At epoch
        // 1 the key also hashes to the group id; from epoch 2 on it does not, and the content
        // alone can no longer prove who the admin is.
        c.group_public_key = crypto::public_key_from_seed(c.group_seed);
        return c;
    };
    auto wrong_seed = content(2, admin);
    // One bit flipped after the public key was derived. Admin, author, follow and the step from
    // epoch 1 to 2 are all in order in that row, so the broken pair is the sole ground for its
    // refusal.
    wrong_seed.group_seed[0] ^= 1;
    auto foreign_id = content(1, stranger);
    // The key pair stays valid, but hashing its public key no longer gives this id, which is what
    // marks an epoch 1 content as forged.
    crypto::random_fill(foreign_id.group_id);
    struct Case {
        const char* name;
        std::optional<types::GroupKeyRecord> held;
        // Says whether the held admin was proven by the group's first key. It is set by hand in
        // each row, because the held record does not show how it was accepted.
        bool held_proven;
        gkd::GroupKeyDistributionContent content;
        // Kept apart from content.admin so that a row can let the two disagree.
        const Key* author;
        bool followed;
        gkd::KeyDecision expected;
    };
    using D = gkd::KeyDecision;
    // With a proven key of the same admin the epochs decide: content 2 over held 1 or held 2
    // replaces, content 2 over held 3 adds just its seed. The verdict unverified_admin is weaker
    // than refuse: the same content gives replace once its author is followed, as the second and
    // third rows show.
    const Case cases[] = {
        {"first key naming its own group", std::nullopt, false, content(1, admin), &admin, false, D::replace},
        {"first key at a later epoch", std::nullopt, false, content(2, admin), &admin, false, D::unverified_admin},
        {"first key at a later epoch from a follow", std::nullopt, false, content(2, admin), &admin, true, D::replace},
        // A group's first key names its group: under another id it is forged,
        // whoever sends it and whether or not it is followed.
        {"epoch 1 under another group's id", std::nullopt, false, foreign_id, &stranger, false, D::refuse},
        {"epoch 1 under another group's id from a follow", std::nullopt, false, foreign_id, &stranger, true,
         D::refuse},
        {"newer epoch", held(1, admin), true, content(2, admin), &admin, false, D::replace},
        {"same epoch", held(2, admin), true, content(2, admin), &admin, false, D::replace},
        {"older epoch", held(3, admin), true, content(2, admin), &admin, false, D::store_seed_only},
        {"foreign admin of a held group", held(1, admin), true, content(9, stranger), &stranger, true, D::refuse},
        {"foreign first key over a proven key", held(1, admin), true, content(1, stranger), &stranger, true,
         D::refuse},
        // A follow's key at a later epoch was taken unproven: the group's own
        // first key replaces it; another later epoch waits for that.
        {"group's first key over a provisional key", held(5, stranger), false, content(1, admin), &admin, false,
         D::replace},
        {"later epoch over a provisional key of another", held(5, stranger), false, content(6, admin), &admin, true,
         D::unverified_admin},
        {"provisional key's own author goes on", held(5, stranger), false, content(6, stranger), &stranger, true,
         D::replace},
        {"claimed admin not the author", std::nullopt, false, content(1, admin), &stranger, true, D::refuse},
        {"seed not of the public key", held(1, admin), true, wrong_seed, &admin, true, D::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gkd::decide(c.held, c.held_proven, c.content, c.author->id, c.followed), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace nimbrel
