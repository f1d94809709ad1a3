// Blob rows: the first record wins, pins, touches, the eviction facts with
// their replica and holder counts, per-post reads and deletes, the public-post
// lookup through attachment lists, and the ranking of lateral sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

constexpr std::uint64_t kHour = 3'600'000;

class BlobRecords : public ::testing::Test {
protected:
    void SetUp() override { s_ = t_.open(); }
    Storage& s() { return *s_; }
    Db& db() { return s_->db(); }

    void exec(const char* sql, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b = {},
              std::int64_t n = 0) {
        auto st = db().prepare(sql);
        st.bind(1, a);
        if (sql_has(sql, "?2")) st.bind(2, b);
        if (sql_has(sql, "?3")) st.bind(3, n);
        st.exec();
    }
    static bool sql_has(const char* sql, const char* p) { return std::string(sql).find(p) != std::string::npos; }
    static std::vector<std::uint8_t> v(const types::Id32& id) { return {id.begin(), id.end()}; }

    void add_replica(const types::PostId& p, const types::NodeId& n, std::uint64_t at) {
        exec("INSERT INTO post_replicas (post_id, node_id, last_confirmed_ms) VALUES (?1, ?2, ?3)", v(p), v(n),
             static_cast<std::int64_t>(at));
    }
    void add_holder(const types::Id32& file, const types::NodeId& n, std::uint64_t at) {
        exec("INSERT INTO file_holders (file_id, peer_id, last_interaction_ms, direction) VALUES (?1, ?2, ?3, 'sent')",
             v(file), v(n), static_cast<std::int64_t>(at));
    }
    void store_post(const types::PostId& id, const types::NodeId& author, std::vector<types::Attachment> attachments,
                    types::PostVisibility visibility = {}) {
        types::Post p;
        p.author = author;
        p.content = "hello";
        p.attachments = std::move(attachments);
        p.timestamp_ms = 1000;
        ASSERT_TRUE(s().store_post_with_visibility(id, p, visibility));
    }

    TempDb t_;
    std::unique_ptr<Storage> s_;
};

types::PostVisibility encrypted_to(const types::NodeId& reader) {
    types::PostVisibility vis;
    vis.value = types::PostVisibility::Encrypted{{types::WrappedKey{reader, std::vector<std::uint8_t>(60, 7)}}};
    return vis;
}

}  // namespace

TEST_F(BlobRecords, FirstRecordOfABlobIdStaysAndCountsFollowIt) {
    EXPECT_EQ(s().count_blobs(), 0u);
    EXPECT_EQ(s().total_blob_bytes(), 0u);

    t_.set_now(5000);
    s().record_blob(blob(1), post(1), node(1), 300, "image/png", 4000);
    t_.set_now(6000);
    s().record_blob(blob(1), post(2), node(2), 999, "image/gif", 4500);
    s().record_blob(blob(2), post(2), node(2), 20, "image/gif", 4500);

    EXPECT_EQ(s().count_blobs(), 2u);
    EXPECT_EQ(s().total_blob_bytes(), 320u);
    EXPECT_EQ(s().get_blob_post_id(blob(1)), post(1));
    EXPECT_FALSE(s().get_blob_post_id(blob(9)).has_value());

    auto candidates = s().get_eviction_candidates(kHour);
    auto first = std::find_if(candidates.begin(), candidates.end(), [](auto& c) { return c.cid == blob(1); });
    ASSERT_NE(first, candidates.end());
    EXPECT_EQ(first->author, node(1));
    EXPECT_EQ(first->size_bytes, 300u);
    EXPECT_EQ(first->created_at, 4000u);
    EXPECT_EQ(first->last_accessed_at, 5000u);

    s().remove_blob(blob(1));
    s().remove_blob(blob(1));  // gone already: no error
    EXPECT_FALSE(s().has_blob(blob(1)));
    EXPECT_TRUE(s().has_blob(blob(2)));
}

TEST_F(BlobRecords, PinAndTouchChangeOnlyTheirColumn) {
    struct Step {
        const char* action;
        bool pinned_after;
    };
    EXPECT_FALSE(s().is_blob_pinned(blob(1)));
    s().pin_blob(blob(1));  // no row: nothing, no error
    EXPECT_FALSE(s().is_blob_pinned(blob(1)));

    t_.set_now(100);
    s().record_blob(blob(1), post(1), node(1), 10, "image/png", 50);
    const Step steps[] = {{"record", false}, {"pin", true}, {"pin", true}, {"unpin", false}, {"pin", true}};
    for (const auto& step : steps) {
        if (std::string(step.action) == "pin") s().pin_blob(blob(1));
        if (std::string(step.action) == "unpin") s().unpin_blob(blob(1));
        EXPECT_EQ(s().is_blob_pinned(blob(1)), step.pinned_after) << step.action;
    }

    t_.set_now(900);
    s().touch_blob_access(blob(1));
    s().touch_blob_access(blob(7));  // no row: no error
    auto st = db().prepare("SELECT stored_at, last_accessed_at, pinned FROM blobs WHERE cid = ?1");
    st.bind(1, blob(1));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 100);
    EXPECT_EQ(st.int64(1), 900);
    EXPECT_EQ(st.int64(2), 1);
}

TEST_F(BlobRecords, EvictionCandidatesCountRecentReplicasOfThePostAndHoldersOfAnyAge) {
    const std::uint64_t now = 10 * kHour;
    t_.set_now(now);
    s().record_blob(blob(1), post(1), node(1), 100, "image/png", 1);
    s().record_blob(blob(2), post(1), node(1), 200, "image/png", 1);
    s().record_blob(blob(3), post(3), node(1), 300, "image/png", 1);
    s().pin_blob(blob(3));

    add_replica(post(1), node(10), now - 2 * kHour);   // too old
    add_replica(post(1), node(11), now - 600'000);     // ten minutes ago
    add_replica(post(1), node(12), now - kHour);       // exactly at the cutoff
    add_replica(post(3), node(10), now - 3 * kHour);   // too old
    add_holder(blob(1), node(20), 1);                  // ancient, still counts
    add_holder(blob(1), node(21), now);
    add_holder(post(1), node(22), now);                // a holder of the post, not of the blob

    // A row with a malformed id is left out, not an error.
    exec("INSERT INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, last_accessed_at) "
         "VALUES (?1, ?2, ?2, 1, 'x', 1, 1, 1)",
         std::vector<std::uint8_t>(31, 1), v(post(1)));

    auto candidates = s().get_eviction_candidates(kHour);
    ASSERT_EQ(candidates.size(), 3u);
    std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.size_bytes < b.size_bytes; });
    struct Expect {
        types::BlobId cid;
        std::uint32_t peer_copies;
        std::uint32_t downstream_count;
        bool pinned;
    };
    const Expect expected[] = {
        {blob(1), 2, 2, false},
        {blob(2), 2, 0, false},
        {blob(3), 0, 0, true},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(candidates[i].cid, expected[i].cid) << i;
        EXPECT_EQ(candidates[i].peer_copies, expected[i].peer_copies) << i;
        EXPECT_EQ(candidates[i].downstream_count, expected[i].downstream_count) << i;
        EXPECT_EQ(candidates[i].pinned, expected[i].pinned) << i;
    }

    // An age larger than the clock reaches back before every confirmation.
    auto all = s().get_eviction_candidates(UINT64_MAX);
    auto third = std::find_if(all.begin(), all.end(), [](auto& c) { return c.cid == blob(3); });
    ASSERT_NE(third, all.end());
    EXPECT_EQ(third->peer_copies, 1u);
}

// The candidate read opens its own read transaction only on a connection in
// autocommit, and ends it on every way out: a snapshot left open would hide
// later writes of other connections from this one and turn its next
// transaction into a savepoint that never commits. Inside a caller's
// transaction it reads the caller's own writes and leaves the transaction open.
TEST_F(BlobRecords, TheCandidateReadLeavesTheConnectionsTransactionAsItFoundIt) {
    auto other = t_.open();
    s().record_blob(blob(1), post(1), node(1), 100, "image/png", 1);
    ASSERT_EQ(s().get_eviction_candidates(kHour).size(), 1u);
    EXPECT_FALSE(db().in_transaction());
    other->record_blob(blob(2), post(2), node(1), 100, "image/png", 1);
    EXPECT_EQ(s().get_eviction_candidates(kHour).size(), 2u);

    // A row the strict readers refuse fails the read, and the snapshot goes.
    other->db().exec("INSERT INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, "
                     "last_accessed_at) VALUES (randomblob(32), randomblob(32), randomblob(32), 'big', 'x', 1, 1, 1)");
    EXPECT_THROW(s().get_eviction_candidates(kHour), Error);
    EXPECT_FALSE(db().in_transaction());
    other->db().exec("DELETE FROM blobs WHERE typeof(size_bytes) <> 'integer'");
    other->record_blob(blob(3), post(3), node(1), 100, "image/png", 1);
    EXPECT_EQ(s().get_eviction_candidates(kHour).size(), 3u);

    s().transaction([&] {
        s().record_blob(blob(4), post(4), node(1), 100, "image/png", 1);
        add_holder(blob(4), node(20), 1);
        const auto inside = s().get_eviction_candidates(kHour);
        EXPECT_EQ(inside.size(), 4u);
        const auto fourth = std::find_if(inside.begin(), inside.end(), [](auto& c) { return c.cid == blob(4); });
        ASSERT_NE(fourth, inside.end());
        EXPECT_EQ(fourth->downstream_count, 1u);
        EXPECT_TRUE(db().in_transaction());
    });
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(other->get_eviction_candidates(kHour).size(), 4u);
}

TEST_F(BlobRecords, DeletingAPostsBlobsReturnsTheIdsItRemoved) {
    for (int i = 1; i <= 3; ++i) s().record_blob(blob(i), post(1), node(1), 10, "image/png", 1);
    s().record_blob(blob(4), post(2), node(1), 10, "image/png", 1);
    exec("INSERT INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, last_accessed_at) "
         "VALUES (?1, ?2, ?2, 1, 'x', 1, 1, 1)",
         std::vector<std::uint8_t>(5, 1), v(post(1)));

    auto listed = s().get_blobs_for_post(post(1));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<types::BlobId>{blob(1), blob(2), blob(3)}));

    auto removed = s().delete_blobs_for_post(post(1));
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, listed);
    EXPECT_TRUE(s().get_blobs_for_post(post(1)).empty());
    EXPECT_EQ(s().count_blobs(), 1u);  // the malformed row of the post went too
    EXPECT_TRUE(s().delete_blobs_for_post(post(9)).empty());
}

TEST_F(BlobRecords, DeletingAPostKeepsTheBlobsAnotherStoredPostLists) {
    // blob 1 is listed by post 2 too, blob 2 only by the post, blob 3 by a
    // post whose id merely shares its prefix.
    types::BlobId lookalike = blob(3);
    lookalike[31] ^= 0xFF;
    store_post(post(1), node(1), {{blob(1), "image/png", 1}, {blob(2), "image/png", 1}, {blob(3), "image/png", 1}});
    store_post(post(2), node(2), {{blob(1), "image/png", 1}});
    store_post(post(3), node(3), {{lookalike, "image/png", 1}});
    for (int i = 1; i <= 3; ++i) s().record_blob(blob(i), post(1), node(1), 10, "image/png", 1);

    auto removed = s().delete_blobs_for_post(post(1));
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<types::BlobId>{blob(2), blob(3)}));
    EXPECT_TRUE(s().has_blob(blob(1)));
    EXPECT_EQ(s().get_blob_post_id(blob(1)), post(2));  // the row passes to the post that lists it
    EXPECT_FALSE(s().has_blob(blob(2)));
    EXPECT_FALSE(s().has_blob(blob(3)));
}

TEST_F(BlobRecords, MalformedPostIdOfABlobIsAnError) {
    exec("INSERT INTO blobs (cid, post_id, author, size_bytes, mime_type, created_at, stored_at, last_accessed_at) "
         "VALUES (?1, ?2, ?2, 1, 'x', 1, 1, 1)",
         v(blob(1)), std::vector<std::uint8_t>(31, 1));
    try {
        s().get_blob_post_id(blob(1));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid post_id in blobs");
    }
}

TEST_F(BlobRecords, BlobIsFoundOnlyThroughAPublicPostListingItExactly) {
    types::BlobId near = blob(5);
    near[20] ^= 0xff;  // same first 8 bytes, different tail
    store_post(post(1), node(1), {{blob(1), "image/png", 10}}, encrypted_to(node(9)));
    store_post(post(2), node(2), {{near, "image/jpeg", 10}});
    store_post(post(3), node(3), {{blob(6), "text/plain", 1}, {blob(2), "image/webp", 10}});
    store_post(post(4), node(4), {{blob(3), "image/png", 10}});
    exec("UPDATE posts SET visibility = 'not json' WHERE id = ?1", v(post(4)));

    struct Case {
        types::BlobId cid;
        std::optional<std::pair<types::NodeId, std::string>> expected;
    };
    const Case cases[] = {
        {blob(1), std::nullopt},                            // encrypted post only
        {blob(5), std::nullopt},                            // only a near miss is listed
        {near, std::make_pair(node(2), std::string("image/jpeg"))},
        {blob(2), std::make_pair(node(3), std::string("image/webp"))},  // second attachment
        {blob(3), std::nullopt},                            // visibility that does not read
        {blob(8), std::nullopt},                            // nowhere
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s().find_blob_in_post_attachments(c.cid), c.expected) << types::id_to_hex(c.cid);
    }
}

TEST_F(BlobRecords, PostsWhoseIdNumbersOnlyEndInTheBlobsPrefixDoNotCrowdItOut) {
    // Ids starting 11,1,1,... contain the text "1,1,1,1,1,1,1,1" of a blob
    // starting 1,1,...; ten of them must not use up the search.
    for (int i = 0; i < 10; ++i) {
        types::BlobId decoy{};
        decoy.fill(1);
        decoy[0] = 11;
        decoy[31] = static_cast<std::uint8_t>(i);
        store_post(post(100 + i), node(5), {{decoy, "image/png", 1}});
    }
    store_post(post(1), node(1), {{blob(1), "image/png", 1}});
    EXPECT_EQ(s().find_blob_in_post_attachments(blob(1)), std::make_pair(node(1), std::string("image/png")));
}

TEST_F(BlobRecords, LateralSourcesAreNearbyReplicaHoldersRankedByAnchorPostAndRecency) {
    const auto author = node(1);
    const auto other_author = node(2);
    store_post(post(1), author, {});
    store_post(post(2), author, {});
    store_post(post(3), other_author, {});

    const auto anchor_mesh = node(10), reach_only = node(11), mesh_other_post = node(12), stranger = node(13),
               both_posts = node(14), other_author_holder = node(15);
    for (const auto& n : {anchor_mesh, mesh_other_post, both_posts, other_author_holder}) {
        exec("INSERT INTO mesh_peers (node_id, slot_kind, connected_at) VALUES (?1, 'wide', 1)", v(n));
    }
    exec("INSERT INTO reachable_n2 (reporter_node_id, reachable_node_id, updated_at) VALUES (?1, ?2, 1)",
         v(node(50)), v(reach_only));
    exec("INSERT INTO peers (node_id, last_seen, is_anchor) VALUES (?1, 1, 1)", v(anchor_mesh));
    exec("INSERT INTO peers (node_id, last_seen, is_anchor) VALUES (?1, 1, 0)", v(reach_only));

    add_replica(post(1), anchor_mesh, 900);        // anchor: last despite the newest time
    add_replica(post(1), reach_only, 100);         // holds this post
    add_replica(post(2), mesh_other_post, 800);    // another post of the author, confirmed later
    add_replica(post(1), stranger, 999);           // neither mesh peer nor second ring
    add_replica(post(1), both_posts, 200);         // this post (older) and another (newer): once, as a holder
    add_replica(post(2), both_posts, 950);         //   of this post ranked by that replica's time
    add_replica(post(3), other_author_holder, 1);  // another author's post

    EXPECT_EQ(s().get_lateral_blob_sources(author, post(1)),
              (std::vector<types::NodeId>{both_posts, reach_only, mesh_other_post, anchor_mesh}));
    EXPECT_EQ(s().get_lateral_blob_sources(author, post(2)),
              (std::vector<types::NodeId>{both_posts, mesh_other_post, reach_only, anchor_mesh}));

    for (int i = 0; i < 12; ++i) {
        exec("INSERT INTO mesh_peers (node_id, slot_kind, connected_at) VALUES (?1, 'local', 1)", v(node(60 + i)));
        add_replica(post(1), node(60 + i), 500 + i);
    }
    EXPECT_EQ(s().get_lateral_blob_sources(author, post(1)).size(), 10u);
}
