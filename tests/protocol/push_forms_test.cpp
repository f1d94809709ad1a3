// The pushes: every key required, the one- and seven-element array forms,
// byte lists bounded to 0..255, the broadcast profile's written form and
// engagement diffs whose ops this node does not know.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload_test_helpers.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;
using payload_testing::read_error;

// The written text and the hand-made array are two forms of one record and must read to the same
// value. Both are then damaged in turn, which keeps each refusal one edit away from a text known
// to read.
TEST(PushForms, CircleProfileUpdateNeedsEverySevenKeys) {
    CircleProfileUpdatePayload p;
    p.author.fill(1);
    p.circle_name = "close friends";
    p.group_id.fill(2);
    p.epoch = 3;
    p.encrypted_payload = "AAAA";
    // Holds both ends of the byte range, and gives the text a piece that can be found and replaced
    // below.
    p.wrapped_cek = {0, 255};
    p.updated_at = 9;
    const std::string text = encode_payload(p);
    EXPECT_EQ(text, R"({"author":)" + ids(1) + R"(,"circle_name":"close friends","group_id":)" + ids(2) +
                        R"(,"epoch":3,"encrypted_payload":"AAAA","wrapped_cek":[0,255],"updated_at":9})");
    EXPECT_EQ(decode_payload<CircleProfileUpdatePayload>(text), p);
    const std::string array = "[" + ids(1) + R"(,"close friends",)" + ids(2) + R"(,3,"AAAA",[0,255],9])";
    EXPECT_EQ(decode_payload<CircleProfileUpdatePayload>(array), p);
    // Cuts the object before its last key and closes it again, so the syntax stays valid and the
    // missing key is the sole fault.
    EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(text.substr(0, text.find(R"(,"updated_at")")) + "}"), Error);
    // The last comma stands before the final 9, so this leaves a well-formed array of six
    // elements.
    EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(array.substr(0, array.rfind(',')) + "]"), Error);
    for (const char* bad : {"[0,256]", "[0,-1]"}) {
        std::string t = text;
        // Swaps the seven characters of the list for a value just above or just below the byte
        // range; the replacement may be shorter, as [0,-1] is.
        t.replace(t.find("[0,255]"), 7, bad);
        EXPECT_THROW(decode_payload<CircleProfileUpdatePayload>(t), Error) << bad;
    }
}

// An empty list is written out and not dropped, and a reader that finds no key refuses the record
// instead of assuming an empty list.
TEST(PushForms, VisibilityUpdatesListIsRequired) {
    EXPECT_EQ(encode_payload(VisibilityUpdatePayload{}), R"({"updates":[]})");
    EXPECT_THROW(decode_payload<VisibilityUpdatePayload>("{}"), Error);
    VisibilityUpdatePayload p;
    p.updates.push_back({});
    p.updates[0].post_id.fill(4);
    EXPECT_EQ(decode_payload<VisibilityUpdatePayload>(encode_payload(p)), p);
}

TEST(PushForms, ProfileAndDeletionListsAreRequired) {
    types::PublicProfile own;
    own.node_id.fill(1);
    own.display_name = "Ada";
    own.bio = "hello";
    own.updated_at = 12;
    own.preferred_peers = {own.node_id};
    // Set on purpose, so that the null in the written form shows the avatar being removed and not
    // merely never given.
    own.avatar_cid = types::BlobId{};
    // Of the values set above, the name, the bio and the avatar are blanked for the broadcast,
    // while the node id, the time and the preferred peers go out unchanged. The name and bio
    // remain as empty texts, because their keys are still written.
    const ProfileUpdatePayload push{{types::sanitized_for_network_broadcast(own)}};
    EXPECT_EQ(encode_payload(push), R"({"profiles":[{"node_id":)" + ids(1) +
                                        R"(,"display_name":"","bio":"","updated_at":12,"anchors":[],"recent_peers":[],)"
                                        R"("preferred_peers":[)" + ids(1) + R"(],"public_visible":true,"avatar_cid":null}]})");
    EXPECT_EQ(decode_payload<ProfileUpdatePayload>(encode_payload(push)), push);
    EXPECT_EQ(decode_payload<ProfileUpdatePayload>(R"({"profiles":[]})"), ProfileUpdatePayload{});
    // A peer's profile with only its required keys reads with the defaults.
    const auto terse = decode_payload<ProfileUpdatePayload>(R"({"profiles":[{"node_id":)" + ids(1) +
                                                            R"(,"display_name":"","updated_at":3}]})");
    ASSERT_EQ(terse.profiles.size(), 1u);
    // The default here is true, so a plain false for an absent key would turn a profile that never
    // mentioned visibility into a hidden one.
    EXPECT_TRUE(terse.profiles[0].public_visible);

    // The signature is 64 bytes at the highest byte value, so the longest written form of each
    // number is read back as well.
    DeleteRecordPayload deletes{{types::DeleteRecord{{}, {}, 5, std::vector<std::uint8_t>(64, 255)}}};
    deletes.records[0].post_id.fill(3);
    EXPECT_EQ(decode_payload<DeleteRecordPayload>(encode_payload(deletes)), deletes);
    // The outer array is the record and the inner one its empty list of records; a single pair of
    // brackets would be a record with its element missing, refused below.
    EXPECT_EQ(decode_payload<DeleteRecordPayload>("[[]]"), DeleteRecordPayload{});

    const struct {
        std::string error;
        const char* why;
    } cases[] = {
        {read_error<ProfileUpdatePayload>("{}"), "missing field `profiles`"},
        {read_error<ProfileUpdatePayload>("[]"), "struct ProfileUpdatePayload with 1 element"},
        {read_error<ProfileUpdatePayload>(R"({"profiles":[{"node_id":)" + ids(1) + R"(,"display_name":""}]})"),
         "missing field `updated_at`"},
        {read_error<DeleteRecordPayload>("{}"), "missing field `records`"},
        {read_error<DeleteRecordPayload>("[]"), "struct DeleteRecordPayload with 1 element"},
        {read_error<DeleteRecordPayload>(R"({"records":[{"post_id":)" + ids(1) + R"(,"author":)" + ids(1) +
                                         R"(,"timestamp_ms":1,"signature":[256]}]})"),
         "invalid value"},
        {read_error<VisibilityUpdatePayload>("[]"), "struct VisibilityUpdatePayload with 1 element"},
        {read_error<CircleProfileUpdatePayload>("[]"), "struct CircleProfileUpdatePayload with 7 elements"},
    };
    // Looks for a part of each message, so these cases do not depend on the position at its end. A
    // text that was read by mistake leaves an empty error and fails the match.
    for (const auto& c : cases) EXPECT_THAT(c.error, testing::HasSubstr(c.why));
}

// The order of the ops is part of the record and has to survive both directions, also when some of
// them are not understood.
TEST(PushForms, EngagementDiffKeepsOpsInOrder) {
    BlobHeaderDiffPayload diff;
    diff.post_id.fill(1);
    diff.author.fill(2);
    diff.timestamp_ms = 42;
    types::BlobHeaderDiffOp split;
    split.value = types::BlobHeaderDiffOp::ThreadSplit{diff.post_id};
    types::BlobHeaderDiffOp slot;
    slot.value = types::BlobHeaderDiffOp::WriteCommentSlot{diff.post_id, 7, {1, 2}};
    // An op with data is written as an object with its name as the single key, while Unknown
    // carries nothing and becomes the bare text "Unknown". That text must itself read back as
    // Unknown for the comparison below to hold.
    diff.ops = {split, slot, types::BlobHeaderDiffOp{types::BlobHeaderDiffOp::Unknown{}}};
    const std::string text = encode_payload(diff);
    EXPECT_EQ(text, R"({"post_id":)" + ids(1) + R"(,"author":)" + ids(2) + R"(,"ops":[{"ThreadSplit":{"new_post_id":)" +
                        ids(1) + R"(}},{"WriteCommentSlot":{"post_id":)" + ids(1) +
                        R"(,"slot_index":7,"data":[1,2]}},"Unknown"],"timestamp_ms":42})");
    EXPECT_EQ(decode_payload<BlobHeaderDiffPayload>(text), diff);

    // Ops named by a newer node read as Unknown, with or without data of
    // their own; the other ops of the diff still read, in order.
    const auto later = decode_payload<BlobHeaderDiffPayload>(
        "[" + ids(1) + "," + ids(2) + R"(,["PinComment",{"PinComment":{"comment":[1,2],"until":null}},)" +
        R"({"ThreadSplit":{"new_post_id":)" + ids(3) + "}}],1]");
    // The unfamiliar ops keep their places in the list, one given as a bare name and one as an
    // object whose data is skipped. The check is fatal because the lines after it index all three.
    ASSERT_EQ(later.ops.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<types::BlobHeaderDiffOp::Unknown>(later.ops[0].value));
    EXPECT_TRUE(std::holds_alternative<types::BlobHeaderDiffOp::Unknown>(later.ops[1].value));
    using Split = types::BlobHeaderDiffOp::Box<types::BlobHeaderDiffOp::ThreadSplit>;
    // The variant holds this op inside a Box, so the check and the access must name the boxed
    // type, and the op is reached through the arrow.
    ASSERT_TRUE(std::holds_alternative<Split>(later.ops[2].value));
    EXPECT_EQ(std::get<Split>(later.ops[2].value)->new_post_id, payload_testing::id_of(3));

    // The first two lack the time and the ops list. The third names a known op without its
    // new_post_id: tolerance covers unfamiliar names, not a known op with incomplete data.
    for (const std::string& bad : {"[" + ids(1) + "," + ids(2) + ",[]]",
                                   R"({"post_id":)" + ids(1) + R"(,"author":)" + ids(2) + R"(,"timestamp_ms":1})",
                                   R"({"post_id":)" + ids(1) + R"(,"author":)" + ids(2) + R"(,"ops":[{"ThreadSplit":{}}],"timestamp_ms":1})"})
        EXPECT_THROW(decode_payload<BlobHeaderDiffPayload>(bad), Error) << bad;
}

}  // namespace
}  // namespace nimbrel::protocol
