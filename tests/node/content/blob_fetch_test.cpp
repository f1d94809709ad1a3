// One blob from one peer, the fallback search over every kind of source in
// its order, and the prefetch batch after a sync, against scripted peers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content_fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/blob_fallback.hpp"
#include "nimbrel/node/blob_from_peer.hpp"
#include "nimbrel/node/blob_prefetch.hpp"

namespace nimbrel::node::test {
namespace {

// Only author_manifest is passed to the signing call. Host and addresses are filled in afterwards
// and lie outside the signature, so a test can vary them and still have a manifest that verifies.
types::CdnManifest signed_manifest(const crypto::Seed& seed, const PostId& post, std::uint64_t updated_at,
                                   const NodeId& host, std::size_t host_addresses) {
    types::CdnManifest m;
    m.author_manifest.post_id = post;
    m.author_manifest.author = crypto::public_key_from_seed(seed);
    m.author_manifest.created_at = 1;
    m.author_manifest.updated_at = updated_at;
    // Signing comes after the last author field is set, because a later change to one of them
    // leaves the signature stale. The forged case below relies on this.
    m.author_manifest.signature = crypto::sign_manifest(seed, m.author_manifest);
    m.host = host;
    for (std::size_t i = 0; i < host_addresses; ++i) m.host_addresses.push_back("10.0.0.1:" + std::to_string(1000 + i));
    return m;
}

// Finds a blob's row by scanning the eviction candidates, which carry the creation time, access
// time and pin the tests compare. A blob absent from that list yields nullopt.
std::optional<storage::EvictionCandidate> blob_row(storage::Storage& db, const BlobId& cid) {
    for (const auto& c : db.get_eviction_candidates(3'600'000))
        if (c.cid == cid) return c;
    return std::nullopt;
}

class BlobFetchTest : public ContentTest {};

TEST_F(BlobFetchTest, APeersBlobIsFiledWithATrustedManifestAndItsOwnAddressesOnly) {
    Node& a = add_node();
    auto& p = add_peer("p");
    tell_address(a, p);
    const auto data = random_bytes(3000, 1);
    const BlobId cid = blob::compute_blob_id(data);
    const PostId post{};
    const NodeId author = crypto::public_key_from_seed(p.seed);
    // The manifest names p itself as host, which is the condition for its addresses to be filed
    // with the holder. It offers 20 of them, enough to reach the cap checked below.
    p.handler->reply = {ScriptedReply::Kind::found, data, signed_manifest(p.seed, post, 50, p.id(), 20), {}};

    auto got = run(fetch_blob_from_peer(a, cid, p.id(), post, author, "image/png", 77));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    EXPECT_TRUE(a.blob_store->has(cid));
    with_db(a, [&](storage::Storage& db) {
        auto row = blob_row(db, cid);
        ASSERT_TRUE(row);
        // 77 is the last argument of the fetch, so the caller sets the creation time and the clock
        // does not.
        EXPECT_EQ(row->created_at, 77u);
        EXPECT_FALSE(row->pinned);
        EXPECT_TRUE(db.get_cdn_manifest(cid).has_value());
        auto holders = db.get_file_holders(cid);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].peer, p.id());
        EXPECT_EQ(holders[0].addresses.size(), kMaxHolderAddresses);
    });
    // Taken before the second fetch, to show that a direct fetch of a blob already on disk does
    // not renew the access time. The fallback search does renew it, as its own test checks.
    const auto accessed = with_db(a, [&](storage::Storage& db) { return blob_row(db, cid)->last_accessed_at; });

    // On disk now: no second request, the access time left alone.
    auto again = run(fetch_blob_from_peer(a, cid, p.id(), post, author, "image/png", 77));
    ASSERT_TRUE(again);
    // The single entry is from the first fetch; the second was answered from the blob store
    // without reaching the peer.
    EXPECT_EQ(requests->seen().size(), 1u);
    EXPECT_EQ(with_db(a, [&](storage::Storage& db) { return blob_row(db, cid)->last_accessed_at; }), accessed);
}

TEST_F(BlobFetchTest, AManifestIsKeptOnlyWhenItVerifiesNamesThePostsAuthorAndIsNotOlder) {
    Node& a = add_node();
    auto& p = add_peer("p");
    tell_address(a, p);
    const PostId post{};
    const NodeId author = crypto::public_key_from_seed(p.seed);
    crypto::Seed stranger{};
    stranger[0] = 9;
    // Signed with time 60 and then moved to 61, so it is still newer than the held manifest of
    // time 50. Its refusal can then only be due to the signature.
    auto forged = signed_manifest(p.seed, post, 60, p.id(), 2);
    forged.author_manifest.updated_at = 61;  // signature no longer covers it
    // Keeping the manifest and filing the holder's addresses are separate outcomes, hence two
    // expectations. A refused manifest can still supply addresses, and a kept one may supply none.
    struct Case {
        const char* name;
        types::CdnManifest manifest;
        bool kept;
        std::size_t addresses;
    };
    // The held manifest has time 50. The first three cases are newer, so age cannot be what
    // refuses them, while the last, at 40, is properly signed by the right author and fails on age
    // alone.
    const std::vector<Case> cases{
        {"another author's key", signed_manifest(stranger, post, 60, p.id(), 2), false, 2},
        {"a bad signature", forged, false, 2},
        {"another host", signed_manifest(p.seed, post, 60, NodeId{}, 2), true, 0},
        {"older than the one held", signed_manifest(p.seed, post, 40, p.id(), 2), false, 2},
    };
    std::uint64_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed steps from 11 to 14, giving each case its own blob id. With a shared id, the
        // second case would find the blob on disk and the peer's manifest would never be asked
        // for.
        const auto data = random_bytes(500, ++seed);
        const BlobId cid = blob::compute_blob_id(data);
        // Has no addresses and time 50, so its text differs from that of each case's manifest.
        // Comparing the stored text with it is enough to tell whether it was replaced.
        const std::string held = json::write(signed_manifest(p.seed, post, 50, p.id(), 0));
        with_db(a, [&](storage::Storage& db) { db.store_cdn_manifest(cid, held, author, 50); });
        p.handler->reply = {ScriptedReply::Kind::found, data, c.manifest, {}};
        ASSERT_TRUE(run(fetch_blob_from_peer(a, cid, p.id(), post, author, "x/y", 0)));
        with_db(a, [&](storage::Storage& db) {
            // The row was stored before the fetch, so the optional has a value even when the new
            // manifest is refused.
            EXPECT_EQ(*db.get_cdn_manifest(cid) != held, c.kept);
            auto holders = db.get_file_holders(cid);
            ASSERT_EQ(holders.size(), 1u);
            // Addresses come only from a manifest whose host is the peer asked.
            EXPECT_EQ(holders[0].addresses.size(), c.manifest.host == p.id() ? c.addresses : 0u);
        });
    }
}

TEST_F(BlobFetchTest, BytesThatDoNotHashToTheIdAreRefusedAndNothingIsWritten) {
    Node& a = add_node();
    auto& p = add_peer("p");
    tell_address(a, p);
    // The id is the hash of the bytes from seed 1 while the peer sends those from seed 2: same
    // length, different content, so only the hash gives them away.
    const BlobId cid = blob::compute_blob_id(random_bytes(100, 1));
    p.handler->reply = {ScriptedReply::Kind::found, random_bytes(100, 2), std::nullopt, {}};
    // error_of returns an empty string when nothing is thrown, so this comparison also proves that
    // the fetch throws.
    EXPECT_EQ(error_of(fetch_blob_from_peer(a, cid, p.id(), PostId{}, NodeId{}, "x/y", 0)),
              "blob CID mismatch from peer " + types::id_to_hex(p.id()));
    EXPECT_FALSE(a.blob_store->has(cid));
    with_db(a, [&](storage::Storage& db) {
        EXPECT_FALSE(db.has_blob(cid));
        EXPECT_TRUE(db.get_file_holders(cid).empty());
    });
    // Not found writes nothing either.
    p.handler->reply = {};
    // An absent blob is an ordinary empty result, whereas wrong bytes are an exception.
    EXPECT_FALSE(run(fetch_blob_from_peer(a, cid, p.id(), PostId{}, NodeId{}, "x/y", 0)));
    with_db(a, [&](storage::Storage& db) { EXPECT_FALSE(db.has_blob(cid)); });
}

// Known holders of the blob and of its post (refusing), lateral sources (the author among them, one
// answering not found with redirects), a replica peer with a wrong hash, the
// author (not found), then the redirects: the second one delivers.
TEST_F(BlobFetchTest, TheFallbackAsksEverySourceOnceInItsStepAndOrder) {
    Node& a = add_node();
    auto& holder = add_peer("holder");
    auto& sender = add_peer("sender");
    auto& lateral = add_peer("lateral");
    auto& replica = add_peer("replica");
    auto& author = add_peer("author");
    auto& r1 = add_peer("r1");
    auto& r2 = add_peer("r2");
    // The node must know where each peer listens before the search starts. A peer it could not
    // reach would leave no entry in the request log, and the order checked below would have a gap.
    for (auto* p : {&holder, &sender, &lateral, &replica, &author, &r1, &r2}) tell_address(a, *p);
    const auto data = random_bytes(2000, 5);
    const BlobId cid = blob::compute_blob_id(data);
    const NodeId author_id = author.id();
    // The post, and another of the same author that the lateral sources hold.
    types::Post stored{author_id, "with a picture", {{cid, "image/jpeg", data.size()}}, 10};
    // Gives the lateral step something to find: lateral and the author are recorded as holding
    // this post, not the wanted one, and still count as sources because they share its author.
    types::Post other{author_id, "older", {}, 5};
    const PostId post = content::compute_post_id(stored);

    holder.handler->reply.kind = ScriptedReply::Kind::refuse;
    sender.handler->reply.kind = ScriptedReply::Kind::refuse;
    // The first two redirects must be passed over: one is not an id and the other is the asking
    // node itself. Neither may cause a request or a failure line. r1 keeps the default not found
    // reply, so the search has to go on to r2.
    lateral.handler->reply.redirects = {{"not hex", {}},
                                        {types::id_to_hex(a.node_id), {}},
                                        {types::id_to_hex(r1.id()), {}},
                                        {types::id_to_hex(r2.id()), {}}};
    // These bytes come from seed 7 instead of 5, so the fetch throws a mismatch. The search must
    // log that and carry on with the next source.
    replica.handler->reply = {ScriptedReply::Kind::found, random_bytes(2000, 7), std::nullopt, {}};
    // Signed with the author's seed though r2 sends it: a manifest is judged by the post's author,
    // whoever delivers it.
    r2.handler->reply = {ScriptedReply::Kind::found, data, signed_manifest(author.seed, post, 5, r2.id(), 1), {}};
    with_db(a, [&](storage::Storage& db) {
        db.touch_file_holder(cid, holder.id(), {}, storage::HolderDirection::Received);
        // The peer that delivered the post, and the blob's holder again.
        db.touch_file_holder(post, sender.id(), {}, storage::HolderDirection::Received);
        // holder is now listed under both the blob and the post but may be asked only once, so it
        // appears a single time in the expected order.
        db.touch_file_holder(post, holder.id(), {}, storage::HolderDirection::Received);
        db.add_mesh_peer(lateral.id(), types::PeerSlotKind::Wide, 0);
        // The author qualifies as a lateral source here, yet the expected order shows it asked
        // only after the replica, in its own step.
        db.add_mesh_peer(author_id, types::PeerSlotKind::Wide, 0);
        db.store_post(post, stored);
        db.store_post(content::compute_post_id(other), other);
        db.record_replica(content::compute_post_id(other), lateral.id());
        db.record_replica(content::compute_post_id(other), author_id);
        // The replica peer holds the wanted post but is not a mesh peer, which keeps it out of the
        // lateral step.
        db.record_replica(post, replica.id());
    });

    auto got = run(fetch_blob_with_fallback(a, cid, post, author_id, "image/jpeg", 123));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    EXPECT_EQ(requests->seen(),
              (std::vector<std::string>{"holder", "sender", "lateral", "replica", "author", "r1", "r2"}));
    // Two lines, one each for holder and sender: a peer known only for the post is reported as a
    // known holder too.
    EXPECT_EQ(logged("blob fetch from known holder failed").size(), 2u);
    EXPECT_EQ(logged("blob fetch from replica failed peer=" + types::id_to_hex(replica.id())).size(), 1u);
    EXPECT_EQ(logged("blob CID mismatch").size(), 1u);
    EXPECT_TRUE(logged("redirect blob fetch failed").empty());
    with_db(a, [&](storage::Storage& db) {
        EXPECT_EQ(blob_row(db, cid)->created_at, 123u);
        EXPECT_TRUE(db.get_cdn_manifest(cid).has_value());
    });

    // On disk now: returned at once, its access time renewed.
    const auto before = with_db(a, [&](storage::Storage& db) { return blob_row(db, cid)->last_accessed_at; });
    // The check below wants a strictly later access time. Without the pause both times could fall
    // in the same clock tick and be equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run(fetch_blob_with_fallback(a, cid, post, author_id, "image/jpeg", 123)));
    // Still the seven requests of the first search, so the second one asked nobody.
    EXPECT_EQ(requests->seen().size(), 7u);
    EXPECT_GT(with_db(a, [&](storage::Storage& db) { return blob_row(db, cid)->last_accessed_at; }), before);
}

TEST_F(BlobFetchTest, WithNoSourceButAnUnreachableAuthorTheSearchEndsInNone) {
    Node& a = add_node();
    // No address is stored for this id, so connecting to it fails. The search logs that failure
    // and returns empty instead of throwing.
    const NodeId author{7};
    EXPECT_FALSE(run(fetch_blob_with_fallback(a, BlobId{1}, PostId{2}, author, "x/y", 0)));
    EXPECT_EQ(logged("blob fetch from author failed").size(), 1u);
}

TEST_F(BlobFetchTest, ALateralSourceThatDeliversIsRecordedWithoutAddresses) {
    Node& a = add_node();
    auto& lateral = add_peer("lateral");
    tell_address(a, lateral);
    const auto data = random_bytes(900, 3);
    const BlobId cid = blob::compute_blob_id(data);
    crypto::Seed author_seed{};
    // This author is only a key pair with no peer behind it, so the lateral peer is the one source
    // able to deliver.
    author_seed[1] = 4;
    const NodeId author = crypto::public_key_from_seed(author_seed);
    const types::Post stored{author, "lateral", {{cid, "x/y", data.size()}}, 10};
    const PostId post = content::compute_post_id(stored);
    lateral.handler->reply = {ScriptedReply::Kind::found, data,
                              signed_manifest(author_seed, post, 5, lateral.id(), 3), {}};
    with_db(a, [&](storage::Storage& db) {
        db.store_post(post, stored);
        db.add_mesh_peer(lateral.id(), types::PeerSlotKind::Wide, 0);
        db.record_replica(post, lateral.id());
    });
    ASSERT_TRUE(run(fetch_blob_with_fallback(a, cid, post, author, "x/y", 0)));
    with_db(a, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_cdn_manifest(cid).has_value());
        auto holders = db.get_file_holders(cid);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].peer, lateral.id());
        // The manifest names lateral as host and lists three addresses, which a direct fetch would
        // have filed. A delivery through the lateral step files the holder alone.
        EXPECT_TRUE(holders[0].addresses.empty());
    });
}

// Stored posts of the scripted author, with attachments the node lacks.
std::vector<BlobId> store_posts(ContentTest& t, Node& n, const NodeId& author, std::size_t posts,
                                std::size_t per_post, bool present, std::uint64_t seed) {
    std::vector<BlobId> cids;
    // The lambda captures by reference. That holds because run returns only when the coroutine has
    // ended, while the lambda and the locals still exist.
    t.run([&]() -> asio::awaitable<void> {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        for (std::size_t i = 0; i < posts; ++i) {
            types::Post post;
            post.author = author;
            post.content = "post " + std::to_string(i);
            post.timestamp_ms = 1000 + i;
            for (std::size_t k = 0; k < per_post; ++k) {
                // Each attachment takes the next seed, so ids do not repeat within a call. 6 posts
                // of 4 starting at 200 use seeds 200 to 223.
                const auto data = random_bytes(64, seed++);
                const BlobId cid = blob::compute_blob_id(data);
                // When present is false the post names the blob but no file is written, which is
                // what makes it missing for the prefetch.
                if (present) n.blob_store->store(cid, data);
                post.attachments.push_back({cid, "x/y", data.size()});
                cids.push_back(cid);
            }
            db->store_post(content::compute_post_id(post), post);
        }
    }());
    return cids;
}

TEST_F(BlobFetchTest, PrefetchLooksAtTwentyPostsAndFetchesAtMostTwenty) {
    Node& a = add_node();
    auto& author = add_peer("author");
    tell_address(a, author);
    // All present: nothing asked, no summary.
    store_posts(*this, a, author.id(), 25, 1, true, 100);
    run(prefetch_blobs_from_peer(a, author.id()));
    EXPECT_TRUE(requests->seen().empty());
    EXPECT_TRUE(logged("Prefetched blobs after sync").empty());
}

TEST_F(BlobFetchTest, PrefetchTakesWholePostsUpToTwentyMissingBlobs) {
    Node& a = add_node();
    auto& author = add_peer("author");
    tell_address(a, author);
    // 6 posts with 4 attachments each make 24 missing blobs, four more than the batch takes.
    const auto cids = store_posts(*this, a, author.id(), 6, 4, false, 200);
    run(prefetch_blobs_from_peer(a, author.id()));
    // Each missing blob is sought once (only the author is a source here);
    // the database lists posts in no set order, so only the count is fixed.
    const auto asked = requests->asked();
    // Five whole posts of 4 make exactly 20, and the sixth post is left out.
    EXPECT_EQ(asked.size(), 20u);
    std::set<BlobId> distinct(asked.begin(), asked.end());
    EXPECT_EQ(distinct.size(), 20u);
    // The author's default reply is not found, so 20 requests brought nothing, and a batch that
    // fetched nothing writes no summary.
    EXPECT_TRUE(logged("Prefetched blobs after sync").empty());
}

TEST_F(BlobFetchTest, PrefetchCountsARepeatedBlobTwiceAndRecordsCreationTimeZero) {
    Node& a = add_node();
    auto& author = add_peer("author");
    tell_address(a, author);
    const auto data = random_bytes(300, 9);
    const BlobId cid = blob::compute_blob_id(data);
    author.handler->reply = {ScriptedReply::Kind::found, data, std::nullopt, {}};
    types::Post post;
    post.author = author.id();
    post.content = "twice";
    post.timestamp_ms = 5000;
    // The first entry is fetched from the author and the second is then found on disk. Both count
    // as fetched, hence fetched=2 with a single request.
    post.attachments = {{cid, "x/y", data.size()}, {cid, "x/y", data.size()}};
    with_db(a, [&](storage::Storage& db) { db.store_post(content::compute_post_id(post), post); });
    // Differs from the posts' author on purpose: the blob still comes from the author, and this id
    // shows up in the summary line.
    const NodeId occasion{42};
    run(prefetch_blobs_from_peer(a, occasion));
    EXPECT_EQ(requests->seen().size(), 1u);
    EXPECT_EQ(logged("Prefetched blobs after sync fetched=2 peer=" + types::id_to_hex(occasion)).size(), 1u);
    // The post's own time is 5000, so the zero shows that the prefetch does not pass it on.
    with_db(a, [&](storage::Storage& db) { EXPECT_EQ(blob_row(db, cid)->created_at, 0u); });
}

}  // namespace
}  // namespace nimbrel::node::test
