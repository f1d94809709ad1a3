// Importing the public posts of an archive into the running identity.
#include <gtest/gtest.h>

#include "import/import_fixture.hpp"
#include "nimbrel/import/public_posts.hpp"
#include "nimbrel/types/header.hpp"

namespace nimbrel::archive_test {
namespace {

// Fixture for importing into an identity that already runs: a supplies the archive and me receives
// it. The temporary folder is declared first because the other two build their paths from it.
class PublicPosts : public ::testing::Test {
protected:
    storage::testing::TempDir tmp;
    SourceArchive a{tmp.path()};
    Identity me{tmp.path() / "me"};

    std::string import(const fs::path& zip) {
        return run(imports::import_public_posts(zip, me.db, me.blobs, me.node_id, me.pool));
    }
};

TEST_F(PublicPosts, StoresThePublicPostsUnderTheRunningIdAndRepeatsAsNothing) {
    const auto zip = a.make();
    // The two skipped posts are the encrypted ones. Blobs are counted per post here, so a blob
    // shared by two posts makes the count 3 although two rows are stored.
    EXPECT_EQ(import(zip), "Imported 3 posts (2 skipped), 3 blobs");
    me.with_db([&](storage::Storage& s) {
        EXPECT_TRUE(s.is_following(me.node_id));
        const auto posts = s.list_posts_with_visibility();
        EXPECT_EQ(posts.size(), 3u);
        for (const auto& p : posts) {
            // The archive's author is replaced by the running identity, both in the post and in
            // the blob header stored under the post's id.
            EXPECT_EQ(p.post.author, me.node_id);
            EXPECT_TRUE(p.visibility.is_public());
            EXPECT_EQ(s.get_post_intent(p.id), types::VisibilityIntent{});
            const auto header = s.get_blob_header(p.id);
            if (!header) { ADD_FAILURE(); return 0; }
            const auto h = json::read<types::BlobHeader>(header->first);
            EXPECT_EQ(h.post_id, p.id);
            EXPECT_EQ(h.author, me.node_id);
            // The header must not record that the post once had another author.
            EXPECT_FALSE(h.prior_author);
        }
        EXPECT_TRUE(s.is_blob_pinned(a.pub_blob));
        EXPECT_TRUE(s.is_blob_pinned(a.pub_blob2));
        EXPECT_EQ(s.count_blobs(), 2u);  // the shared blob has one row
        return 0;
    });
    expect_consistent(me);
    // Posts that were imported before are not added to the skipped count; the 2 is still the
    // encrypted pair. The persona import differs and reports its repeats as skipped.
    EXPECT_EQ(import(zip), "Imported 0 posts (2 skipped), 0 blobs");
}

TEST_F(PublicPosts, ABlobWhoseBytesAreNotItsIdNeverEnters) {
    // The id is the hash of other bytes than the member holds. The attachment's size of 4 does
    // match "evil", so the length cannot give the forgery away and the hash has to.
    const BlobId claimed = crypto::blake3_hash(random_bytes(10, 7));
    types::Attachment att{claimed, "image/png", 4};
    exports::ExportedPost e{std::string(64, 'a'), std::string(64, 'b'), "c", json::write(std::vector{att}), 1,
                            "not json", std::nullopt, std::nullopt};
    const fs::path zip = tmp.path() / "forged.zip";
    write_zip(zip, {{"nimbrel-export/manifest.json", manifest_text(std::string(64, 'b'))},
                    {"nimbrel-export/posts.json", json::write(std::vector{e})},
                    {exports::blob_member_name(claimed), "evil"}});
    // An unreadable visibility counts as public; the forged blob is left out.
    EXPECT_EQ(import(zip), "Imported 1 posts (0 skipped), 0 blobs");
    EXPECT_FALSE(me.blobs->has(claimed));
    me.with_db([&](storage::Storage& s) {
        EXPECT_FALSE(s.has_blob(claimed));
        EXPECT_EQ(s.list_posts_with_visibility().at(0).post.attachments.size(), 1u);  // the attachment stays
        return 0;
    });
    // Nothing of the forged bytes is left in the blob folder either.
    for (const auto& f : fs::recursive_directory_iterator(me.blobs->base_dir())) EXPECT_TRUE(f.is_directory()) << f.path();
}

TEST_F(PublicPosts, ALaterPartHasNoPostList) {
    // The 4000-byte bound forces the export into several parts, and the post list travels in the
    // first one.
    a.make(exports::ExportScope::PostsOnly, {4000, exports::kMaxMemberBytes});
    // ASSERT rather than EXPECT, because the next lines index the second part and would read past
    // the end of the list without it.
    ASSERT_GE(a.files.size(), 2u);
    EXPECT_EQ(message_of([&] { import(a.files[1]); }), "specified file not found in archive");
    // The first part alone: its one blob is the encrypted post's.
    EXPECT_EQ(import(a.files[0]), "Imported 3 posts (2 skipped), 0 blobs");
    // The stored state must hold together even when the blobs of the imported posts were in a part
    // that was not given.
    expect_consistent(me);
}

}  // namespace
}  // namespace nimbrel::archive_test
