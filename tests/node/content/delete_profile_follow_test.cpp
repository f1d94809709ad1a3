// Deleting a post by its persona, the profile post of the default persona,
// and following a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "content_fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/follow.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/node/post_delete.hpp"
#include "nimbrel/node/profile_post.hpp"
#include "nimbrel/storage/manifests.hpp"

namespace nimbrel::node::test {
namespace {

using types::VisibilityIntent;

class DeleteProfileFollowTest : public ContentTest {
protected:
    // Runs a public post to completion with the same text each time, so posts made here differ
    // only in persona and attachments. The attachments decide which blobs and manifests a test has
    // to work with.
    CreatedPost post_as(Node& n, const NodeId& persona, std::vector<NewAttachment> attachments) {
        return run(create_post_as(n, persona, "to be deleted", {VisibilityIntent::Public{}}, std::move(attachments)));
    }
};

TEST_F(DeleteProfileFollowTest, APersonasPostGoesWithItsBlobsAndItsDeletionJoinsTheChain) {
    Node& n = add_node();
    crypto::Seed seed{};
    seed[0] = 3;
    types::PostingIdentity persona;
    // The persona's id is the public key of the very seed stored as its secret, so what it signs
    // can be checked against its id.
    persona.node_id = crypto::public_key_from_seed(seed);
    persona.secret_seed = seed;
    // The persona has to be stored before post_as runs: create_post_as answers "unknown posting
    // identity" for an id it does not find.
    with_db(n, [&](storage::Storage& db) { db.upsert_posting_identity(persona); });

    std::vector<NewAttachment> first;
    first.push_back({random_bytes(400, 1), "a/b"});
    // The older post needs an attachment because a post without one has no manifest, and the check
    // on the chain below reads this post's manifest. Its bytes use seed 1 and the target's use
    // seed 2, since equal public bytes would share one blob row and file.
    const auto older = post_as(n, persona.node_id, std::move(first));
    std::vector<NewAttachment> second;
    second.push_back({random_bytes(400, 2), "a/b"});
    const auto target = post_as(n, persona.node_id, std::move(second));
    const BlobId cid = target.post.attachments[0].cid;

    const PostId control_id = run(delete_post(n, target.id)).control_post_id;
    EXPECT_FALSE(n.blob_store->has(cid));
    with_db(n, [&](storage::Storage& db) {
        EXPECT_FALSE(db.get_post(target.id));
        EXPECT_FALSE(db.has_blob(cid));
        EXPECT_FALSE(db.get_cdn_manifest(cid));
        auto control = db.get_post(control_id);
        // A failed ASSERT leaves only this lambda, not the whole test; it guards the dereferences
        // that follow.
        ASSERT_TRUE(control);
        EXPECT_EQ(control->author, persona.node_id);
        // The kind of intent is checked by its position among the alternatives, so reordering them
        // changes this number.
        EXPECT_EQ(db.get_post_intent(control_id)->index(), 4u);
        auto chain = storage::read_stored_manifest(*db.get_cdn_manifest(older.post.attachments[0].cid));
        const auto& following = chain->author_manifest().following_posts;
        // The whole list is searched, so the check does not depend on where the entry sits or on
        // whether the deleted target is still listed.
        EXPECT_TRUE(std::any_of(following.begin(), following.end(),
                                [&](const types::ManifestEntry& e) { return e.post_id == control_id; }));
    });
    EXPECT_EQ(logged("blobs_removed=1").size(), 1u);
    EXPECT_EQ(error_of(delete_post(n, target.id)), "post not found");

    // Another node's post, stored here, is not this device's to delete.
    types::Post foreign{NodeId{8}, "theirs", {}, 5};
    // The foreign post is stored directly under an id computed from its content, because creating
    // it through the node would need a persona for its author.
    const PostId foreign_id = content::compute_post_id(foreign);
    with_db(n, [&](storage::Storage& db) { db.store_post(foreign_id, foreign); });
    EXPECT_EQ(error_of(delete_post(n, foreign_id)), "cannot delete: not authored by a persona on this device");
}

// The deletion is one transaction: when the control post cannot be applied,
// the target, its blob rows and its file all stay.
TEST_F(DeleteProfileFollowTest, AFailedDeletionLeavesThePostWhole) {
    Node& n = add_node();
    std::vector<NewAttachment> one;
    one.push_back({random_bytes(400, 5), "a/b"});
    const auto target = post_as(n, n.default_posting_id, std::move(one));
    const BlobId cid = target.post.attachments[0].cid;
    // The refusal is installed after the post exists, so it strikes only the deletion. It stops
    // the insert into deleted_posts, and its message comes back unchanged as the error of
    // delete_post.
    refuse(n, "no_deletes", "BEFORE INSERT ON deleted_posts", "delete refused");
    EXPECT_EQ(error_of(delete_post(n, target.id)), "delete refused");
    // A database rollback cannot bring back a file, so this holds only if the file is still
    // untouched when the write fails.
    EXPECT_TRUE(n.blob_store->has(cid));
    with_db(n, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(target.id));
        EXPECT_TRUE(db.has_blob(cid));
        EXPECT_TRUE(db.get_cdn_manifest(cid));
        // A control post that survived the failure would make this count 2.
        EXPECT_EQ(db.post_count(), 1u);
    });
}

TEST_F(DeleteProfileFollowTest, AProfileIsPublishedAsTheDefaultPersonaAndKeepsItsAvatar) {
    Node& n = add_node();
    // An empty name and bio are accepted and still publish a visible profile.
    const auto first = run(set_profile(n, "", ""));
    EXPECT_EQ(first.node_id, n.default_posting_id);
    EXPECT_EQ(first.display_name, "");
    EXPECT_TRUE(first.public_visible);
    EXPECT_GT(first.updated_at, 0u);

    with_db(n, [&](storage::Storage& db) {
        auto p = *db.get_profile(n.default_posting_id);
        // set_profile takes only a name and a bio, so the avatar is written straight into the
        // stored row; the second call has to carry it over from there.
        p.avatar_cid = BlobId{4};
        db.store_profile(p);
    });
    // Lets the millisecond clock move on, so the two profile posts do not share a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto second = run(set_profile(n, "Ada", "writes"));
    EXPECT_EQ(second.display_name, "Ada");
    EXPECT_EQ(second.bio, "writes");
    EXPECT_EQ(second.avatar_cid, std::optional<BlobId>(BlobId{4}));
    EXPECT_EQ(logged("Published profile post posting_id=" + types::id_to_hex(n.default_posting_id)).size(), 2u);
    with_db(n, [&](storage::Storage& db) {
        std::size_t profiles = 0;
        for (const auto& id : db.list_post_ids()) {
            // Posts of other kinds are passed over; the count after the loop keeps the test from
            // passing when no profile post is found at all.
            if (db.get_post_intent(id)->index() != 5) continue;
            ++profiles;
            EXPECT_EQ(db.get_post(id)->author, n.default_posting_id);
        }
        EXPECT_EQ(profiles, 2u);
    });
}

TEST_F(DeleteProfileFollowTest, AFollowRecordsOneRouteAndKeepsItsConnectionTime) {
    Node& n = add_node();
    const NodeId target{0x21};
    run(follow(n, target));
    with_db(n, [&](storage::Storage& db) {
        auto route = db.get_social_route(target);
        ASSERT_TRUE(route);
        EXPECT_TRUE(route->addresses.empty());
        EXPECT_TRUE(route->peer_addresses.empty());
        EXPECT_EQ(route->status, types::SocialStatus::Disconnected);
        // Gives the route a connection time, which the second follow could lose if it rebuilt the
        // row.
        db.touch_social_route_connect(target, {}, types::ReachMethod::Direct);
    });
    const auto connected = with_db(n, [&](storage::Storage& db) { return db.get_social_route(target)->last_connected_ms; });
    ASSERT_GT(connected, 0);
    run(follow(n, target));
    with_db(n, [&](storage::Storage& db) {
        EXPECT_EQ(db.get_social_route(target)->last_connected_ms, connected);
        const auto follows = db.list_follows();
        // Following twice leaves one entry in the follow list and one route, not two of either.
        EXPECT_EQ(std::count(follows.begin(), follows.end(), target), 1);
        EXPECT_EQ(db.list_social_routes().size(), 1u);
    });
    EXPECT_EQ(run(get_display_name(n, target)), std::nullopt);
}

TEST(RecentPeersTest, NearLinksComeBeforeWideOnesAndOurOwnIdNever) {
    const NodeId own{0xff};
    std::vector<connection::ConnectionInfo> links;
    // Wide and near links interleaved, our own id among them.
    for (std::uint8_t i = 0; i < 12; ++i) {
        // Even numbers below 10 become wide links. Of the rest, 3 and 9 are preferred and 1, 5, 7,
        // 10 and 11 are local, so both near kinds are mixed in the input.
        const auto kind = i % 2 == 0 && i < 10 ? types::PeerSlotKind::Wide
                                                : (i % 3 == 0 ? types::PeerSlotKind::Preferred : types::PeerSlotKind::Local);
        links.push_back({NodeId{i}, kind, 0});
    }
    // Our own id goes in between 2 and 3 as a preferred link, so it would appear among the near
    // ones if it were not filtered out.
    links.insert(links.begin() + 3, connection::ConnectionInfo{own, types::PeerSlotKind::Preferred, 0});
    // Seven near ids come first and three wide ones fill the list up to ten, so 6 and 8 are left
    // out. Within each group the order of the links is kept, and preferred links do not go ahead
    // of local ones.
    const auto got = recent_peers_of(links, own);
    // Near: 1, 3, 5, 7, 9, 10, 11; wide: 0, 2, 4, 6, 8.
    EXPECT_EQ(got, (std::vector<NodeId>{NodeId{1}, NodeId{3}, NodeId{5}, NodeId{7}, NodeId{9}, NodeId{10},
                                        NodeId{11}, NodeId{0}, NodeId{2}, NodeId{4}}));
}

}  // namespace
}  // namespace nimbrel::node::test
