// Posts, attachments, visibilities, wrapped keys, intents and visibility
// updates: their canonical bytes and what their readers accept and refuse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/json/value.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"
#include "nimbrel/util/error.hpp"

#include "record_test_helpers.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;
using namespace nimbrel::types::record_testing;

// Runs the reader that works on an already parsed JSON value, the counterpart of error_of for
// text. Its messages carry no line or column, because the value no longer knows its position in
// the text. Only Error is caught, so malformed JSON in a test case escapes as the parser's own
// exception and fails the test instead of being compared.
template <class T>
std::string value_error_of(std::string_view text) {
    try {
        json::read_value<T>(nlohmann::json::parse(text));
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Post, CanonicalBytes) {
    Post p;
    p.author = id_of(1);
    // Covers the three ways a character is written: the newline and the quotes are escaped, while
    // the two UTF-8 bytes at the end go out raw.
    p.content = "line\n\"quoted\" caf\xc3\xa9";
    p.attachments = {{id_of(2), "image/png", 1234}};
    p.timestamp_ms = 1700000000000;
    // Escapes are not processed in a raw string literal, so the two bytes sit in an ordinary
    // literal between two raw ones.
    EXPECT_EQ(json::write(p), R"({"author":)" + arr(1) + R"(,"content":"line\n\"quoted\" caf)" "\xc3\xa9" R"(",)"
                                  R"("attachments":[{"cid":)" + arr(2) +
                                  R"(,"mime_type":"image/png","size_bytes":1234}],"timestamp_ms":1700000000000})");
    p.attachments.clear();
    // An empty list is still written as [], although the reader would accept its absence, so that
    // equal posts always give equal bytes.
    EXPECT_NE(json::write(p).find(R"("attachments":[],"timestamp_ms")"), std::string::npos);
    EXPECT_EQ(json::read<Post>(json::write(p)), p);
}

TEST(Post, ReadsAnyOrderDefaultsAttachmentsAndDropsExtraKeys) {
    Post canonical;
    canonical.author = id_of(7);
    canonical.content = "hi";
    canonical.timestamp_ms = 5;
    std::string bytes = json::write(canonical);
    // Leaves attachments out, adds an unknown key with a nested value and changes the order. The
    // nested value has to be skipped as a whole for the keys after it to be read; writing again
    // gives the canonical bytes without the extra key.
    std::string other = R"({"timestamp_ms":5,"extra":{"x":[1]},"content":"hi","author":)" + arr(7) + "}";
    EXPECT_EQ(json::write(json::read<Post>(other)), bytes);
    std::string array = "[" + arr(7) + R"(,"hi",[],5])";
    EXPECT_EQ(json::write(json::read<Post>(array)), bytes);
}

TEST(Post, Errors) {
    // An id of zeros takes 65 characters: 32 digits, 31 commas and two brackets. The columns below
    // build on that, such as 67 for "[" + a + "]".
    std::string a = arr(0);
    // The array with an id and "x" has two elements but is reported as length 3: attachments, the
    // third, falls back to its default, and the missing timestamp, the fourth, is what fails. With
    // the id alone, content fails at once and the length is 1. Surplus elements are not counted;
    // the reader stops at the first one, the 2 in column 77.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"content":"x","timestamp_ms":1})", "missing field `author` at line 1 column 32"},
        {R"({"author":)" + a + R"(,"timestamp_ms":1})", "missing field `content` at line 1 column 93"},
        {R"({"author":)" + a + R"(,"content":""})", "missing field `timestamp_ms` at line 1 column 89"},
        {R"({"author":)" + a + R"(,"attachments":[],"attachments":[]})",
         "duplicate field `attachments` at line 1 column 106"},
        {"[" + a + R"(,"x"])", "invalid length 3, expected struct Post with 4 elements at line 1 column 71"},
        {"[" + a + "]", "invalid length 1, expected struct Post with 4 elements at line 1 column 67"},
        {"[" + a + R"(,"x",[],1,2])", "trailing characters at line 1 column 77"},
        {"true", "invalid type: boolean `true`, expected struct Post at line 1 column 4"},
        {R"({"author":)" + a + R"(,"content":"","timestamp_ms":1,"attachments":[{"cid":)" + a +
             R"(,"mime_type":"a","size_bytes":-1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 225"},
        {R"({"author":)" + a + R"(,"content":"","timestamp_ms":1,"attachments":[{"cid":)" + a +
             R"(,"mime_type":"a","size_bytes":"1"}]})",
         "invalid type: string \"1\", expected u64 at line 1 column 226"},
        {R"({"author":)" + a + R"(,"content":"","timestamp_ms":1,"attachments":[{"cid":)" + a + R"(,"mime_type":"a"}]})",
         "missing field `size_bytes` at line 1 column 210"},
        {R"({"attachments":[[)" + a + R"(,"a"]]})", "invalid length 2, expected struct Attachment with 3 elements at line 1 column 87"},
        {R"({"attachments":[5]})", "invalid type: integer `5`, expected struct Attachment at line 1 column 17"},
    };
    // Whole messages are compared, column included. Bad attachments are reported where they stand,
    // even if a required key such as author is missing as well, because that is only checked once
    // the object ends.
    for (const auto& c : cases) EXPECT_EQ(error_of<Post>(c.text), c.error) << c.text;
}

// Anything derived from a post's bytes must change when an attachment changes, so size and type
// are altered one at a time, each starting from a fresh copy of the post.
TEST(Post, IdBytesChangeWithEveryAttachmentField) {
    Post p;
    p.attachments = {{id_of(1), "image/png", 10}};
    auto base = json::write(p);
    Post q = p;
    q.attachments[0].size_bytes = 11;
    EXPECT_NE(json::write(q), base);
    q = p;
    q.attachments[0].mime_type = "image/jpeg";
    EXPECT_NE(json::write(q), base);
    EXPECT_EQ(json::write(std::vector<Attachment>{}), "[]");
    EXPECT_EQ(json::read<std::vector<Attachment>>(json::write(p.attachments)), p.attachments);
}

// The default visibility is Public and is written as a bare string, while the variants with data
// become an object with one key. The length of 31 pins the empty Encrypted form against stray
// whitespace or an extra key.
TEST(PostVisibility, WrittenForms) {
    EXPECT_EQ(json::write(PostVisibility{}), R"("Public")");
    EXPECT_EQ(json::write(PostVisibility{PostVisibility::Encrypted{}}), R"({"Encrypted":{"recipients":[]}})");
    EXPECT_EQ(json::write(PostVisibility{PostVisibility::Encrypted{}}).size(), 31u);
    PostVisibility enc{PostVisibility::Encrypted{{{id_of(3), {1, 2}}}}};
    EXPECT_EQ(json::write(enc), R"({"Encrypted":{"recipients":[{"recipient":)" + arr(3) + R"(,"wrapped_cek":[1,2]}]}})");
    // The epoch is the largest 64-bit unsigned number, 2^64 - 1. Passing it through a double or a
    // signed integer would change the digits, so this guards the full range in both directions.
    PostVisibility group{PostVisibility::GroupEncrypted{id_of(4), 18446744073709551615ull, std::vector<std::uint8_t>(60, 9)}};
    EXPECT_EQ(json::write(group), R"({"GroupEncrypted":{"group_id":)" + arr(4) +
                                      R"(,"epoch":18446744073709551615,"wrapped_cek":)" + arr(9, 60) + "}}");
    for (const auto& v : {PostVisibility{}, enc, group}) {
        EXPECT_EQ(json::read<PostVisibility>(json::write(v)), v);
        EXPECT_EQ(json::write(json::read<PostVisibility>(json::write(v))), json::write(v));
    }
}

TEST(PostVisibility, LenientForms) {
    EXPECT_TRUE(json::read<PostVisibility>(R"({"Public":null})").is_public());
    PostVisibility group{PostVisibility::GroupEncrypted{id_of(4), 7, {}}};
    // A variant's fields may come in any order or as an array by position, just like those of a
    // record, and both give the same value.
    std::string reordered = R"({"GroupEncrypted":{"wrapped_cek":[],"epoch":7,"group_id":)" + arr(4) + "}}";
    EXPECT_EQ(json::write(json::read<PostVisibility>(reordered)), json::write(group));
    std::string as_array = R"({"GroupEncrypted":[)" + arr(4) + ",7,[]]}";
    EXPECT_EQ(json::read<PostVisibility>(as_array), group);
    // Wrapped keys of any length, recipients repeated.
    std::string keys = R"({"Encrypted":{"recipients":[[)" + arr(1) + ",[]],{\"recipient\":" + arr(1) +
                       ",\"wrapped_cek\":" + arr(5, 61) + "}]}}";
    // The same recipient appears twice, once as an array with an empty key and once as an object
    // with 61 bytes. Both entries stay, in order: the reader neither merges repeats nor checks key
    // lengths.
    auto v = json::read<PostVisibility>(keys);
    const auto& rec = std::get<PostVisibility::Encrypted>(v.value).recipients;
    // This stops the test if the count is wrong, because the next lines index the list.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_TRUE(rec[0].wrapped_cek.empty());
    EXPECT_EQ(rec[1].wrapped_cek.size(), 61u);
}

// Fixes the text reader's messages. Variant names are case-sensitive, so "public" is unknown. A
// scalar is reported at its last character, but the map in {"Public":{}} at column 10, just before
// its brace. After the single key the reader wants the closing brace, so a second key fails at
// column 14, the end of null. A bare "Encrypted" gives a message with no position.
TEST(PostVisibility, TextReaderErrors) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"("public")", "unknown variant `public`, expected one of `Public`, `Encrypted`, `GroupEncrypted` at line 1 column 8"},
        {R"("Encrypted")", "invalid type: unit variant, expected struct variant"},
        {R"({"Encrypted":null})", "invalid type: null, expected struct variant PostVisibility::Encrypted at line 1 column 17"},
        {R"({"Encrypted":[]})", "invalid length 0, expected struct variant PostVisibility::Encrypted with 1 element at line 1 column 15"},
        {R"({"Encrypted":{}})", "missing field `recipients` at line 1 column 15"},
        {R"({"Encrypted":{"recipients":[1]}})", "invalid type: integer `1`, expected struct WrappedKey at line 1 column 29"},
        {R"({"Encrypted":{"recipients":[[]]}})", "invalid length 0, expected struct WrappedKey with 2 elements at line 1 column 30"},
        {R"({"Encrypted":{"recipients":[{}]}})", "missing field `recipient` at line 1 column 30"},
        {R"({"GroupEncrypted":[)" + arr(1) + ",7]}", "invalid length 2, expected struct variant PostVisibility::GroupEncrypted with 3 elements at line 1 column 87"},
        {R"({"GroupEncrypted":{"epoch":1}})", "missing field `group_id` at line 1 column 29"},
        {R"({"GroupEncrypted":"x"})", "invalid type: string \"x\", expected struct variant PostVisibility::GroupEncrypted at line 1 column 21"},
        {R"({"Public":{}})", "invalid type: map, expected unit at line 1 column 10"},
        {R"({"Public":null,"Encrypted":{"recipients":[]}})", "expected value at line 1 column 14"},
        {"0", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<PostVisibility>(c.text), c.error) << c.text;
}

TEST(PostVisibility, ValueReaderMatchesTextReaderWithItsOwnDifferences) {
    // The first three texts are wrapped in std::string because a braced range needs one element
    // type; plain literals next to the concatenated strings would not compile.
    for (std::string text : {std::string(R"("Public")"), std::string(R"({"Public":null})"),
                             std::string(R"({"Encrypted":{"recipients":[]}})"),
                             R"({"GroupEncrypted":[)" + arr(4) + ",7,[1]]}",
                             R"({"Encrypted":{"recipients":[{"wrapped_cek":[],"recipient":)" + arr(2) + "}]}}"}) {
        EXPECT_EQ(json::read_value<PostVisibility>(nlohmann::json::parse(text)), json::read<PostVisibility>(text)) << text;
    }
    // Here the two readers differ: an empty map counts as unit in the value reader, while the text
    // reader refuses the same input. Other contents are still refused, as the last case below
    // shows with the number 1.
    EXPECT_TRUE(json::read_value<PostVisibility>(nlohmann::json::parse(R"({"Public":{}})")).is_public());
    // Lists of the wrong size get two wordings in the value reader. Elements left over are counted
    // against the expected number, so an id of 33 bytes gives "expected 32 elements in sequence",
    // while an id of 31 runs short and gives "expected an array of length 32". A map with no key
    // or with two is refused before any variant is looked at.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"Public":null,"Encrypted":{"recipients":[]}})", "invalid value: map, expected map with a single key"},
        {R"({"Encrypted":5})", "invalid type: integer `5`, expected struct variant"},
        {R"({"Encrypted":null})", "invalid type: null, expected struct variant"},
        {R"("Encrypted")", "invalid type: unit variant, expected struct variant"},
        {R"("x")", "unknown variant `x`, expected one of `Public`, `Encrypted`, `GroupEncrypted`"},
        {R"({"Encrypted":[[],1]})", "invalid length 2, expected 1 element in sequence"},
        {R"({"Encrypted":[]})", "invalid length 0, expected struct variant PostVisibility::Encrypted with 1 element"},
        {R"({"GroupEncrypted":[)" + arr(4, 33) + ",7,[]]}", "invalid length 33, expected 32 elements in sequence"},
        {R"({"GroupEncrypted":[)" + arr(4, 31) + ",7,[]]}", "invalid length 31, expected an array of length 32"},
        {R"({"GroupEncrypted":{"group_id":)" + arr(4) + R"(,"epoch":-1,"wrapped_cek":[]}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"GroupEncrypted":{"group_id":)" + arr(4) + R"(,"wrapped_cek":[]}})", "missing field `epoch`"},
        {R"({"Encrypted":{"recipients":[{"recipient":)" + arr(1) + "}]}}", "missing field `wrapped_cek`"},
        {R"({"Public":1})", "invalid type: integer `1`, expected unit"},
    };
    // The expected texts end without a position, which is what separates them from the messages of
    // the text reader.
    for (const auto& c : cases) EXPECT_EQ(value_error_of<PostVisibility>(c.text), c.error) << c.text;
}

// Pins the stored text of all eight variants, each written and then read back. Circle and Direct
// carry data and become objects with one key; the others are bare strings. Direct keeps a repeated
// id, and an empty circle name is written like any other name.
TEST(VisibilityIntent, WrittenFormsMatchTheStoredTexts) {
    using V = VisibilityIntent;
    struct Case {
        V intent;
        std::string text;
    } cases[] = {
        {V{V::Public{}}, R"("Public")"},
        {V{V::Friends{}}, R"("Friends")"},
        {V{V::Circle{"close friends"}}, R"({"Circle":"close friends"})"},
        {V{V::Circle{"say \"hi\""}}, R"({"Circle":"say \"hi\""})"},
        {V{V::Circle{""}}, R"({"Circle":""})"},
        {V{V::Direct{}}, R"({"Direct":[]})"},
        {V{V::Direct{{id_of(1), id_of(1)}}}, R"({"Direct":[)" + arr(1) + "," + arr(1) + "]}"},
        {V{V::Control{}}, R"("Control")"},
        {V{V::Profile{}}, R"("Profile")"},
        {V{V::GroupKeyDistribute{}}, R"("GroupKeyDistribute")"},
        {V{V::Announcement{}}, R"("Announcement")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(c.intent), c.text);
        EXPECT_EQ(json::read<V>(c.text), c.intent) << c.text;
    }
    EXPECT_FALSE(V{V::Direct{}}.is_special());
    EXPECT_TRUE(V{V::Control{}}.is_special());
    // The index counts from zero in the order of the variants, so Announcement, the eighth, gives
    // 7. Inserting or reordering variants would change it.
    EXPECT_EQ(V{V::Announcement{}}.index(), 7u);
}

// Circle and Direct need a value, so their bare names are refused, and the message has no
// position. Where a value is of the wrong kind or size the column is given: 14 for the inner
// bracket that ends a one-byte id in Direct.
TEST(VisibilityIntent, ReaderErrors) {
    const std::string names =
        "one of `Public`, `Friends`, `Circle`, `Direct`, `Control`, `Profile`, `GroupKeyDistribute`, `Announcement`";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"("Circle")", "invalid type: unit variant, expected newtype variant"},
        {R"("Direct")", "invalid type: unit variant, expected newtype variant"},
        {R"("circle")", "unknown variant `circle`, expected " + names + " at line 1 column 8"},
        {R"({"Public":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"Public":{}})", "invalid type: map, expected unit at line 1 column 10"},
        {R"({"Public":null,"Friends":null})", "expected value at line 1 column 14"},
        {R"({"Circle":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"Direct":[[1]]})", "invalid length 1, expected an array of length 32 at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<VisibilityIntent>(c.text), c.error) << c.text;
    EXPECT_TRUE(std::holds_alternative<VisibilityIntent::Public>(json::read<VisibilityIntent>(R"({"Public":null})").value));
}

// This form is not JSON and must not be fed to the reader: names stand with parentheses around
// their data, and lists have a space after each comma. Unit variants are written without quotes.
TEST(VisibilityIntent, ArchiveTextForm) {
    using V = VisibilityIntent;
    EXPECT_EQ(to_text(V{V::Public{}}), "Public");
    EXPECT_EQ(to_text(V{V::GroupKeyDistribute{}}), "GroupKeyDistribute");
    EXPECT_EQ(to_text(V{V::Circle{"a\"b\\c\td\re\nf"}}), "Circle(\"a\\\"b\\\\c\\td\\re\\nf\")");
    // The explicit length of 3 is needed, since a string built from the literal alone would end at
    // the zero byte. That byte is written as a backslash and a 0.
    EXPECT_EQ(to_text(V{V::Circle{std::string("x\0y", 3)}}), "Circle(\"x\\0y\")");
    // The first zero is set before the loop, so the 31 rounds that follow add a separator and a
    // digit each and make 32.
    std::string zeros = "[0";
    for (int i = 1; i < 32; ++i) zeros += ", 0";
    zeros += "]";
    EXPECT_EQ(to_text(V{V::Direct{{Id32{}}}}), "Direct([" + zeros + "])");
    EXPECT_EQ(to_text(V{V::Direct{}}), "Direct([])");
}

TEST(VisibilityUpdate, FormsAndErrors) {
    VisibilityUpdate u{id_of(1), id_of(2), PostVisibility{}};
    std::string text = R"({"post_id":)" + arr(1) + R"(,"author":)" + arr(2) + R"(,"visibility":"Public"})";
    EXPECT_EQ(json::write(u), text);
    EXPECT_EQ(json::read<VisibilityUpdate>(text), u);
    // The lenient forms combine: the update comes as an array, and the visibility inside it as an
    // object with null.
    EXPECT_EQ(json::read<VisibilityUpdate>("[" + arr(1) + "," + arr(2) + R"(,{"Public":null}])"), u);
    EXPECT_EQ(error_of<VisibilityUpdate>(R"({"post_id":)" + arr(1) + R"(,"author":)" + arr(2) + "}"),
              "missing field `visibility` at line 1 column 152");
    EXPECT_EQ(error_of<VisibilityUpdate>("[" + arr(1) + "]"),
              "invalid length 1, expected struct VisibilityUpdate with 3 elements at line 1 column 67");
    EXPECT_EQ(error_of<VisibilityUpdate>("1"), "invalid type: integer `1`, expected struct VisibilityUpdate at line 1 column 1");
    // The same visibility error has no position when read on its own, but inside a record it gets
    // one: column 26 is the closing brace, one past the string. The unfinished record is not what
    // gets reported, as the value fails first.
    EXPECT_EQ(error_of<VisibilityUpdate>(R"({"visibility":"Encrypted"})"),
              "invalid type: unit variant, expected struct variant at line 1 column 26");
}

TEST(GroupMemberKey, WrittenInFieldOrder) {
    GroupMemberKey k{id_of(1), 3, {7}};
    EXPECT_EQ(json::write(k), R"({"member":)" + arr(1) + R"(,"epoch":3,"wrapped_group_key":[7]})");
    // An absent key is written as null, so the result is still valid JSON.
    EXPECT_EQ(json::write(std::optional<GroupMemberKey>{}), "null");
}

}  // namespace
