// Author and CDN manifests: every key always written, all keys required, and
// the signed list texts stable across a read and a write.
#include <gtest/gtest.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/util/error.hpp"

#include "record_test_helpers.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;
using namespace nimbrel::types::record_testing;

// Gives the tests one manifest whose entry lists are filled and whose flags take both values, so a
// swapped field or a lost entry shows up in the written text. The empty string among the addresses
// checks that a blank entry survives, and the signature gets 64 bytes of 7. Tests below search and
// cut the text written from these exact values, so a change here can move or break those searches.
AuthorManifest sample_manifest() {
    AuthorManifest m;
    m.post_id = id_of(1);
    m.author = id_of(2);
    m.author_addresses = {"192.0.2.1:4433", "[2001:db8::1]:4433", ""};
    m.created_at = 10;
    m.updated_at = 20;
    m.previous_posts = {{id_of(3), 9, true}, {id_of(4), 8, false}};
    m.following_posts = {{id_of(5), 20, false}};
    m.signature.assign(64, 7);
    return m;
}

// A default manifest writes its ids as 32 zeros and its empty lists, the signature included, as
// []. Leaving a key out would make the text unreadable, because the reader asks for all of them.
TEST(AuthorManifest, EmptyManifestKeepsEveryKey) {
    AuthorManifest m;
    EXPECT_EQ(json::write(m), R"({"post_id":)" + arr(0) + R"(,"author":)" + arr(0) +
                                  R"(,"author_addresses":[],"created_at":0,"updated_at":0,"previous_posts":[],"following_posts":[],"signature":[]})");
}

TEST(AuthorManifest, ReadBackGivesTheSameBytesAndListTexts) {
    AuthorManifest m = sample_manifest();
    std::string text = json::write(m);
    AuthorManifest back = json::read<AuthorManifest>(text);
    EXPECT_EQ(back, m);
    EXPECT_EQ(json::write(back), text);
    // Writing the list on its own must give a fixed text too, since anything signed over that text
    // depends on key order, spacing and entry order staying as they are.
    EXPECT_EQ(json::write(back.previous_posts), R"([{"post_id":)" + arr(3) + R"(,"timestamp_ms":9,"has_attachments":true},{"post_id":)" +
                                                    arr(4) + R"(,"timestamp_ms":8,"has_attachments":false}])");
    // Keys in another order, entries in the array form.
    std::string shuffled = R"({"signature":)" + arr(7, 64) + R"(,"following_posts":[[)" + arr(5) +
                           R"(,20,false]],"previous_posts":[{"has_attachments":true,"timestamp_ms":9,"post_id":)" + arr(3) +
                           R"(},[)" + arr(4) + R"(,8,false]],"updated_at":20,"created_at":10,"author_addresses":["192.0.2.1:4433","[2001:db8::1]:4433",""],"author":)" +
                           arr(2) + R"(,"post_id":)" + arr(1) + "}";
    // The input has its outer keys in reverse, one entry with its own keys reversed and the other
    // two entries as arrays. The output still equals the canonical text, because the writer takes
    // its order from the record and keeps nothing of the input's layout.
    EXPECT_EQ(json::write(json::read<AuthorManifest>(shuffled)), text);
    // The reader does not enforce a signature length: none, one byte too few and one too many all
    // come back equal, so a caller that needs 64 bytes has to check for itself.
    for (std::size_t len : {0u, 63u, 65u}) {
        m.signature.assign(len, 1);
        EXPECT_EQ(json::read<AuthorManifest>(json::write(m)), m);
    }
}

TEST(AuthorManifest, Errors) {
    AuthorManifest m = sample_manifest();
    std::string text = json::write(m);
    // The signature is the last key written, so cutting at its comma and closing the brace leaves
    // valid JSON that lacks just this key. The error column is the closing brace, the point where
    // the reader knows the key will not come.
    std::string no_sig = text.substr(0, text.find(R"(,"signature")")) + "}";
    EXPECT_EQ(error_of<AuthorManifest>(no_sig), "missing field `signature` at line 1 column " + std::to_string(no_sig.size()));
    EXPECT_EQ(error_of<AuthorManifest>("{}"), "missing field `post_id` at line 1 column 2");
    // Both created_at and signature are absent, and the one declared first is reported. Column 230
    // is again the closing brace: 11 + 65 for post_id, 10 + 65 for author and 79 for the rest.
    EXPECT_EQ(error_of<AuthorManifest>(R"({"post_id":)" + arr(1) + R"(,"author":)" + arr(2) +
                                       R"(,"author_addresses":[],"updated_at":1,"previous_posts":[],"following_posts":[]})"),
              "missing field `created_at` at line 1 column 230");
    CdnManifest cdn;
    // Keys of the other manifest kind are not refused as unknown; the read fails on the first
    // required key it lacks. The prefix of 25 characters stops at the "a" of "at", which leaves
    // the column unchecked.
    EXPECT_EQ(error_of<AuthorManifest>(json::write(cdn)).substr(0, 25), "missing field `post_id` a");
    // In the array form the position stands for the key, so all eight elements are needed. Seven
    // fail at the closing bracket, and the next check adds the empty signature and passes.
    EXPECT_EQ(error_of<AuthorManifest>("[" + arr(1) + "," + arr(2) + R"(,[],1,1,[],[]])"),
              "invalid length 7, expected struct AuthorManifest with 8 elements at line 1 column 146");
    EXPECT_NO_THROW(json::read<AuthorManifest>("[" + arr(1) + "," + arr(2) + R"(,[],1,1,[],[],[]])"));
    std::string short_entry = text;
    short_entry.replace(short_entry.find(R"({"post_id":)" + arr(5)), 11 + 65 + 34, "[" + arr(5) + ",20]");
    EXPECT_EQ(error_of<AuthorManifest>(short_entry).substr(0, 65),
              "invalid length 2, expected struct ManifestEntry with 3 elements a");
    for (const char* bad : {"1", "\"true\""}) {
        std::string t = text;
        // The search hits the second entry of previous_posts, the first one with a false flag.
        // Neither the number 1 nor the string "true" is converted to a boolean.
        t.replace(t.find("\"has_attachments\":false"), 23, std::string("\"has_attachments\":") + bad);
        EXPECT_NE(error_of<AuthorManifest>(t).find("expected a boolean"), std::string::npos) << bad;
    }
    EXPECT_EQ(error_of<AuthorManifest>("5"), "invalid type: integer `5`, expected struct AuthorManifest at line 1 column 1");
}

TEST(CdnManifest, FormsCopiesAndErrors) {
    CdnManifest c;
    c.author_manifest = sample_manifest();
    c.host = id_of(8);
    c.source = id_of(8);
    std::string text = json::write(c);
    EXPECT_EQ(text, R"({"author_manifest":)" + json::write(c.author_manifest) + R"(,"host":)" + arr(8) +
                        R"(,"host_addresses":[],"source":)" + arr(8) + R"(,"source_addresses":[],"downstream_count":0})");
    EXPECT_EQ(json::read<CdnManifest>(text), c);

    // The copy is made before the original changes and must own its nested manifest and lists:
    // clearing the signature and adding a host address in the original may not reach it.
    auto* copy = new CdnManifest(c);
    c.author_manifest.signature.clear();
    c.host_addresses.push_back("x");
    EXPECT_EQ(copy->author_manifest.signature.size(), 64u);
    EXPECT_EQ(json::write(*copy), text);
    // A second copy outlives the object it was taken from, so it may not share storage with the
    // deleted one.
    CdnManifest second = *copy;
    delete copy;
    EXPECT_EQ(json::write(second), text);

    std::string head = text.substr(0, text.find(R"(,"downstream_count")"));
    EXPECT_EQ(error_of<CdnManifest>(head + "}"), "missing field `downstream_count` at line 1 column " + std::to_string(head.size() + 1));
    EXPECT_NO_THROW(json::read<CdnManifest>(head + R"(,"downstream_count":4294967295})"));
    // The count must fit 32 unsigned bits: 4294967295 is accepted above, while one more, a
    // negative number and a fraction are refused rather than wrapped or rounded.
    for (const char* bad : {"4294967296", "-1", "1.5"}) {
        std::string err = error_of<CdnManifest>(head + R"(,"downstream_count":)" + bad + "}");
        EXPECT_NE(err.find("expected u32"), std::string::npos) << err;
    }
    EXPECT_EQ(error_of<CdnManifest>("{}"), "missing field `author_manifest` at line 1 column 2");
    EXPECT_EQ(error_of<CdnManifest>(json::write(sample_manifest())).substr(0, 33), "missing field `author_manifest` a");
    // Both host and source are absent; host is reported because it is declared first.
    EXPECT_EQ(error_of<CdnManifest>(R"({"author_manifest":)" + json::write(sample_manifest()) + R"(,"host_addresses":[],"source_addresses":[],"downstream_count":0})")
                  .substr(0, 22),
              "missing field `host` a");
    std::string five = "[" + json::write(sample_manifest()) + "," + arr(8) + ",[]," + arr(8) + ",[]]";
    EXPECT_EQ(error_of<CdnManifest>(five), "invalid length 5, expected struct CdnManifest with 6 elements at line 1 column " +
                                               std::to_string(five.size()));
    std::string am = json::write(sample_manifest());
    // The inner manifest is read in place, so its own missing key is reported before the outer
    // record can complain about host, which is absent as well.
    std::string am_no_sig = am.substr(0, am.find(R"(,"signature")")) + "}";
    EXPECT_EQ(error_of<CdnManifest>(R"({"author_manifest":)" + am_no_sig + "}").substr(0, 27), "missing field `signature` a");
}

}  // namespace
