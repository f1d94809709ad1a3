// Distribution posts applied from a real database: every member and the
// admin take the key, replaying every post keeps the newest epoch (older
// seeds are still kept), and a post from anyone but the group's admin never
// changes a held key.
#include <gtest/gtest.h>

#include "keys.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/intake.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/json/codec.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel {
namespace {

namespace gkd = group_key_distribution;
using post_testing::Key;
using post_testing::make_key;

const types::VisibilityIntent kDistribute{types::VisibilityIntent::GroupKeyDistribute{}};

types::PostingIdentity identity(const Key& k) { return {k.id, k.seed, "me", 0}; }

struct Epoch {
    crypto::Seed seed{};
    types::GroupKeyRecord record;
};

// The group's key at successive epochs; the id stays that of the first key.
std::vector<Epoch> rotations(const Key& admin, int count) {
    std::vector<Epoch> out;
    for (int e = 1; e <= count; ++e) {
        Epoch ep;
        crypto::random_fill(ep.seed);
        ep.record.group_public_key = crypto::public_key_from_seed(ep.seed);
        ep.record.group_id = out.empty() ? crypto::compute_group_id(ep.record.group_public_key)
                                         : out.front().record.group_id;
        ep.record.circle_name = "friends";
        ep.record.epoch = static_cast<std::uint64_t>(e);
        ep.record.admin = admin.id;
        out.push_back(ep);
    }
    return out;
}

// A distribution post with a chosen time, so that the newest-first order is certain.
gkd::DistributionPost distribution_at(const Key& author, const Epoch& ep, std::span<const types::NodeId> members,
                                      std::uint64_t ts) {
    auto built = gkd::build_distribution_post(author.id, author.seed, ep.record, ep.seed, members);
    built.post.timestamp_ms = ts;
    built.post_id = content::compute_post_id(built.post);
    return built;
}

class TestNode {
public:
    TestNode() : storage(db.open()) {}
    void receive(const gkd::DistributionPost& p) {
        ASSERT_TRUE(control::receive_post(*storage, p.post_id, p.post, p.visibility, kDistribute));
    }
    storage::testing::TempDb db;
    std::unique_ptr<storage::Storage> storage;
};

TEST(DistributionApply, EveryMemberAndTheAdminTakeTheKey) {
    auto admin = make_key();
    auto a = make_key();
    auto b = make_key();
    auto outsider = make_key();
    const auto ep = rotations(admin, 1).front();
    const std::vector<types::NodeId> members{a.id, b.id};
    const auto post = distribution_at(admin, ep, members, 1000);

    for (const Key* reader : {&a, &b, &admin}) {
        TestNode node;
        node.receive(post);
        EXPECT_FALSE(node.storage->get_group_key(ep.record.group_id));  // stored only, applied later
        const std::vector<types::PostingIdentity> ids{identity(outsider), identity(*reader)};
        EXPECT_EQ(gkd::process_pending(*node.storage, ids), 1u);
        auto held = node.storage->get_group_key(ep.record.group_id);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->admin, admin.id);
        EXPECT_EQ(held->epoch, 1u);
        EXPECT_EQ(held->group_public_key, ep.record.group_public_key);
        EXPECT_EQ(held->circle_name, "friends");
        EXPECT_EQ(node.storage->get_group_seed(ep.record.group_id, 1), ep.seed);
    }

    TestNode stranger;
    stranger.receive(post);
    const std::vector<types::PostingIdentity> only_outsider{identity(outsider)};
    EXPECT_EQ(gkd::process_pending(*stranger.storage, only_outsider), 0u);
    EXPECT_EQ(gkd::process_pending(*stranger.storage, {}), 0u);
    EXPECT_FALSE(stranger.storage->get_group_key(ep.record.group_id));
}

TEST(DistributionApply, ReplayingEveryPostNewestFirstKeepsTheNewestEpoch) {
    auto admin = make_key();
    auto a = make_key();
    const auto eps = rotations(admin, 3);
    const std::vector<types::NodeId> members{a.id};
    const types::GroupId gid = eps.front().record.group_id;

    struct Case {
        const char* name;
        const Key* reader;
    };
    for (const Case& c : {Case{"member", &a}, Case{"admin", &admin}}) {
        SCOPED_TRACE(c.name);
        TestNode node;
        if (c.reader == &admin) {
            // The admin's own node made the newest key itself.
            node.storage->create_group_key(eps[2].record, eps[2].seed);
        }
        for (std::size_t i = 0; i < eps.size(); ++i) {
            node.receive(distribution_at(admin, eps[i], members, 1000 + i));
        }
        const std::vector<types::PostingIdentity> ids{identity(*c.reader)};
        for (int run = 0; run < 2; ++run) {
            // A member who does not follow the admin takes the first key (which
            // proves the admin) on the way, then the newest; afterwards only the newest writes.
            const std::size_t writes = run == 0 && c.reader == &a ? 2u : 1u;
            EXPECT_EQ(gkd::process_pending(*node.storage, ids), writes);
            auto held = node.storage->get_group_key(gid);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->epoch, 3u);
            EXPECT_EQ(held->group_public_key, eps[2].record.group_public_key);
            for (std::size_t i = 0; i < eps.size(); ++i) {
                EXPECT_EQ(node.storage->get_group_seed(gid, i + 1), eps[i].seed) << "epoch " << i + 1;
            }
        }
    }
}

TEST(DistributionApply, OnlyTheGroupsAdminChangesAHeldKey) {
    auto admin = make_key();
    auto a = make_key();
    auto mallory = make_key();
    const auto eps = rotations(admin, 2);
    const std::vector<types::NodeId> members{a.id};
    const types::GroupId gid = eps.front().record.group_id;
    const std::vector<types::PostingIdentity> ids{identity(a)};

    TestNode node;
    node.receive(distribution_at(admin, eps[0], members, 1000));
    ASSERT_EQ(gkd::process_pending(*node.storage, ids), 1u);

    // A newer epoch of the same group from someone who calls himself its admin.
    Epoch forged = eps[1];
    forged.record.admin = mallory.id;
    node.receive(distribution_at(mallory, forged, members, 2000));

    // A content naming the real admin, encrypted and posted by another key.
    gkd::GroupKeyDistributionContent lie;
    lie.group_id = gid;
    lie.circle_name = "friends";
    lie.epoch = 9;
    lie.group_public_key = eps[1].record.group_public_key;
    lie.admin = admin.id;
    lie.group_seed = eps[1].seed;
    auto enc = crypto::encrypt_post(json::write(lie), mallory.seed, mallory.id, members);
    gkd::DistributionPost claimed;
    claimed.post = types::Post{mallory.id, enc.content, {}, 3000};
    claimed.post_id = content::compute_post_id(claimed.post);
    claimed.visibility = types::PostVisibility{types::PostVisibility::Encrypted{enc.recipients}};
    node.receive(claimed);

    EXPECT_EQ(gkd::process_pending(*node.storage, ids), 1u);  // the admin's own post only
    auto held = node.storage->get_group_key(gid);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->admin, admin.id);
    EXPECT_EQ(held->epoch, 1u);
    EXPECT_EQ(held->group_public_key, eps[0].record.group_public_key);
    EXPECT_FALSE(node.storage->get_group_seed(gid, 2));
    EXPECT_FALSE(node.storage->get_group_seed(gid, 9));
}

// A stranger who knows a member's id sends a key under the real group's id
// before the admin's own post is applied: he must not become its admin.
TEST(DistributionApply, AStrangerCannotClaimAGroupFirst) {
    auto admin = make_key();
    auto a = make_key();
    auto mallory = make_key();
    const auto eps = rotations(admin, 1);
    const types::GroupId gid = eps.front().record.group_id;
    const std::vector<types::NodeId> members{a.id};
    const std::vector<types::PostingIdentity> ids{identity(a)};

    Epoch squat = rotations(mallory, 1).front();
    squat.record.group_id = gid;  // a key of his own under the real group's id
    squat.record.circle_name = "friends";
    for (std::uint64_t epoch : {1u, 5u}) {
        SCOPED_TRACE(epoch);
        TestNode node;
        node.receive(distribution_at(admin, eps[0], members, 1000));
        squat.record.epoch = epoch;
        node.receive(distribution_at(mallory, squat, members, 2000));  // newest: met first
        EXPECT_EQ(gkd::process_pending(*node.storage, ids), 1u);
        auto held = node.storage->get_group_key(gid);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->admin, admin.id);
        EXPECT_EQ(held->group_public_key, eps[0].record.group_public_key);
    }
}

// The same stranger, followed by the member, gets his key applied before the
// admin's post arrives: a first key under the real group's id is forged and
// refused, a later epoch is held only until the group's own first key comes,
// and then he can change nothing more.
TEST(DistributionApply, AFollowedStrangersKeyGivesWayToTheGroupsOwnFirstKey) {
    auto admin = make_key();
    auto a = make_key();
    auto mallory = make_key();
    const auto eps = rotations(admin, 2);
    const types::GroupId gid = eps.front().record.group_id;
    const std::vector<types::NodeId> members{a.id};
    const std::vector<types::PostingIdentity> ids{identity(a)};

    Epoch squat = rotations(mallory, 1).front();
    squat.record.group_id = gid;
    for (std::uint64_t epoch : {1u, 5u}) {
        SCOPED_TRACE(epoch);
        TestNode node;
        node.storage->add_follow(mallory.id);
        squat.record.epoch = epoch;
        node.receive(distribution_at(mallory, squat, members, 1000));
        EXPECT_EQ(gkd::process_pending(*node.storage, ids), epoch == 1 ? 0u : 1u);

        node.receive(distribution_at(admin, eps[0], members, 2000));
        node.receive(distribution_at(admin, eps[1], members, 3000));
        gkd::process_pending(*node.storage, ids);
        auto held = node.storage->get_group_key(gid);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->admin, admin.id);
        EXPECT_EQ(held->epoch, 2u);
        EXPECT_EQ(held->group_public_key, eps[1].record.group_public_key);
        EXPECT_EQ(node.storage->get_group_seed(gid, 1), eps[0].seed);
        EXPECT_FALSE(node.storage->get_group_seed(gid, 5));

        squat.record.epoch = 9;
        node.receive(distribution_at(mallory, squat, members, 4000));
        gkd::process_pending(*node.storage, ids);
        EXPECT_EQ(node.storage->get_group_key(gid)->admin, admin.id);
        EXPECT_FALSE(node.storage->get_group_seed(gid, 9));
    }
}

TEST(DistributionApply, AFollowedAdminsLaterEpochIsTakenAsAFirstKey) {
    auto admin = make_key();
    auto a = make_key();
    const auto eps = rotations(admin, 2);
    const std::vector<types::NodeId> members{a.id};
    const std::vector<types::PostingIdentity> ids{identity(a)};
    TestNode node;
    node.receive(distribution_at(admin, eps[1], members, 1000));
    EXPECT_EQ(gkd::process_pending(*node.storage, ids), 0u);
    EXPECT_FALSE(node.storage->get_group_key(eps[1].record.group_id));
    node.storage->add_follow(admin.id);
    EXPECT_EQ(gkd::process_pending(*node.storage, ids), 1u);
    EXPECT_EQ(node.storage->get_group_key(eps[1].record.group_id)->epoch, 2u);
}

}  // namespace
}  // namespace nimbrel
