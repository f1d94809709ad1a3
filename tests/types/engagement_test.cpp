// Reactions, comments, comment policies, engagement headers, header edits and
// delete records: written forms, defaults, and the reader's refusals.
#include <gtest/gtest.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/delete_record.hpp"
#include "nimbrel/types/diff_op.hpp"
#include "nimbrel/types/engagement.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/policy.hpp"
#include "nimbrel/util/error.hpp"

#include "record_test_helpers.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;
using namespace nimbrel::types::record_testing;

// Pins the JSON form of the engagement records from both directions: values are written and
// compared with exact text, and text is read back and compared with values. Refusals are checked
// through error_of, mostly from tables that pair an input with its full message, column included.
// The shared constants are spliced into those inputs, so the expected columns depend on their
// lengths. A one-digit id such as kA is 32 numbers, 31 commas and two brackets, 65 characters in
// all.
const std::string kA = arr(1);
const std::string kB = arr(2);
// This is 95 characters long, and some expected columns count it. In the five-value BlobHeader
// array, 139 characters come before it and the closing bracket after it lands on column 235.
const std::string kDefaultPolicy =
    R"({"allow_comments":"Public","allow_reacts":"Both","moderation":"AuthorBlocklist","blocklist":[]})";

// Reading accepts an object without its optional fields, but writing spells them out, so a minimal
// text does not come back unchanged.
TEST(Reaction, MinimalObjectReadsWithDefaultsAndGainsThemWhenWritten) {
    std::string minimal = R"({"reactor":)" + kA + R"(,"emoji":"👍","post_id":)" + kB + R"(,"timestamp_ms":9})";
    Reaction r = json::read<Reaction>(minimal);
    EXPECT_FALSE(r.encrypted_payload);
    EXPECT_FALSE(r.deleted_at);
    EXPECT_TRUE(r.signature.empty());
    // Cuts the closing brace off the input and appends the defaults, which also pins that the
    // added fields come last and in this order.
    EXPECT_EQ(json::write(r), minimal.substr(0, minimal.size() - 1) +
                                  R"(,"encrypted_payload":null,"deleted_at":null,"signature":[]})");
    // The array form needs the first four values.
    EXPECT_EQ(json::read<Reaction>("[" + kA + R"(,"👍",)" + kB + ",9]"), r);
    // Columns count bytes, not characters. The emoji takes 4, so the sum is 1 + 65 + 8 + 65 + 1 =
    // 140, the closing bracket.
    EXPECT_EQ(error_of<Reaction>("[" + kA + R"(,"👍",)" + kB + "]"),
              "invalid length 3, expected struct Reaction with 7 elements at line 1 column 140");
    // All seven values are present here, so the eighth is what gets refused, at its own column
    // 153.
    EXPECT_EQ(error_of<Reaction>("[" + kA + R"(,"x",)" + kB + R"(,9,null,null,[],1])"),
              "trailing characters at line 1 column 153");
    // An empty payload is a value of its own and must not be written as null or read back as
    // absent.
    r.encrypted_payload = "";
    // With 65 bytes the round trip shows that reading sets no 64-byte limit on the signature.
    r.signature.assign(65, 7);
    r.deleted_at = 3;
    EXPECT_EQ(json::read<Reaction>(json::write(r)), r);
    EXPECT_NE(json::write(r).find(R"("encrypted_payload":"","deleted_at":3,"signature":)" + arr(7, 65)), std::string::npos);
}

// A signature may be left out but may not be null. A repeated key is refused at the end of its
// second name, column 31, before the missing required fields are noticed.
TEST(Reaction, Errors) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"reactor":)" + kA + R"(,"emoji":"x","post_id":)" + kB + "}", "missing field `timestamp_ms` at line 1 column 165"},
        {R"({"reactor":)" + kA + R"(,"post_id":)" + kB + "}", "missing field `emoji` at line 1 column 153"},
        {R"({"reactor":)" + kA + R"(,"emoji":"x","post_id":)" + kB + R"(,"timestamp_ms":1,"signature":null})",
         "invalid type: null, expected a sequence at line 1 column 198"},
        {R"({"deleted_at":null,"deleted_at":null})", "duplicate field `deleted_at` at line 1 column 31"},
        {"7", "invalid type: integer `7`, expected struct Reaction at line 1 column 1"},
    };
    // Streams the input text on failure, since the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(error_of<Reaction>(c.text), c.error) << c.text;
}

// Unlike in Reaction, the signature must be present here, though it may be empty. Only deleted_at
// and ref_post_id fall back to defaults.
TEST(InlineComment, SignatureRequiredOthersDefault) {
    // Left without its closing brace so that each check can append its own ending. It is 183
    // characters long, which puts the brace of the first refusal at column 184.
    std::string base = R"({"author":)" + kA + R"(,"post_id":)" + kB + R"(,"content":"hi","timestamp_ms":4)";
    EXPECT_EQ(error_of<InlineComment>(base + "}"), "missing field `signature` at line 1 column 184");
    InlineComment c = json::read<InlineComment>(base + R"(,"signature":[]})");
    EXPECT_FALSE(c.deleted_at);
    EXPECT_FALSE(c.ref_post_id);
    EXPECT_EQ(json::write(c), base + R"(,"signature":[],"deleted_at":null,"ref_post_id":null})");
    c.ref_post_id = id_of(3);
    c.deleted_at = 8;
    EXPECT_EQ(json::read<InlineComment>(json::write(c)), c);
    // Five values are the shortest accepted array, because the two optional fields come last in
    // order.
    EXPECT_NO_THROW(json::read<InlineComment>("[" + kA + "," + kB + R"(,"hi",4,[]])"));
    EXPECT_EQ(error_of<InlineComment>("[" + kA + "," + kB + R"(,"hi",4])"),
              "invalid length 4, expected struct InlineComment with 7 elements at line 1 column 140");
    // The two trailing nulls fill places six and seven, so the extra 1 is the first value past the
    // end.
    EXPECT_EQ(error_of<InlineComment>("[" + kA + "," + kB + R"(,"hi",4,[],null,null,1])"),
              "trailing characters at line 1 column 154");
    EXPECT_EQ(error_of<InlineComment>("null"), "invalid type: null, expected struct InlineComment at line 1 column 4");
}

TEST(CommentPolicy, DefaultTextAndLenientReading) {
    EXPECT_EQ(json::write(default_comment_policy()), kDefaultPolicy);
    // Only the blocklist may be missing; it reads as empty and is written out again as an empty
    // list.
    CommentPolicy p = json::read<CommentPolicy>(R"({"allow_comments":"None","allow_reacts":"Private","moderation":"FollowersOnly"})");
    EXPECT_EQ(p.allow_comments, CommentPermission::None);
    EXPECT_EQ(p.allow_reacts, ReactPermission::Private);
    EXPECT_EQ(p.moderation, ModerationMode::FollowersOnly);
    EXPECT_EQ(json::write(p), R"({"allow_comments":"None","allow_reacts":"Private","moderation":"FollowersOnly","blocklist":[]})");
    // The array form follows the same rule: three values are enough when the blocklist would be
    // fourth.
    CommentPolicy q = json::read<CommentPolicy>(R"(["FollowersOnly","None","AuthorBlocklist"])");
    EXPECT_EQ(q.allow_comments, CommentPermission::FollowersOnly);
    EXPECT_EQ(q.allow_reacts, ReactPermission::None);
    // A plain variant may also come as an object holding null, and an unknown key such as version
    // is skipped.
    EXPECT_EQ(json::read<CommentPolicy>(R"({"allow_comments":"Public","allow_reacts":{"Both":null},"moderation":"AuthorBlocklist","version":3})"),
              default_comment_policy());
    CommentPolicy twice = default_comment_policy();
    // Duplicate ids survive the round trip, so the list is not treated as a set.
    twice.blocklist = {id_of(5), id_of(5)};
    EXPECT_EQ(json::read<CommentPolicy>(json::write(twice)), twice);
    EXPECT_EQ(to_text(CommentPermission::FollowersOnly), "FollowersOnly");
    EXPECT_EQ(to_text(ReactPermission::Both), "Both");
    EXPECT_EQ(to_text(ModerationMode::AuthorBlocklist), "AuthorBlocklist");
}

// The two permission types accept different names: Private and Both belong to reactions,
// FollowersOnly to comments. Matching is exact in case and punctuation. The column is the end of
// the offending string: 18 characters of key and colon plus 9 for the quoted Private give 27.
TEST(CommentPolicy, Errors) {
    // The list and its order are part of the message, so adding or reordering variants changes the
    // expected text.
    const std::string reacts = "one of `Public`, `Private`, `Both`, `None`";
    const std::string comments = "one of `Public`, `FollowersOnly`, `None`";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"(["Public","Both"])", "invalid length 2, expected struct CommentPolicy with 4 elements at line 1 column 17"},
        {R"({"allow_comments":"Public","allow_reacts":"Both"})", "missing field `moderation` at line 1 column 49"},
        {R"({"moderation":"FollowersOnly"})", "missing field `allow_comments` at line 1 column 30"},
        {R"({"allow_reacts":"FollowersOnly"})", "unknown variant `FollowersOnly`, expected " + reacts + " at line 1 column 31"},
        {R"({"allow_comments":"Private"})", "unknown variant `Private`, expected " + comments + " at line 1 column 27"},
        {R"({"allow_comments":"Both"})", "unknown variant `Both`, expected " + comments + " at line 1 column 24"},
        {R"({"allow_comments":"followersonly"})", "unknown variant `followersonly`, expected " + comments + " at line 1 column 33"},
        {R"({"moderation":"Followers_Only"})",
         "unknown variant `Followers_Only`, expected `AuthorBlocklist` or `FollowersOnly` at line 1 column 30"},
        {R"({"allow_reacts":{"Both":1}})", "invalid type: integer `1`, expected unit at line 1 column 25"},
        {R"({"blocklist":[[1,2]]})", "invalid length 2, expected an array of length 32 at line 1 column 19"},
        {"\"Public\"", "invalid type: string \"Public\", expected struct CommentPolicy at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<CommentPolicy>(c.text), c.error) << c.text;
}

// An absent prior_author is left out entirely, whereas the optional fields of Reaction and
// InlineComment are written as null.
TEST(BlobHeader, WrittenFormLeavesOutAbsentPriorAuthor) {
    BlobHeader h = new_blob_header(id_of(1), id_of(2), 5);
    std::string text = R"({"post_id":)" + kA + R"(,"author":)" + kB + R"(,"reactions":[],"comments":[],"policy":)" +
                       kDefaultPolicy + R"(,"updated_at":5,"thread_splits":[],"receipt_slots":[],"comment_slots":[]})";
    EXPECT_EQ(json::write(h), text);
    h.prior_author = id_of(3);
    // When present, prior_author is the last key, after the slot lists.
    EXPECT_EQ(json::write(h), text.substr(0, text.size() - 1) + R"(,"prior_author":)" + arr(3) + "}");
    EXPECT_EQ(json::read<BlobHeader>(json::write(h)), h);
}

// The first six fields are the required ones. The three lists that follow and prior_author may be
// missing, so shorter headers stay readable.
TEST(BlobHeader, OlderHeadersReadWithDefaults) {
    std::string six = R"({"post_id":)" + kA + R"(,"author":)" + kB + R"(,"reactions":[],"comments":[],"policy":)" +
                      kDefaultPolicy + R"(,"updated_at":5})";
    // Everything below is compared with this header, read from the six required fields alone.
    BlobHeader h = json::read<BlobHeader>(six);
    EXPECT_TRUE(h.thread_splits.empty() && h.receipt_slots.empty() && h.comment_slots.empty());
    EXPECT_FALSE(h.prior_author);
    EXPECT_EQ(json::write(h), six.substr(0, six.size() - 1) + R"(,"thread_splits":[],"receipt_slots":[],"comment_slots":[]})");
    // A null prior_author is accepted as absent, and writing then drops the key instead of
    // repeating the null.
    std::string with_null = six.substr(0, six.size() - 1) + R"(,"prior_author":null})";
    EXPECT_EQ(json::write(json::read<BlobHeader>(with_null)), json::write(h));
    // An array with just the six required values gives the same header as the object form.
    EXPECT_EQ(json::read<BlobHeader>("[" + kA + "," + kB + ",[],[]," + kDefaultPolicy + ",5]"), h);
    // Slots are byte lists of free length: one of three bytes and an empty one both survive, in
    // order.
    std::string slots = six.substr(0, six.size() - 1) + R"(,"receipt_slots":[[1,2,3],[]]})";
    BlobHeader s = json::read<BlobHeader>(slots);
    ASSERT_EQ(s.receipt_slots.size(), 2u);
    EXPECT_NE(json::write(s).find(R"("receipt_slots":[[1,2,3],[]])"), std::string::npos);
}

TEST(BlobHeader, Errors) {
    // Left open and 151 characters long, so the columns below count on from there. In the row with
    // 256, the number ends at 151 + 22 = 173.
    std::string head = R"({"post_id":)" + kA + R"(,"author":)" + kB;
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + R"(,"reactions":[],"comments":[],"updated_at":1})", "missing field `policy` at line 1 column 196"},
        {R"({"author":)" + kB + "}", "missing field `post_id` at line 1 column 76"},
        {"[" + kA + "," + kB + ",[],[]," + kDefaultPolicy + "]",
         "invalid length 5, expected struct BlobHeader with 10 elements at line 1 column 235"},
        {head + R"(,"receipt_slots":[[256]]})", "invalid value: integer `256`, expected u8 at line 1 column 173"},
        {head + R"(,"thread_splits":[[1]]})", "invalid length 1, expected an array of length 32 at line 1 column 172"},
        {head + R"(,"reactions":[{"emoji":"x"}]})", "missing field `reactor` at line 1 column 178"},
        {"[]", "invalid length 0, expected struct BlobHeader with 10 elements at line 1 column 2"},
        {"\"h\"", "invalid type: string \"h\", expected struct BlobHeader at line 1 column 3"},
    };
    // A bad value inside a list is reported where it stands, even when required header fields are
    // missing as well.
    for (const auto& c : cases) EXPECT_EQ(error_of<BlobHeader>(c.text), c.error) << c.text;
}

TEST(BlobHeader, InMemoryRecords) {
    EXPECT_EQ(to_text(ReceiptState::Empty), "empty");
    EXPECT_EQ(to_text(ReceiptState::Delivered), "delivered");
    EXPECT_EQ(to_text(ReceiptState::Seen), "seen");
    EXPECT_EQ(to_text(ReceiptState::Reacted), "reacted");
    EXPECT_EQ(receipt_state_from_byte(2), ReceiptState::Seen);
    // Bytes that match no state fall back to Empty instead of failing, as 4 and 255 show.
    EXPECT_EQ(receipt_state_from_byte(4), ReceiptState::Empty);
    EXPECT_EQ(receipt_state_from_byte(255), ReceiptState::Empty);
}

// Three shapes of operation appear here. AddReaction, AddComment and SetPolicy hold their record
// directly, Unknown is a bare string, and the others hold an object of named fields.
TEST(BlobHeaderDiffOp, EveryVariantRoundTrips) {
    using O = BlobHeaderDiffOp;
    // The expected texts embed json::write of these two records, so the rows check the wrapping
    // only; the records' own forms are pinned by their own tests above.
    Reaction r{id_of(1), "x", id_of(2), 3, std::nullopt, std::nullopt, {}};
    InlineComment c{id_of(1), id_of(2), "c", 4, {9}, std::nullopt, std::nullopt};
    struct Case {
        O op;
        std::string text;
    } cases[] = {
        {O{O::AddReaction{r}}, R"({"AddReaction":)" + json::write(r) + "}"},
        {O{O::RemoveReaction{id_of(1), "x", id_of(2)}}, R"({"RemoveReaction":{"reactor":)" + kA + R"(,"emoji":"x","post_id":)" + kB + "}}"},
        {O{O::AddComment{c}}, R"({"AddComment":)" + json::write(c) + "}"},
        {O{O::EditComment{id_of(1), id_of(2), 5, "new"}},
         R"({"EditComment":{"author":)" + kA + R"(,"post_id":)" + kB + R"(,"timestamp_ms":5,"new_content":"new"}})"},
        {O{O::DeleteComment{id_of(1), id_of(2), 5}}, R"({"DeleteComment":{"author":)" + kA + R"(,"post_id":)" + kB + R"(,"timestamp_ms":5}})"},
        {O{O::SetPolicy{default_comment_policy()}}, R"({"SetPolicy":)" + kDefaultPolicy + "}"},
        {O{O::ThreadSplit{id_of(1)}}, R"({"ThreadSplit":{"new_post_id":)" + kA + "}}"},
        {O{O::WriteReceiptSlot{id_of(1), 4294967295u, {}}}, R"({"WriteReceiptSlot":{"post_id":)" + kA + R"(,"slot_index":4294967295,"data":[]}})"},
        {O{O::WriteCommentSlot{id_of(1), 0, {1}}}, R"({"WriteCommentSlot":{"post_id":)" + kA + R"(,"slot_index":0,"data":[1]}})"},
        {O{O::AddCommentSlots{id_of(1), 3, {}}}, R"({"AddCommentSlots":{"post_id":)" + kA + R"(,"count":3,"slots":[]}})"},
        {O{O::Unknown{}}, R"("Unknown")"},
    };
    for (const auto& k : cases) {
        // Writing and reading are checked separately against the fixed text, so matching mistakes
        // in both directions cannot cancel out.
        EXPECT_EQ(json::write(k.op), k.text);
        EXPECT_EQ(json::read<O>(k.text), k.op) << k.text;
    }
    // The named fields of an operation may also come as an array in field order.
    EXPECT_EQ(json::read<O>(R"({"ThreadSplit":[)" + kA + "]}"), (O{O::ThreadSplit{id_of(1)}}));
    // An unknown key inside a known operation is skipped and is gone when the operation is written
    // again.
    EXPECT_EQ(json::write(json::read<O>(R"({"DeleteComment":{"extra":[1],"author":)" + kA + R"(,"post_id":)" + kB +
                                        R"(,"timestamp_ms":5}})")),
              R"({"DeleteComment":{"author":)" + kA + R"(,"post_id":)" + kB + R"(,"timestamp_ms":5}})");
}

// An operation name the reader does not know becomes Unknown and its content is discarded, so a
// name in the wrong case is not an error either. The content must still be well-formed JSON. A
// known name gets no such leniency: its content has to fit.
TEST(BlobHeaderDiffOp, UnknownNamesReadAsUnknownWhateverTheyCarry) {
    using O = BlobHeaderDiffOp;
    // The last entry holds a reactor that a real AddReaction would refuse, which shows that
    // content under an unknown name is not checked against any record.
    for (const char* text : {R"("Unknown")", R"("")", R"("Future")", R"("addreaction")", R"({"Future":null})",
                             R"({"Unknown":null})", R"({"Future":{}})", R"({"Future":[1]})",
                             R"({"PinComment":{"post_id":[1,2],"pinned":true,"note":{"k":"v"}}})",
                             R"({"addreaction":{"reactor":5}})"})
        EXPECT_EQ(json::read<O>(text), O{O::Unknown{}}) << text;
    // Names given as a bare string fail without a position when the operation needs content. Slot
    // numbers must fit 32 unsigned bits: 4294967296 is one past the largest accepted value, and -1
    // is refused too.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"Future":[1,]})", "trailing comma at line 1 column 14"},
        {R"({"Unknown":{}})", "invalid type: map, expected unit at line 1 column 11"},
        {R"("RemoveReaction")", "invalid type: unit variant, expected struct variant"},
        {R"("SetPolicy")", "invalid type: unit variant, expected newtype variant"},
        {R"({"ThreadSplit":[]})", "invalid length 0, expected struct variant BlobHeaderDiffOp::ThreadSplit with 1 element at line 1 column 17"},
        {R"({"RemoveReaction":{"emoji":"x"}})", "missing field `reactor` at line 1 column 31"},
        {R"({"RemoveReaction":{"emoji":"x","emoji":"y"}})", "duplicate field `emoji` at line 1 column 38"},
        {R"({"WriteReceiptSlot":{"post_id":)" + kA + R"(,"slot_index":4294967296,"data":[]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 120"},
        {R"({"AddCommentSlots":{"post_id":)" + kA + R"(,"count":-1,"slots":[]}})", "invalid value: integer `-1`, expected u32 at line 1 column 106"},
        {R"({"EditComment":5})", "invalid type: integer `5`, expected struct variant BlobHeaderDiffOp::EditComment at line 1 column 16"},
        {R"({"ThreadSplit":{"new_post_id":)" + kA + R"(},"x":1})", "expected value at line 1 column 96"},
        {"5", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<O>(c.text), c.error) << c.text;
    // A list of operations keeps its known ones around a newer one, and
    // fails whole with its first bad element.
    EXPECT_EQ(json::read<std::vector<O>>(R"(["Unknown",{"Future":1},{"ThreadSplit":{"new_post_id":)" + kA + "}}]"),
              (std::vector<O>{O{O::Unknown{}}, O{O::Unknown{}}, O{O::ThreadSplit{id_of(1)}}}));
    // The column counts from the start of the whole list: the 5 inside the second element is
    // character 27.
    EXPECT_EQ(error_of<std::vector<O>>(R"(["Unknown",{"ThreadSplit":5}])"),
              "invalid type: integer `5`, expected struct variant BlobHeaderDiffOp::ThreadSplit at line 1 column 27");
}

// All four fields are required in both forms, although the signature may be empty.
TEST(DeleteRecord, FormsAndErrors) {
    // Lengths around 64 all round-trip, so reading a record does not vouch for the signature's
    // size.
    for (std::size_t len : {0u, 63u, 64u, 65u}) {
        DeleteRecord d{id_of(1), id_of(2), 7, std::vector<std::uint8_t>(len, 3)};
        EXPECT_EQ(json::read<DeleteRecord>(json::write(d)), d);
        if (len == 0) {
            EXPECT_EQ(json::write(d), R"({"post_id":)" + kA + R"(,"author":)" + kB + R"(,"timestamp_ms":7,"signature":[]})");
        }
    }
    EXPECT_NO_THROW(json::read<DeleteRecord>("[" + kA + "," + kB + ",7,[]]"));
    EXPECT_EQ(error_of<DeleteRecord>("[" + kA + "," + kB + ",7]"),
              "invalid length 3, expected struct DeleteRecord with 4 elements at line 1 column 135");
    // A missing signature is noticed only at the closing brace, 151 + 17 + 1 = 169.
    EXPECT_EQ(error_of<DeleteRecord>(R"({"post_id":)" + kA + R"(,"author":)" + kB + R"(,"timestamp_ms":7})"),
              "missing field `signature` at line 1 column 169");
    EXPECT_EQ(error_of<DeleteRecord>("1"), "invalid type: integer `1`, expected struct DeleteRecord at line 1 column 1");
    // These texts are lower case, unlike the policy names, which are written as they are spelled
    // in the code.
    EXPECT_EQ(to_text(FollowVisibility::Private), "private");
    EXPECT_EQ(to_text(FollowVisibility::Public), "public");
}

}  // namespace
