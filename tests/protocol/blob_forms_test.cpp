// Blob and manifest records: what each reads as when an older or terser peer
// leaves keys out, which array forms are too short (and the record names the
// reader's errors use), and a manifest that survives the round trip.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload_test_helpers.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;
using payload_testing::id_of;
using payload_testing::read_error;

types::CdnManifest sample_manifest() {
    types::CdnManifest m;
    m.author_manifest.post_id = id_of(1);
    m.author_manifest.author = id_of(2);
    m.author_manifest.author_addresses = {"10.0.0.1:4433"};
    m.author_manifest.created_at = 5;
    m.author_manifest.updated_at = 6;
    m.author_manifest.previous_posts = {types::ManifestEntry{id_of(3), 4, true}};
    m.author_manifest.signature = std::vector<std::uint8_t>(64, 7);
    m.host = id_of(8);
    m.source = id_of(9);
    m.source_addresses = {"[::1]:1"};
    m.downstream_count = 3;
    return m;
}

TEST(BlobForms, WrittenFormsKeepEveryKey) {
    const std::string cid = ids(1);
    EXPECT_EQ(encode_payload(BlobRequestPayload{id_of(1), {}}), R"({"cid":)" + cid + R"(,"requester_addresses":[]})");
    EXPECT_EQ(encode_payload(BlobResponsePayload::not_found(id_of(1))),
              R"({"cid":)" + cid +
                  R"(,"found":false,"data_b64":"","manifest":null,"cdn_registered":false,"cdn_redirect_peers":[]})");
    EXPECT_EQ(encode_payload(ManifestRefreshResponsePayload{id_of(1), false, std::nullopt}),
              R"({"cid":)" + cid + R"(,"updated":false,"manifest":null})");
    EXPECT_EQ(encode_payload(ManifestPushPayload{}), R"({"manifests":[]})");

    BlobResponsePayload full{id_of(1), true, "AAEC", sample_manifest(), true,
                             {types::PeerWithAddress{std::string(64, '0'), {"10.0.0.2:1"}}}};
    EXPECT_EQ(decode_payload<BlobResponsePayload>(encode_payload(full)), full);
    const ManifestPushPayload push{{ManifestPushEntry{id_of(4), sample_manifest()}}};
    const std::string text = encode_payload(push);
    EXPECT_THAT(text, testing::HasSubstr(R"(,"downstream_count":3}}]})"));
    EXPECT_THAT(text, testing::HasSubstr(R"("previous_posts":[{"post_id":)" + ids(3) +
                                         R"(,"timestamp_ms":4,"has_attachments":true}],"following_posts":[])"));
    EXPECT_EQ(decode_payload<ManifestPushPayload>(text), push);
    const ManifestRefreshResponsePayload refresh{id_of(1), true, sample_manifest()};
    EXPECT_EQ(decode_payload<ManifestRefreshResponsePayload>(encode_payload(refresh)), refresh);
}

TEST(BlobForms, DefaultsOfTerseBodies) {
    const std::string cid = ids(1);
    for (const std::string& text : {R"({"cid":)" + cid + "}", "[" + cid + "]"})
        EXPECT_EQ(decode_payload<BlobRequestPayload>(text), (BlobRequestPayload{id_of(1), {}})) << text;
    for (const std::string& text : {R"({"cid":)" + cid + R"(,"found":false})", "[" + cid + ",false]"})
        EXPECT_EQ(decode_payload<BlobResponsePayload>(text), BlobResponsePayload::not_found(id_of(1))) << text;
    // Any prefix of the array form from two values on reads.
    const auto partial = decode_payload<BlobResponsePayload>("[" + cid + R"(,true,"AAAA",null,true])");
    EXPECT_TRUE(partial.cdn_registered);
    EXPECT_TRUE(partial.cdn_redirect_peers.empty());
    // The refresh answer's manifest may be left out of the object only.
    EXPECT_EQ(decode_payload<ManifestRefreshResponsePayload>(R"({"cid":)" + cid + R"(,"updated":false})").manifest,
              std::nullopt);
    EXPECT_EQ(decode_payload<ManifestRefreshResponsePayload>("[" + cid + ",false,null]").manifest, std::nullopt);
}

TEST(BlobForms, RefusedBodiesNameTheRecord) {
    const std::string cid = ids(1);
    const struct {
        std::string error;
        std::string why;
    } cases[] = {
        {read_error<BlobRequestPayload>("[]"), "struct BlobRequestPayload with 2 elements"},
        {read_error<BlobRequestPayload>("{}"), "missing field `cid`"},
        {read_error<BlobResponsePayload>("[" + cid + "]"), "struct BlobResponsePayload with 6 elements"},
        {read_error<BlobResponsePayload>(R"({"cid":)" + cid + "}"), "missing field `found`"},
        {read_error<BlobResponsePayload>(R"({"cid":)" + cid + R"(,"found":true,"data_b64":null})"), "invalid type: null"},
        {read_error<ManifestRefreshRequestPayload>("[" + cid + "]"),
         "struct ManifestRefreshRequestPayload with 2 elements"},
        {read_error<ManifestRefreshResponsePayload>("[" + cid + ",false]"),
         "struct ManifestRefreshResponsePayload with 3 elements"},
        {read_error<ManifestPushPayload>("[]"), "struct ManifestPushPayload with 1 element"},
        {read_error<ManifestPushPayload>("{}"), "missing field `manifests`"},
        {read_error<ManifestPushPayload>(R"({"manifests":[[)" + cid + "]]}"), "struct ManifestPushEntry with 2 elements"},
        {read_error<ManifestPushPayload>(R"({"manifests":[{"cid":)" + cid + R"(,"manifest":null}]})"), "invalid type: null"},
    };
    for (const auto& c : cases) EXPECT_THAT(c.error, testing::HasSubstr(c.why));

    // A manifest missing any of its keys fails the whole push.
    std::string text = encode_payload(ManifestPushPayload{{ManifestPushEntry{id_of(4), sample_manifest()}}});
    text.replace(text.find(R"(,"downstream_count":3)"), 21, "");
    EXPECT_THAT(read_error<ManifestPushPayload>(text), testing::HasSubstr("missing field `downstream_count`"));
}

}  // namespace
}  // namespace nimbrel::protocol
