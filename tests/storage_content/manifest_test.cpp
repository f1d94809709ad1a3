// Stored manifests: the upsert that keeps the first author, listings by author
// and by age with malformed ids, the cleanup of a blob, and reading a stored
// text in either shape the column holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

class Manifests : public ::testing::Test {
protected:
    void SetUp() override { s_ = t_.open(); }
    Storage& s() { return *s_; }

    // Takes the id as plain bytes, so a test can store a length that the typed store_cdn_manifest
    // doesn't accept.
    void insert_raw(const std::vector<std::uint8_t>& cid, const types::NodeId& author, std::int64_t updated_at) {
        s().db()
            .prepare("INSERT INTO cdn_manifests (cid, manifest_json, author, updated_at) VALUES (?1, '{}', ?2, ?3)")
            .bind_all(cid, author, updated_at)
            .exec();
    }

    TempDb t_;
    std::unique_ptr<Storage> s_;
};

// One list of posts is filled and the other is empty, so a round trip through JSON covers both.
types::AuthorManifest sample_manifest() {
    types::AuthorManifest m;
    m.post_id = post(1);
    m.author = node(1);
    m.author_addresses = {"192.0.2.1:4433"};
    m.created_at = 10;
    m.updated_at = 20;
    m.previous_posts = {{post(2), 5, true}};
    m.following_posts = {};
    m.signature = std::vector<std::uint8_t>(64, 9);
    return m;
}

}  // namespace

TEST_F(Manifests, SecondStoreReplacesTextAndTimeButKeepsTheFirstAuthor) {
    EXPECT_FALSE(s().get_cdn_manifest(blob(1)).has_value());
    s().store_cdn_manifest(blob(1), "first", node(1), 100);
    s().store_cdn_manifest(blob(1), "second", node(2), 50);  // the caller's time, even an earlier one

    EXPECT_EQ(s().get_cdn_manifest(blob(1)), "second");
    // The listing for node 1 shows the second text: the row changed its content but still belongs
    // to its first author, and node 2 gets nothing.
    EXPECT_EQ(s().get_manifests_for_author_blobs(node(1)),
              (std::vector<std::pair<types::BlobId, std::string>>{{blob(1), "second"}}));
    EXPECT_TRUE(s().get_manifests_for_author_blobs(node(2)).empty());
    // The cutoff is compared strictly with the stored time. The second store set it to 50, so 51
    // finds the blob and 50 doesn't; had the earlier 100 been kept, neither would.
    EXPECT_EQ(s().get_stale_manifest_cids(51), (std::vector<types::BlobId>{blob(1)}));
    EXPECT_TRUE(s().get_stale_manifest_cids(50).empty());  // equal is not stale
}

TEST_F(Manifests, MalformedBlobIdFailsTheAuthorListingAndIsSkippedAsStale) {
    s().store_cdn_manifest(blob(1), "{}", node(1), 10);
    s().store_cdn_manifest(blob(2), "{}", node(2), 10);
    insert_raw(std::vector<std::uint8_t>(31, 4), node(1), 10);

    try {
        // Node 1 has one good and one malformed row. The call throws instead of returning the good
        // one alone.
        s().get_manifests_for_author_blobs(node(1));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid cid in cdn_manifests");
    }
    // The malformed row belongs to node 1, so the listing for node 2 isn't affected.
    EXPECT_EQ(s().get_manifests_for_author_blobs(node(2)).size(), 1u);
    // With a cutoff of 11 all three rows, stored at 10, are old enough, yet just the two with
    // readable ids come back. Sorting keeps the check independent of the order in which they are
    // returned.
    auto stale = s().get_stale_manifest_cids(11);
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(stale, (std::vector<types::BlobId>{blob(1), blob(2)}));
}

TEST_F(Manifests, CleanupForgetsTheManifestAndEveryHolderOfTheBlob) {
    s().store_cdn_manifest(blob(1), "{}", node(1), 10);
    s().store_cdn_manifest(blob(2), "{}", node(1), 10);
    for (int i = 1; i <= 3; ++i) {
        // Both blobs get the same three peers, so a cleanup that matched on the peer instead of
        // the blob would show up in the counts of blob 2.
        s().touch_file_holder(blob(1), node(10 + i), {}, HolderDirection::Sent);
        s().touch_file_holder(blob(2), node(10 + i), {}, HolderDirection::Sent);
    }
    s().cleanup_cdn_for_blob(blob(1));
    EXPECT_FALSE(s().get_cdn_manifest(blob(1)).has_value());
    EXPECT_EQ(s().get_file_holder_count(blob(1)), 0u);
    EXPECT_TRUE(s().get_cdn_manifest(blob(2)).has_value());
    EXPECT_EQ(s().get_file_holder_count(blob(2)), 3u);
}

TEST_F(Manifests, StoredTextReadsInEitherShape) {
    const auto author_manifest = sample_manifest();
    types::CdnManifest cdn;
    cdn.author_manifest = author_manifest;
    cdn.host = node(5);
    cdn.host_addresses = {"198.51.100.2:9000"};
    cdn.source = node(6);
    cdn.downstream_count = 3;

    // The column holds either a bare author manifest or a CdnManifest that wraps one, with nothing
    // beside the text to say which. The reader has to tell them apart by shape.
    s().store_cdn_manifest(blob(1), json::write(author_manifest), author_manifest.author, author_manifest.updated_at);
    s().store_cdn_manifest(blob(2), json::write(cdn), author_manifest.author, author_manifest.updated_at);

    auto own = read_stored_manifest(s().get_cdn_manifest(blob(1)).value());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->author_manifest(), author_manifest);
    // A null cdn() marks the bare shape, so a caller must check it before using host or source
    // data. author_manifest() works for both shapes.
    EXPECT_EQ(own->cdn(), nullptr);

    auto received = read_stored_manifest(s().get_cdn_manifest(blob(2)).value());
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->author_manifest(), author_manifest);
    // This has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(received->cdn(), nullptr);
    EXPECT_EQ(*received->cdn(), cdn);

    // The empty text a writer stores when encoding failed, and other texts that are
    // neither shape, are no manifest.
    for (const char* text : {"", "{}", "null", "{\"author_manifest\":{}}", "[1,2,3]"}) {
        // Each text gives an empty optional instead of an exception. The fourth has the wrapper's
        // key, but the object inside lacks the manifest's fields, so the key alone isn't enough.
        EXPECT_FALSE(read_stored_manifest(text).has_value()) << text;
    }
}
