// Pushed neighbour lists, profiles, deletions, visibility changes and social
// notices, applied to a real database: who may change what, and which rows
// each push leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/handlers/push_neighbours.hpp"
#include "nimbrel/handlers/push_records.hpp"
#include "nimbrel/handlers/push_social.hpp"
#include "nimbrel/types/visibility.hpp"
#include "push_fixture.hpp"

namespace nimbrel::handlers::push_test {
namespace {

// The timestamp is fixed, so equal author, content and attachments give an equal post and the same
// post id. Tests that need two posts by one author vary the content.
types::Post post_by(const NodeId& author, std::string content, std::vector<types::Attachment> attachments = {}) {
    types::Post p;
    p.author = author;
    p.content = std::move(content);
    p.attachments = std::move(attachments);
    p.timestamp_ms = 1'700'000'000'000;
    return p;
}

// Signs the post id with the signer's own seed and names the signer as author, so the signature is
// valid whoever wrote the post. Records by a stranger thus test the authorship rule, not the
// signature check.
types::DeleteRecord delete_by(const Keys& signer, const types::PostId& post_id) {
    types::DeleteRecord r;
    r.post_id = post_id;
    r.author = signer.id;
    r.timestamp_ms = 1'700'000'000'500;
    r.signature = crypto::sign_delete(signer.seed, post_id);
    return r;
}

// Reads the column directly and returns -1 when the peer has no row, which keeps a missing row
// apart from a stored 0.
std::int64_t stored_seq(storage::Storage& db, const NodeId& peer) {
    auto st = db.db().prepare("SELECT last_diff_seq FROM mesh_peers WHERE node_id = ?1");
    st.bind(1, peer);
    return st.step() ? st.int64(0) : -1;
}

class PushRecordsTest : public PushTest {};

// What a peer reports as its first ring becomes our second, and its second becomes our third, each
// row naming the reporter. Our own id is dropped from both lists, a mesh peer from the second ring
// alone.
TEST_F(PushRecordsTest, NeighbourReportsFillTheRingsWithoutOwnIdOrMeshPeersInTheSecondRing) {
    auto& us = add_node();
    auto& mesh_peer = add_node();
    link(us, mesh_peer);
    // The reporter has no connection at all; the mesh peer row added below is where its sequence
    // number is kept.
    const NodeId reporter = some_id(1);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        db->add_mesh_peer(reporter, types::PeerSlotKind::Local, 0);
    }());
    // Declared outside the block so that the receiver outlives it, while the sender moves into the
    // manager.
    runtime::SignalReceiver growth;
    {
        auto [tx, rx] = runtime::make_signal();
        growth = std::move(rx);
        run([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            auto m = co_await us.manager->lock();
            m->set_growth_tx(std::move(tx));
        }());
    }

    // Traced through: of the four ids in `n1_added`, our own and the mesh peer's are dropped,
    // leaving 10 and 11; of the three in `n2_added` only our own is dropped, leaving the mesh peer
    // and 13.
    protocol::NodeListUpdatePayload update;
    update.seq = 7;
    update.n1_added = {some_id(10), us.id, mesh_peer.id, some_id(11)};
    update.n1_removed = {some_id(12)};  // no row: still counted
    update.n2_added = {mesh_peer.id, us.id, some_id(13)};
    run(handle_node_list_update(us.manager, reporter, update));

    with_db(us, [&](storage::Storage& db) {
        auto n2 = db.list_n2_for_reporter(reporter);
        // Sorted so that the check does not depend on the order in which the query returns rows.
        std::sort(n2.begin(), n2.end());
        std::vector<NodeId> want{some_id(10), some_id(11)};
        EXPECT_EQ(n2, want);
        EXPECT_EQ(db.find_in_n3(mesh_peer.id), std::vector<NodeId>{reporter});  // a mesh peer stays in the third ring
        EXPECT_TRUE(db.find_in_n3(us.id).empty());
        EXPECT_EQ(db.find_in_n3(some_id(13)), std::vector<NodeId>{reporter});
        EXPECT_EQ(stored_seq(db, reporter), 7);
        return 0;
    });
    // Two kept of n1_added, one removal, two kept of n2_added.
    EXPECT_EQ(logged("Applied node list update").size(), 1u);
    EXPECT_EQ(logged("count=5").size(), 1u);
    // Draining also takes the signal away: the same check reads 1 again after the second push, not
    // 2.
    EXPECT_TRUE(growth.drain() == 1);

    // Only filtered ids: nothing written, nothing logged, the growth loop still woken.
    protocol::NodeListUpdatePayload only_ours;
    only_ours.seq = 3;  // lower than the stored one: stored all the same
    only_ours.n1_added = {us.id, mesh_peer.id};
    run(handle_node_list_update(us.manager, reporter, only_ours));
    EXPECT_EQ(logged("Applied node list update").size(), 1u);
    EXPECT_TRUE(growth.drain() == 1);
    EXPECT_EQ(with_db(us, [&](storage::Storage& db) { return stored_seq(db, reporter); }), 3);
}

// The sender's id is held against the `node_id` inside each profile, so a peer cannot write a
// profile for someone else.
TEST_F(PushRecordsTest, OnlyTheSendersOwnProfileIsStored) {
    auto& us = add_node();
    const NodeId sender = some_id(1), other = some_id(2);
    protocol::ProfileUpdatePayload payload;
    types::PublicProfile mine;
    mine.node_id = sender;
    mine.updated_at = 100;
    mine.recent_peers = {some_id(9)};
    // A copy that differs in `node_id` alone, so nothing else can explain why one is stored and
    // the other is not.
    types::PublicProfile theirs = mine;
    theirs.node_id = other;
    // The foreign profile comes first, which shows that skipping it does not end the list.
    payload.profiles = {theirs, mine};
    run(handle_profile_update(us.manager, sender, payload));
    with_db(us, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_profile(sender).has_value());
        EXPECT_FALSE(db.get_profile(other).has_value());
        return 0;
    });
}

// A deletion counts only when its signer wrote the post; a record by another
// key must neither remove the post nor stand as a tombstone for it.
TEST_F(PushRecordsTest, ADeleteRecordIsHonouredOnlyFromThePostsAuthor) {
    auto& us = add_node();
    const Keys author = keys_of(1), stranger = keys_of(2);
    const std::vector<std::uint8_t> blob_bytes{1, 2, 3, 4};
    // The blob's id is the hash of its bytes, so the same bytes are the same blob in whichever
    // post they are listed.
    const types::BlobId cid = crypto::blake3_hash(blob_bytes);
    const auto post = post_by(author.id, "hello", {{cid, "image/png", 4}});
    const auto post_id = content::compute_post_id(post);
    // Sets up all that a deletion has to clear: the file here, then the post, its blob row and a
    // file holder below.
    us.blobs->store(cid, blob_bytes);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        db->store_post_with_visibility(post_id, post, types::PostVisibility{});
        db->record_blob(cid, post_id, author.id, 4, "image/png", 1);
        db->touch_file_holder(post_id, some_id(5), {}, storage::HolderDirection::Received);
    }());

    // A stranger's valid signature over the id, and a short signature by the author.
    auto short_sig = delete_by(author, post_id);
    // An Ed25519 signature has 64 bytes. This record names the right author, so its length is the
    // one thing wrong with it.
    short_sig.signature.resize(63);
    // `some_id(9)` merely passes the records on and signed none of them; who delivers a record
    // does not decide whether it counts.
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(stranger, post_id), short_sig}}));
    with_db(us, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(post_id).has_value());
        // The post is held, so its author is known and the stranger's record is dropped without
        // being kept. For a post that is not held the outcome differs, as a later test shows.
        EXPECT_FALSE(db.is_deleted(post_id, stranger.id));
        EXPECT_TRUE(db.list_delete_records().empty());
        EXPECT_EQ(db.get_blobs_for_post(post_id).size(), 1u);
        return 0;
    });
    EXPECT_TRUE(us.blobs->has(cid));

    // The same delivering peer as before, now with a record signed by the post's author: the post,
    // blob row, holders and file all go, and the tombstone stays.
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(author, post_id)}}));
    with_db(us, [&](storage::Storage& db) {
        EXPECT_FALSE(db.get_post(post_id).has_value());
        EXPECT_TRUE(db.is_deleted(post_id, author.id));
        EXPECT_TRUE(db.get_blobs_for_post(post_id).empty());
        EXPECT_TRUE(db.get_file_holders(post_id).empty());
        return 0;
    });
    EXPECT_FALSE(us.blobs->has(cid));

    // The same record again changes nothing and fails nothing.
    EXPECT_EQ(run_error(handle_delete_records(us.manager, some_id(9), {{delete_by(author, post_id)}})), "");
}

TEST_F(PushRecordsTest, DeletingAPostThatListsAnotherPostsBlobLeavesThatBlob) {
    // Mallory lists Ann's attachment in a post of her own that arrives first,
    // so the blob's row names Mallory's post, then deletes it with a valid
    // signature: Ann's post, still stored, keeps its blob row and file.
    auto& us = add_node();
    // Both posts list the same bytes, so they share one blob id, one row and one file. That
    // sharing is what the deletion has to respect.
    const Keys ann = keys_of(1), mallory = keys_of(2);
    const std::vector<std::uint8_t> blob_bytes{9, 8, 7, 6};
    const types::BlobId cid = crypto::blake3_hash(blob_bytes);
    const auto hers = post_by(mallory.id, "look", {{cid, "image/png", 4}});
    const auto hers_id = content::compute_post_id(hers);
    const auto anns = post_by(ann.id, "my photo", {{cid, "image/png", 4}});
    const auto anns_id = content::compute_post_id(anns);
    us.blobs->store(cid, blob_bytes);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        db->store_post_with_visibility(hers_id, hers, types::PostVisibility{});
        db->record_blob(cid, hers_id, mallory.id, 4, "image/png", 1);
        db->store_post_with_visibility(anns_id, anns, types::PostVisibility{});
        db->record_blob(cid, anns_id, ann.id, 4, "image/png", 2);  // the first row stays
    }());

    // Valid in itself: Mallory signs for her own post, so the deletion is carried out and only the
    // blob's fate is in question.
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(mallory, hers_id)}}));
    with_db(us, [&](storage::Storage& db) {
        EXPECT_FALSE(db.get_post(hers_id).has_value());
        EXPECT_TRUE(db.has_blob(cid));
        // The row is handed to the remaining post that lists the blob. If it still named the
        // deleted post, Ann's later delete could not find the blob through her own post.
        EXPECT_EQ(db.get_blob_post_id(cid), anns_id);
        return 0;
    });
    EXPECT_TRUE(us.blobs->has(cid));

    // Ann's own delete then removes it.
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(ann, anns_id)}}));
    with_db(us, [&](storage::Storage& db) {
        // No stored post lists the blob any more, so this time the row and the file go.
        EXPECT_FALSE(db.has_blob(cid));
        return 0;
    });
    EXPECT_FALSE(us.blobs->has(cid));
}

TEST_F(PushRecordsTest, LongRecordListsWaitForTheDatabaseWithoutTheManagersLock) {
    // Thousands of copies of one item, pushed while every database connection
    // is busy: the case waits for one without holding the manager's lock,
    // and then applies the item once.
    auto& us = add_node();
    // The sender is also the author, so all three kinds of push are allowed and waiting for the
    // database is the only thing that holds them up.
    const Keys author = keys_of(1);
    const NodeId sender = author.id;
    const auto post = post_by(author.id, "to go");
    const auto post_id = content::compute_post_id(post);
    with_db(us, [&](storage::Storage& db) { return db.store_post_with_visibility(post_id, post, {}); });
    types::PublicProfile profile;
    profile.node_id = sender;
    profile.display_name = "Ann";
    profile.updated_at = 5;
    const protocol::ProfileUpdatePayload profiles{std::vector<types::PublicProfile>(3000, profile)};
    const protocol::DeleteRecordPayload deletes{std::vector<types::DeleteRecord>(3000, delete_by(author, post_id))};
    const protocol::VisibilityUpdatePayload updates{
        std::vector<types::VisibilityUpdate>(3000, types::VisibilityUpdate{post_id, sender, {}})};
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> push;
    };
    // The deletion comes last, because the visibility updates need the post to be still stored.
    const std::vector<Case> cases = {
        {"profiles", [&] { return handle_profile_update(us.manager, sender, profiles); }},
        {"visibility updates", [&] { return handle_visibility_updates(us.manager, sender, updates); }},
        {"delete records", [&] { return handle_delete_records(us.manager, sender, deletes); }},
    };
    for (const auto& c : cases) {
        // Takes connections until the pool has none left to give; the guards in `busy` keep them
        // out, so the pushed case has to wait.
        std::vector<storage::StorageGuard> busy;
        while (auto guard = us.pool->try_get()) busy.push_back(std::move(*guard));
        bool done = false;
        // Spawned by hand, since `run` would drive until the task ended, which cannot happen while
        // the connections are held. `done` is set on an error too, so the rows checked after the
        // loop are what show that the work was done.
        asio::co_spawn(io, c.push(), [&](std::exception_ptr) { done = true; });
        // Real time for the case to reach its wait. The checks that follow then see it unfinished
        // and the manager unlocked, so other work on the manager could go on meanwhile.
        drive_for(100ms);
        EXPECT_FALSE(done) << c.name;
        EXPECT_FALSE(us.manager->is_locked()) << c.name;
        // Returns the connections. This has to come before the next drive, or the case would never
        // finish.
        busy.clear();
        EXPECT_TRUE(drive_until([&] { return done; })) << c.name;
    }
    with_db(us, [&](storage::Storage& db) {
        EXPECT_EQ(db.get_profile(sender)->display_name, "Ann");
        EXPECT_FALSE(db.get_post(post_id).has_value());
        // Three thousand equal records leave a single row.
        EXPECT_EQ(db.list_delete_records().size(), 1u);
        return 0;
    });
}

// Without the post there is no author to compare the signer with, so the record is kept, but under
// its signer. It takes effect only if a post by that same signer turns up, and a stranger cannot
// block someone else's post in advance.
TEST_F(PushRecordsTest, ADeleteRecordForAPostNotHeldBlocksOnlyItsSignersPost) {
    auto& us = add_node();
    const Keys author = keys_of(1), stranger = keys_of(2);
    const auto post = post_by(author.id, "later");
    const auto post_id = content::compute_post_id(post);
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(stranger, post_id)}}));
    with_db(us, [&](storage::Storage& db) {
        // The tombstone is looked up by post and signer together: the same post id gives true for
        // the stranger and false for the author.
        EXPECT_TRUE(db.is_deleted(post_id, stranger.id));
        EXPECT_FALSE(db.is_deleted(post_id, author.id));
        // The author's post arrives later and is stored.
        EXPECT_TRUE(db.store_post_with_visibility(post_id, post, types::PostVisibility{}));
        return 0;
    });

    const auto other = post_by(author.id, "deleted first");
    const auto other_id = content::compute_post_id(other);
    // This time the signer is the author, so the tombstone is in place before the post and storing
    // it is refused.
    run(handle_delete_records(us.manager, some_id(9), {{delete_by(author, other_id)}}));
    with_db(us, [&](storage::Storage& db) {
        EXPECT_FALSE(db.store_post_with_visibility(other_id, other, types::PostVisibility{}));
        return 0;
    });
}

// Two things must agree: the sender with the author named in the update, and that author with the
// one of the stored post.
TEST_F(PushRecordsTest, AVisibilityUpdateNeedsTheSenderToBeTheStoredPostsAuthor) {
    auto& us = add_node();
    const NodeId author = some_id(1), other = some_id(2);
    const auto post = post_by(author, "p");
    const auto post_id = content::compute_post_id(post);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        db->store_post_with_visibility(post_id, post, types::PostVisibility{});
    }());
    types::PostVisibility circle;
    // The wrapped key is filler of 60 equal bytes. Nothing opens it; the visibility just has to
    // differ from the default.
    circle.value = types::PostVisibility::Encrypted{{types::WrappedKey{some_id(3), std::vector<std::uint8_t>(60, 7)}}};
    // `who` is the author named in the update, given separately from the sender so that the two
    // can disagree.
    auto update = [&](const NodeId& who, const types::PostId& id) { return types::VisibilityUpdate{id, who, circle}; };
    // A default `PostVisibility` means public and is what the post was stored with, so equality
    // shows that no update got through.
    auto stored_is_public = [&] {
        return with_db(us, [&](storage::Storage& db) {
            return db.get_post_with_visibility(post_id)->second == types::PostVisibility{};
        });
    };
    // Another sender naming the author, and a sender naming itself, change nothing.
    run(handle_visibility_updates(us.manager, other, {{update(author, post_id), update(other, post_id)}}));
    EXPECT_TRUE(stored_is_public());
    // A post not stored is skipped; the author's own update applies.
    run(handle_visibility_updates(us.manager, author, {{update(author, some_id(77)), update(author, post_id)}}));
    EXPECT_FALSE(stored_is_public());
}

// The two notices have different rules: an address update needs a sender with a mesh link, while a
// disconnect notice needs a sender that speaks about itself.
TEST_F(PushRecordsTest, SocialNoticesChangeOnlyRoutesAndOnlyFromPeersWithStanding) {
    auto& us = add_node();
    auto& mesh_peer = add_node();
    link(us, mesh_peer);
    const NodeId friend_id = some_id(1), stranger = some_id(2);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        types::SocialRouteEntry route;
        route.node_id = friend_id;
        // Starts as Disconnected so that an accepted update shows as a change to Online.
        route.status = types::SocialStatus::Disconnected;
        db->upsert_social_route(route);
    }());
    // Reads the row anew on each call and returns a copy, so `now` below is a snapshot that later
    // notices do not alter.
    auto route = [&] { return with_db(us, [&](storage::Storage& db) { return *db.get_social_route(friend_id); }); };

    // One address parses and one does not: the bad one is dropped and the good one kept, so a
    // single address with port 4433 is expected.
    protocol::SocialAddressUpdatePayload update{friend_id, {"10.1.2.3:4433", "not an address"}, {}};
    // From a peer without a mesh link: ignored.
    run(handle_social_address_update(us.manager, stranger, update));
    EXPECT_EQ(route().status, types::SocialStatus::Disconnected);
    EXPECT_EQ(logged("Ignored social address update").size(), 1u);

    // The same payload as the ignored one; only the sender differs, and this one has a mesh link.
    run(handle_social_address_update(us.manager, mesh_peer.id, update));
    auto now = route();
    EXPECT_EQ(now.status, types::SocialStatus::Online);
    EXPECT_EQ(now.reach_method, types::ReachMethod::Referral);
    ASSERT_EQ(now.addresses.size(), 1u);
    EXPECT_EQ(now.addresses[0].port(), 4433);
    EXPECT_EQ(logged("Received social address update").size(), 1u);

    // A node without a route: nothing created.
    run(handle_social_address_update(us.manager, mesh_peer.id, {some_id(3), {"10.0.0.1:1"}, {}}));
    // An update can refresh a route but not create one, so a peer cannot fill the table with nodes
    // we do not follow up on.
    EXPECT_FALSE(with_db(us, [&](storage::Storage& db) { return db.has_social_route(some_id(3)); }));

    // Only the node itself may say that it went away.
    run(handle_social_disconnect_notice(us.manager, mesh_peer.id, {friend_id}));
    EXPECT_EQ(route().status, types::SocialStatus::Online);
    // `friend_id` has no mesh link here, yet its notice counts because it names the sender itself.
    run(handle_social_disconnect_notice(us.manager, friend_id, {friend_id}));
    EXPECT_EQ(route().status, types::SocialStatus::Disconnected);
    // Going away changes the status and keeps the known address, so the route can still be used to
    // reach the node again.
    EXPECT_EQ(route().addresses.size(), 1u);
}

// Six peers register for one post and five are kept, the one with the oldest time giving way.
TEST_F(PushRecordsTest, DownstreamRegistrationsKeepTheFiveNewestHolders) {
    auto& us = add_node();
    const types::PostId post_id = some_id(40);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await us.pool->get();
        // Peer 1 is already a holder before it registers, so its first registration meets an
        // existing row; there are still six different peers in all.
        db->touch_file_holder(post_id, some_id(1), {"10.0.0.1:1"}, storage::HolderDirection::Received);
    }());
    for (std::uint8_t n = 1; n <= 6; ++n) {
        // Virtual time stands still by itself; without this step all six registrations would carry
        // the same time and "newest" would mean nothing.
        clock->advance(1ms);
        run(handle_post_downstream_register(us.manager, some_id(n), {post_id}));
    }
    auto holders = with_db(us, [&](storage::Storage& db) { return db.get_file_holders(post_id); });
    ASSERT_EQ(holders.size(), 5u);
    // Holders come newest first: 6, 5, 4, 3, 2, with 1 gone.
    EXPECT_EQ(holders.front().peer, some_id(6));
    EXPECT_EQ(holders.back().peer, some_id(2));  // the oldest went
    // Each registration is logged, including the sixth, which pushed another holder out.
    EXPECT_EQ(logged("Registered as post downstream").size(), 6u);
}

}  // namespace
}  // namespace nimbrel::handlers::push_test
