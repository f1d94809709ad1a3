// meta.json's bytes in both writers' key orders, and its reader: any key
// order, every key required, other keys ignored, a key twice refused.
#include "nimbrel/types/identity_meta.hpp"

#include <string>

#include <gtest/gtest.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::types {
namespace {

TEST(IdentityMetaTest, WritesTheExactBytesInEachKeyOrder) {
    const IdentityMeta meta{"Ana \"A\" \\ \n\x01 \xc3\xa9", 1'750'000'000'000, 18'446'744'073'709'551'615u};
    EXPECT_EQ(write_identity_meta(meta, MetaKeyOrder::Manager),
              "{\n"
              "  \"display_name\": \"Ana \\\"A\\\" \\\\ \\n\\u0001 \xc3\xa9\",\n"
              "  \"created_at\": 1750000000000,\n"
              "  \"last_used_at\": 18446744073709551615\n"
              "}");
    EXPECT_EQ(write_identity_meta(meta, MetaKeyOrder::Alphabetical),
              "{\n"
              "  \"created_at\": 1750000000000,\n"
              "  \"display_name\": \"Ana \\\"A\\\" \\\\ \\n\\u0001 \xc3\xa9\",\n"
              "  \"last_used_at\": 18446744073709551615\n"
              "}");
    EXPECT_EQ(write_identity_meta(IdentityMeta{"", 0, 0}, MetaKeyOrder::Manager),
              "{\n  \"display_name\": \"\",\n  \"created_at\": 0,\n  \"last_used_at\": 0\n}");
}

TEST(IdentityMetaTest, EitherWrittenFormReadsBackTheSameRecord) {
    const IdentityMeta meta{"  padded name \xe2\x80\x94  ", 5, 7};
    EXPECT_EQ(read_identity_meta(write_identity_meta(meta, MetaKeyOrder::Manager)), meta);
    EXPECT_EQ(read_identity_meta(write_identity_meta(meta, MetaKeyOrder::Alphabetical)), meta);
}

TEST(IdentityMetaTest, ReadsKeysInAnyOrderAndIgnoresOthers) {
    const IdentityMeta expected{"x", 1, 2};
    for (const char* text : {
             R"({"last_used_at":2,"display_name":"x","created_at":1})",
             R"({"created_at":1,"extra":{"a":[1,2]},"display_name":"x","last_used_at":2,"more":null})",
             " \n{ \"display_name\" : \"x\" , \"created_at\" : 1 , \"last_used_at\" : 2 }\n",
         }) {
        EXPECT_EQ(read_identity_meta(text), expected) << text;
    }
}

TEST(IdentityMetaTest, RefusesAMissingKeyAKeyTwiceAndWrongTypes) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    for (const Case& c : {
             Case{R"({"display_name":"x","created_at":1})", "missing field `last_used_at`"},
             Case{R"({"display_name":"x","created_at":1,"created_at":1,"last_used_at":2})",
                  "duplicate field `created_at`"},
             Case{R"({"display_name":"x","created_at":-1,"last_used_at":2})", "invalid value"},
             Case{R"({"display_name":7,"created_at":1,"last_used_at":2})", "invalid type"},
             Case{"", "EOF while parsing a value"},
         }) {
        try {
            read_identity_meta(c.text);
            ADD_FAILURE() << "read: " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace nimbrel::types
