// The archive's records: the pretty layout byte for byte, the readers' object
// and array forms, the scope's spellings, and the part and member names.
#include <gtest/gtest.h>

#include "nimbrel/export/format.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::exports {
namespace {

// Builds records by hand and compares their written text with literals, then feeds literals to the
// readers and compares the results with values or with a fragment of the error message. The post
// list goes through json::write first and pretty second, so its layout is applied to finished
// compact JSON. The readers are given keyed objects in shuffled order as well as positional
// arrays. The cases share no changing state and need no order among themselves; they have in
// common just this 64-character id, the length of 32 bytes in hex.
const std::string kId(64, 'a');

TEST(ArchiveFormat, ManifestIsPrettyInKeyOrderWithoutLineEnd) {
    // The values follow the key order expected below, so 2 is chunk_index, and the three zeros
    // after it must be written as 0 and not left out.
    ExportManifest m{1, ExportScope::PostsWithIdentity, kId, 1700000000123, 2, 0, 0, 0};
    EXPECT_EQ(write_manifest(m),
              "{\n"
              "  \"version\": 1,\n"
              "  \"scope\": \"posts_with_identity\",\n"
              "  \"node_id\": \"" + kId + "\",\n"
              "  \"export_date\": 1700000000123,\n"
              "  \"chunk_index\": 2,\n"
              "  \"total_chunks\": 0,\n"
              "  \"post_count\": 0,\n"
              "  \"blob_count\": 0\n"
              "}");
}

TEST(ArchiveFormat, PostListIsPrettyWithCompactInnerTextsAndNulls) {
    types::Attachment a{};
    a.cid.fill(7);
    a.mime_type = "image/png";
    a.size_bytes = 3;
    ExportedPost p;
    p.id = kId;
    p.author = std::string(64, 'b');
    p.content = "tab\there \"q\" \x01 \xc3\xa9";
    // The field is a string that itself holds JSON, so the outer write escapes its quotes a second
    // time.
    p.attachments_json = json::write(std::vector{a});
    p.timestamp_ms = 5;
    p.visibility_json = json::write(types::PostVisibility{});
    p.intent = types::to_text(types::VisibilityIntent{types::VisibilityIntent::Circle{"Family"}});
    // The id is written as 32 numbers without spaces, [7,7,...,7]. Inside a string it has to stay
    // on one line, although pretty breaks real arrays.
    std::string cid = "[";
    for (int i = 0; i < 32; ++i) cid += i ? ",7" : "7";
    cid += "]";
    EXPECT_EQ(pretty(json::write(std::vector{p})),
              "[\n"
              "  {\n"
              "    \"id\": \"" + kId + "\",\n"
              "    \"author\": \"" + std::string(64, 'b') + "\",\n"
              "    \"content\": \"tab\\there \\\"q\\\" \\u0001 \xc3\xa9\",\n"
              "    \"attachments_json\": \"[{\\\"cid\\\":" + cid + ",\\\"mime_type\\\":\\\"image/png\\\",\\\"size_bytes\\\":3}]\",\n"
              "    \"timestamp_ms\": 5,\n"
              "    \"visibility_json\": \"\\\"Public\\\"\",\n"
              "    \"header_json\": null,\n"
              "    \"intent\": \"Circle(\\\"Family\\\")\"\n"
              "  }\n"
              "]");
    // The backslashes above belong to the JSON escaping. The stored text has none: 7 for Circle(,
    // 8 for the quoted name and 1 for the bracket make 16.
    EXPECT_EQ(*p.intent, "Circle(\"Family\")");
    EXPECT_EQ(p.intent->size(), 16u);
}

TEST(ArchiveFormat, ArraysOfIntegersTakeOneLineEach) {
    // Empty arrays and objects stay closed on their line; a line break inside them would change
    // the bytes.
    EXPECT_EQ(pretty("{\"a\":[1,2],\"b\":[],\"c\":{}}"), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": [],\n  \"c\": {}\n}");
}

TEST(ArchiveFormat, ManifestReaderForms) {
    // The keys come in reverse order with an unknown one among them, so fields are matched by name
    // and the extra value is skipped.
    const std::string obj = "{\"blob_count\":4,\"post_count\":3,\"unknown\":[1],\"total_chunks\":1,\"chunk_index\":0,"
                            "\"export_date\":9,\"node_id\":\"" + kId + "\",\"scope\":\"everything\",\"version\":1}";
    ExportManifest want{1, ExportScope::Everything, kId, 9, 0, 1, 3, 4};
    EXPECT_EQ(json::read<ExportManifest>(obj), want);
    EXPECT_EQ(json::read<ExportManifest>("[1,\"everything\",\"" + kId + "\",9,0,1,3,4]"), want);
    // The scope may also be an object whose single key is the variant and whose value is null.
    EXPECT_EQ(json::read<ExportManifest>("[1,{\"everything\":null},\"" + kId + "\",9,0,1,3,4]"), want);

    // Each text breaks one rule: a missing last field, a scope in the wrong case (the message then
    // lists the accepted spellings), and a number given as a string.
    struct Bad {
        std::string text;
        std::string needle;
    } bad[] = {
        {"{\"version\":1,\"scope\":\"everything\",\"node_id\":\"x\",\"export_date\":9,\"chunk_index\":0,"
         "\"total_chunks\":1,\"post_count\":3}", "blob_count"},
        {"{\"version\":1,\"scope\":\"Everything\",\"node_id\":\"x\",\"export_date\":9,\"chunk_index\":0,"
         "\"total_chunks\":1,\"post_count\":3,\"blob_count\":1}", "identity_only"},
        {"{\"version\":\"1\",\"scope\":\"everything\",\"node_id\":\"x\",\"export_date\":9,\"chunk_index\":0,"
         "\"total_chunks\":1,\"post_count\":3,\"blob_count\":1}", "invalid type"},
    };
    for (const auto& b : bad) {
        try {
            json::read<ExportManifest>(b.text);
            ADD_FAILURE() << b.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.needle), std::string::npos) << e.what();
        }
    }
}

TEST(ArchiveFormat, PostReaderTakesMissingOptionalsAsNullButNeedsTheRest) {
    auto p = json::read<ExportedPost>("{\"visibility_json\":\"\",\"timestamp_ms\":1,\"attachments_json\":\"[]\","
                                      "\"content\":\"c\",\"author\":\"b\",\"id\":\"a\",\"extra\":true}");
    EXPECT_EQ(p.id, "a");
    EXPECT_FALSE(p.header_json);
    EXPECT_FALSE(p.intent);
    auto q = json::read<ExportedPost>("[\"a\",\"b\",\"c\",\"[]\",1,\"\",\"h\",null]");
    EXPECT_EQ(q.header_json, "h");
    // Six of eight elements: an array cannot leave out its trailing optionals as an object can, it
    // has to carry null.
    EXPECT_THROW(json::read<ExportedPost>("[\"a\",\"b\",\"c\",\"[]\",1,\"\"]"), std::exception);
    try {
        json::read<ExportedPost>("{\"id\":\"a\",\"author\":\"b\",\"content\":\"c\",\"timestamp_ms\":1,\"visibility_json\":\"\"}");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("attachments_json"), std::string::npos) << e.what();
    }
}

TEST(ArchiveFormat, Names) {
    types::NodeId id{};
    // Four bytes give the eight hex digits of the base name; the blob's member name spells out all
    // 32, hence the 56 zeros.
    id[0] = 0x3f;
    id[1] = 0xa2;
    id[2] = 0xc9;
    id[3] = 0xe1;
    const auto base = base_name(id);
    EXPECT_EQ(base, "nimbrel-export-3fa2c9e1");
    EXPECT_EQ(part_file_name("/out", base, 0), "/out/nimbrel-export-3fa2c9e1.zip");
    // The index counts from 0 but the name from 1, so index 1 is part2 and index 9 is part10,
    // while the first part has no suffix.
    EXPECT_EQ(part_file_name("/out", base, 1), "/out/nimbrel-export-3fa2c9e1.part2.zip");
    EXPECT_EQ(part_file_name("/out", base, 9), "/out/nimbrel-export-3fa2c9e1.part10.zip");
    EXPECT_EQ(blob_member_name(id), "nimbrel-export/blobs/3fa2c9e1" + std::string(56, '0'));
    // The variant name and the JSON spelling are separate texts and must not be swapped.
    EXPECT_EQ(variant_name(ExportScope::PostsOnly), "PostsOnly");
    EXPECT_EQ(json::write(ExportScope::IdentityOnly), "\"identity_only\"");
}

}  // namespace
}  // namespace nimbrel::exports
