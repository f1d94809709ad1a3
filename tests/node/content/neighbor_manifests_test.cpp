// The author's chain of manifests: appending a new post to older manifests
// and signing them again, in both stored shapes, and the push of every
// manifest to the recent holders of its blob.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/storage/manifests.hpp"

namespace nimbrel::node::test {
namespace {

class NeighborManifestsTest : public ContentTest {};

// Builds a manifest signed by the default persona, with the given number of following posts. The
// post id keeps only the low byte of created_at: 1000 gives 232 and 500 gives 244.
types::AuthorManifest manifest_of(Node& n, std::uint64_t created_at, std::size_t following) {
    types::AuthorManifest m;
    m.post_id = PostId{static_cast<std::uint8_t>(created_at)};
    m.author = n.default_posting_id;
    m.created_at = m.updated_at = created_at;
    // The filler ids start with 0xee, so none of them can be mistaken for the new post, whose id
    // starts with 0xab.
    for (std::size_t i = 0; i < following; ++i) m.following_posts.push_back({PostId{0xee, static_cast<std::uint8_t>(i)}, 1, true});
    // Signing comes last because a field changed afterwards would no longer match the signature.
    m.signature = crypto::sign_manifest(n.default_posting_secret, m);
    return m;
}

TEST_F(NeighborManifestsTest, OlderManifestsGetTheNewPostOnceAndNeverAnEleventh) {
    Node& n = add_node();
    const std::uint64_t T = 1000;
    const PostId fresh{0xab};
    // Each blob stands for one case: a manifest with room for one more entry, a full one, one
    // created at the new post's own time and so not older, one whose text cannot be parsed, and
    // one in the wrapped shape.
    const BlobId nine{1}, ten{2}, same_time{3}, damaged{4}, as_cdn{5};
    types::CdnManifest wrapped;
    wrapped.author_manifest = manifest_of(n, 500, 0);
    wrapped.host = NodeId{9};
    wrapped.downstream_count = 3;
    with_db(n, [&](storage::Storage& db) {
        const auto& a = n.default_posting_id;
        db.store_cdn_manifest(nine, json::write(manifest_of(n, 100, 9)), a, 100);
        db.store_cdn_manifest(ten, json::write(manifest_of(n, 200, 10)), a, 200);
        db.store_cdn_manifest(same_time, json::write(manifest_of(n, T, 0)), a, T);
        // The JSON is cut off after a key. Such a row must be left as it is and must not stop the
        // update of the others.
        db.store_cdn_manifest(damaged, "{\"post_id\":", a, 300);
        db.store_cdn_manifest(as_cdn, json::write(wrapped), a, 500);
    });
    const auto before = with_db(n, [&](storage::Storage& db) {
        std::map<BlobId, std::string> out;
        for (auto& [cid, text] : db.get_manifests_for_author_blobs(n.default_posting_id)) out[cid] = text;
        return out;
    });

    // The second pass repeats the same update. By then the first manifest is full at ten entries,
    // so the wrapped one, with one entry and room for more, is what shows that a post already
    // listed is not added again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        run(update_neighbor_manifests_as(n, n.default_posting_id, n.default_posting_secret, fresh, T));
        auto after = with_db(n, [&](storage::Storage& db) {
            std::map<BlobId, std::string> out;
            for (auto& [cid, text] : db.get_manifests_for_author_blobs(n.default_posting_id)) out[cid] = text;
            return out;
        });
        // Comparing the stored text, not just the entries, also catches a manifest that was
        // needlessly given a new time or written again in another form.
        EXPECT_EQ(after[ten], before.at(ten));
        EXPECT_EQ(after[same_time], before.at(same_time));
        EXPECT_EQ(after[damaged], before.at(damaged));
        for (const BlobId& cid : {nine, as_cdn}) {
            auto read = storage::read_stored_manifest(after[cid]);
            ASSERT_TRUE(read);
            const auto& m = read->author_manifest();
            EXPECT_EQ(m.following_posts.back(), (types::ManifestEntry{fresh, T, true}));
            EXPECT_EQ(std::count_if(m.following_posts.begin(), m.following_posts.end(),
                                    [&](const types::ManifestEntry& e) { return e.post_id == fresh; }),
                      1);
            EXPECT_EQ(m.updated_at, T);
            // The new entry and the new updated_at make the old signature invalid, so this passes
            // only if the manifest was signed again after both changes.
            EXPECT_TRUE(crypto::verify_manifest_signature(m));
        }
        // A manifest stored as a peer handed it on keeps that shape.
        auto cdn = storage::read_stored_manifest(after[as_cdn]);
        // cdn() tests false for a manifest in the plain shape, so this both checks the shape and
        // guards the dereferences below.
        ASSERT_TRUE(cdn && cdn->cdn());
        EXPECT_EQ(cdn->cdn()->host, NodeId{9});
        EXPECT_EQ(cdn->cdn()->downstream_count, 3u);
        EXPECT_EQ(storage::read_stored_manifest(after[nine])->author_manifest().following_posts.size(), 10u);
    }
}

// Two blobs with the same five holders, one of which cannot be reached: it
// is tried once in the run, the others each get both manifests.
TEST_F(NeighborManifestsTest, ThePushReachesEveryHolderAndPassesOverAnUnreachableOne) {
    Node& n = add_node();
    std::vector<ScriptedPeer*> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(&add_peer("h" + std::to_string(i)));
        // The holder rows below carry no address for these peers, so the node is told where they
        // are beforehand.
        tell_address(n, *holders.back());
    }
    const NodeId gone{0x66};
    const BlobId first{1}, second{2};
    with_db(n, [&](storage::Storage& db) {
        for (const BlobId& cid : {first, second}) {
            db.store_cdn_manifest(cid, json::write(manifest_of(n, cid[0], 0)), n.default_posting_id, 1);
            // The unreachable holder is recorded for both blobs, with an address where this test
            // sets up no peer. A push that forgot the first failure would try it a second time.
            db.touch_file_holder(cid, gone, {"127.0.0.1:9"}, storage::HolderDirection::Received);
            for (auto* h : holders) db.touch_file_holder(cid, h->id(), {}, storage::HolderDirection::Received);
        }
    });
    // Two manifests to four reachable holders make 8; the fifth holder adds nothing to the count.
    EXPECT_EQ(run(push_author_manifests(n, n.default_posting_id)), 8u);
    EXPECT_EQ(logged("Manifest push holder unreachable peer=" + types::id_to_hex(gone)).size(), 1u);
    for (auto* h : holders) {
        // The push may return before the peers have handled what was sent, so the test drives the
        // loop until both entries have arrived.
        ASSERT_TRUE(drive_until([&] { return h->handler->pushed_entries().size() == 2; }));
        for (const auto& entry : h->handler->pushed_entries()) {
            // The rows hold bare author manifests; the push wraps each one and names the node's
            // network id as host and source, not the persona. The author's signature inside still
            // verifies.
            EXPECT_EQ(entry.manifest.host, n.node_id);
            EXPECT_EQ(entry.manifest.source, n.node_id);
            EXPECT_TRUE(crypto::verify_manifest_signature(entry.manifest.author_manifest));
        }
    }
}

}  // namespace
}  // namespace nimbrel::node::test
