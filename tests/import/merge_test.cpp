// Merging an archive with its identity's key: decrypted posts of the default
// persona, decrypted blobs filed under the hash of their clear bytes, the
// entries that cannot be merged, the key's checks, and the repeat.
#include <gtest/gtest.h>

#include "import/import_fixture.hpp"
#include "nimbrel/import/merge.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::archive_test {
namespace {

class Merge : public ::testing::Test {
protected:
    storage::testing::TempDir tmp;
    SourceArchive a{tmp.path()};
    Identity me{tmp.path() / "me"};
    NodeId persona = crypto::public_key_from_seed(random_seed());

    std::string merge(const fs::path& zip, std::string key) {
        return run(imports::merge_with_key(zip, std::move(key), persona, me.db, me.blobs, me.pool));
    }
    std::string key_hex() { return util::hex_encode(a.src.seed); }
};

TEST_F(Merge, DecryptsWhatTheKeyReadsAndFilesClearBlobsUnderTheirHash) {
    const auto zip = a.make();
    const std::string short_id = types::id_to_hex(a.src.node_id).substr(0, 12);
    EXPECT_EQ(merge(zip, key_hex()), "Merged 4 posts from " + short_id + " (1 skipped), 3 blobs");
    const BlobId clear_id = crypto::blake3_hash(a.clear_blob);
    me.with_db([&](storage::Storage& s) {
        const auto posts = s.list_posts_with_visibility();
        if (posts.size() != 4u) { ADD_FAILURE() << posts.size(); return 0; }
        bool saw_secret = false;
        for (const auto& p : posts) {
            EXPECT_EQ(p.post.author, persona);
            EXPECT_TRUE(p.visibility.is_public());
            EXPECT_FALSE(s.get_post_intent(p.id));
            const auto h = json::read<types::BlobHeader>(s.get_blob_header(p.id)->first);
            EXPECT_EQ(h.prior_author, a.src.node_id);
            EXPECT_EQ(h.author, persona);
            if (p.post.content == "secret text") {
                saw_secret = true;
                if (p.post.attachments.size() != 1u) { ADD_FAILURE(); return 0; }
                EXPECT_EQ(p.post.attachments[0].cid, clear_id);
                EXPECT_EQ(p.post.attachments[0].size_bytes, a.clear_blob.size());
                EXPECT_EQ(p.post.attachments[0].mime_type, "image/jpeg");
                EXPECT_EQ(content::compute_post_id(p.post), p.id);
            }
        }
        EXPECT_TRUE(saw_secret);
        EXPECT_TRUE(s.has_blob(clear_id));
        EXPECT_FALSE(s.has_blob(a.enc_blob));
        return 0;
    });
    EXPECT_EQ(*me.blobs->get(clear_id), a.clear_blob);
    expect_consistent(me);
    EXPECT_EQ(merge(zip, key_hex()), "Merged 0 posts from " + short_id + " (1 skipped), 0 blobs");
}

TEST_F(Merge, AnotherKeyMergesThePublicPostsOnly) {
    const auto zip = a.make();
    const auto other = random_seed();
    const auto r = merge(zip, util::hex_encode(other));
    EXPECT_EQ(r, "Merged 3 posts from " + types::id_to_hex(crypto::public_key_from_seed(other)).substr(0, 12) +
                     " (2 skipped), 2 blobs");
}

TEST_F(Merge, TheKeyIsCheckedBeforeAnythingIsRead) {
    const fs::path absent = tmp.path() / "absent.zip";
    EXPECT_EQ(message_of([&] { merge(absent, std::string(62, 'a')); }), "key must be 32 bytes (64 hex chars)");
    EXPECT_EQ(message_of([&] { merge(absent, std::string(63, 'a')); }), "Odd number of digits");
    EXPECT_NE(message_of([&] { merge(absent, "g" + std::string(63, 'a')); }).find("Invalid character"),
              std::string::npos);
    // Upper-case digits are a key like any other; the file is then read.
    EXPECT_EQ(message_of([&] { merge(absent, std::string(64, 'A')); }), "No such file or directory");
    const fs::path zip = tmp.path() / "none.zip";
    write_zip(zip, {{"nimbrel-export/manifest.json", manifest_text(std::string(64, 'a'))}});
    EXPECT_EQ(message_of([&] { merge(zip, key_hex()); }), "specified file not found in archive");
}

}  // namespace
}  // namespace nimbrel::archive_test
