// Written forms of the payload records, their defaults, their array forms and
// the shared reading rules, for every record that carries only ids, numbers,
// texts and the post records.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_test_helpers.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/protocol/worm.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;
using payload_testing::id_of;
using payload_testing::read_error;

using types::Id32;

// "[b,b,...,b]" for an id of `n` equal bytes.
RequestId rid_of(std::uint8_t b) {
    RequestId id;
    // An id from rid_of(b) is written as ids(b, 16), a list of sixteen numbers, whereas id_of(b)
    // matches ids(b) with its default of thirty-two.
    id.fill(b);
    return id;
}

// Compares the whole message, line and column included, so a reader that refuses the text for the
// right reason but at another character still fails here. A text that reads gives an empty string
// from read_error and fails too, as long as the expected message is not empty.
template <class T>
void expect_refused(const std::string& text, std::string_view error) {
    EXPECT_EQ(read_error<T>(text), error) << text;
}

// Pins the exact bytes: key order, no spaces between tokens, and absent optional values written as
// null. A change of key order would still read back, so the round-trip test further down would not
// notice it.
TEST(PayloadForms, CompactWrittenForms) {
    EXPECT_EQ(encode_payload(TcpPunchResultPayload{}), R"({"success":false,"http_addr":null})");
    EXPECT_EQ(encode_payload(PullSyncResponsePayload{}), R"({"posts":[],"visibility_updates":[]})");
    EXPECT_EQ(encode_payload(AnchorProbeResultPayload{rid_of(1), false, std::nullopt}),
              R"({"probe_id":)" + ids(1, 16) + R"(,"reachable":false,"observed_addr":null})");
    EXPECT_EQ(encode_payload(BlobHeaderResponsePayload{id_of(2), false, std::nullopt}),
              R"({"post_id":)" + ids(2) + R"(,"updated":false,"header_json":null})");
    EXPECT_EQ(encode_payload(PostFetchResponsePayload{id_of(3), false, std::nullopt}),
              R"({"post_id":)" + ids(3) + R"(,"found":false,"post":null})");
    // Designated initialisers name the members, so this case does not lean on their order; the
    // expected text separately fixes the order in which the keys are written.
    EXPECT_EQ(encode_payload(ReplicationRequestPayload{.post_ids = {id_of(4)}, .priority = 128}),
              R"({"post_ids":[)" + ids(4) + R"(],"priority":128})");
    EXPECT_EQ(encode_payload(GroupKeyResponsePayload{{}, 0, {}, id_of(5), std::nullopt}),
              R"({"group_id":)" + ids(0) + R"(,"epoch":0,"group_public_key":)" + ids(0) + R"(,"admin":)" + ids(5) +
                  R"(,"member_key":null})");
    // The requesting member is not named in the initialiser and so takes its default, which the
    // expected text shows to be false.
    EXPECT_EQ(encode_payload(MeshPreferPayload{.accepted = false, .reject_reason = kNotConnected}),
              R"({"requesting":false,"accepted":false,"reject_reason":"not connected"})");
    EXPECT_EQ(preferred_slots_full_reason(3, 3), "preferred slots full (3/3)");

    // Every key of an empty worm answer is written, in order, as null.
    EXPECT_EQ(encode_payload(WormResponsePayload::empty(rid_of(9))),
              R"({"worm_id":)" + ids(9, 16) +
                  R"(,"found":false,"found_id":null,"addresses":[],"reporter":null,"hop":null,)"
                  R"("wide_referral":null,"post_holder":null,"blob_holder":null})");
    WormResponsePayload referral = WormResponsePayload::empty(rid_of(9));
    // The pair is written as a two-element array, the id and then the address text, not as an
    // object with keys.
    referral.wide_referral = std::pair{id_of(7), std::string("10.0.0.1:4433")};
    // Looks for the one key that changed, since the full key order of this record was already
    // compared for the empty answer above.
    EXPECT_NE(encode_payload(referral).find(R"("wide_referral":[)" + ids(7) + R"(,"10.0.0.1:4433"])"),
              std::string::npos);

    // Same values, same bytes: the reader chooses the record by type byte.
    EXPECT_EQ(encode_payload(PostDownstreamRegisterPayload{id_of(6)}), encode_payload(PostFetchRequestPayload{id_of(6)}));
    EXPECT_EQ(encode_payload(AnchorReferral{id_of(6), {"1.2.3.4:5"}}),
              encode_payload(AnchorRegisterPayload{id_of(6), {"1.2.3.4:5"}}));
}

// The two NAT texts differ from the other optional values: when absent their keys are left out
// altogether, where a missing address or reason is written as null. Each is added separately below
// to show that one does not bring the other along.
TEST(PayloadForms, NatTextsOfIntroductionsAreLeftOutWhenAbsent) {
    RelayIntroducePayload intro{rid_of(1), id_of(2), id_of(3), {"[2001:db8::1]:4433"}, 1, std::nullopt, std::nullopt};
    // Stops before the closing brace, so that each expected text is this part plus the optional
    // keys and the brace.
    const std::string head = R"({"intro_id":)" + ids(1, 16) + R"(,"target":)" + ids(2) + R"(,"requester":)" +
                             ids(3) + R"(,"requester_addresses":["[2001:db8::1]:4433"],"ttl":1)";
    EXPECT_EQ(encode_payload(intro), head + "}");
    intro.nat_mapping = "eim";
    EXPECT_EQ(encode_payload(intro), head + R"(,"nat_mapping":"eim"})");
    intro.nat_filtering = "unknown";
    EXPECT_EQ(encode_payload(intro), head + R"(,"nat_mapping":"eim","nat_filtering":"unknown"})");
    // With both texts set, the record must read back equal, so the two keys are read as well as
    // written.
    EXPECT_EQ(decode_payload<RelayIntroducePayload>(encode_payload(intro)), intro);

    // A refusal needs just the request id and a reason; the expected text shows the rest as false
    // or an empty list, and no NAT keys at all.
    const auto refusal = RelayIntroduceResultPayload::refusal(rid_of(4), kDuplicateIntro);
    EXPECT_EQ(encode_payload(refusal), R"({"intro_id":)" + ids(4, 16) +
                                           R"(,"accepted":false,"target_addresses":[],"relay_available":false,)"
                                           R"("reject_reason":"duplicate intro"})");
    // A peer that writes the NAT keys as null is still read.
    const auto with_nulls = decode_payload<RelayIntroduceResultPayload>(
        R"({"intro_id":)" + ids(4, 16) +
        R"(,"accepted":false,"target_addresses":[],"relay_available":false,"reject_reason":"x","nat_mapping":null,"nat_filtering":null})");
    // An explicit null and a missing key both end as an empty optional, although the writer
    // produces just the second form.
    EXPECT_EQ(with_nulls.nat_mapping, std::nullopt);
}

// Every record can arrive as an object or as an array of its values in member order. In an object
// an absent optional key reads as empty wherever it stands, while an array can leave out just
// those trailing elements that have a default. The cases pair a text that reads with its nearest
// refused neighbour, so the boundary is fixed from both sides.
TEST(PayloadForms, DefaultsAndArrayForms) {
    const std::string id = ids(1), rid = ids(1, 16);

    // Of the three lists just follows is required; the other two come out empty when their keys
    // are missing.
    const auto pull = decode_payload<PullSyncRequestPayload>(R"({"follows":[]})");
    EXPECT_TRUE(pull.follows.empty() && pull.have_post_ids.empty() && pull.since_ms.empty());
    // Each since_ms entry is a two-element array of an id and a number, here id 1 with the value
    // 5.
    const auto since = decode_payload<PullSyncRequestPayload>(R"({"follows":[)" + id + R"(],"since_ms":[[)" + id + ",5]]}");
    // A fatal check, because the next line indexes the first entry.
    ASSERT_EQ(since.since_ms.size(), 1u);
    EXPECT_EQ(since.since_ms[0].second, 5u);

    // Two of three elements are enough here because header_json has a default in the array form as
    // well.
    const auto blob_header = decode_payload<BlobHeaderResponsePayload>("[" + id + ",true]");
    EXPECT_TRUE(blob_header.updated);
    EXPECT_EQ(blob_header.header_json, std::nullopt);
    // The object form reads without the post key, but the array form of the same record needs all
    // three elements, as the refusal of a two-element array below shows.
    EXPECT_EQ(decode_payload<PostFetchResponsePayload>(R"({"post_id":)" + id + R"(,"found":false})").post, std::nullopt);
    // A record with one member is still wrapped in an array; the bare value is not what is read
    // here.
    EXPECT_EQ(decode_payload<NatFilterProbeResultPayload>("[true]"), NatFilterProbeResultPayload{true});
    EXPECT_EQ(decode_payload<NatFilterProbeResultPayload>(R"({"reachable":true})"), NatFilterProbeResultPayload{true});
    // The third element, the reject reason, may be left off and reads as empty.
    EXPECT_EQ(decode_payload<MeshPreferPayload>("[false,true]"), (MeshPreferPayload{false, true, std::nullopt}));
    EXPECT_EQ(decode_payload<TcpPunchResultPayload>(R"({"success":true})").http_addr, std::nullopt);
    EXPECT_EQ(decode_payload<AnchorProbeResultPayload>(R"({"probe_id":)" + rid + R"(,"reachable":true})").observed_addr,
              std::nullopt);
    // 255 is the largest priority that fits the byte; 256 is refused below.
    EXPECT_EQ(decode_payload<ReplicationRequestPayload>(R"({"post_ids":[],"priority":255})").priority, 255);

    // Five of seven elements: the worm id, the target, an empty needle list, ttl 0 and one visited
    // id. The two optional ids at the end are left out, and a ttl of zero is an ordinary value to
    // the reader.
    const auto query = decode_payload<WormQueryPayload>("[" + rid + "," + id + ",[],0,[" + id + "]]");
    EXPECT_EQ(query.post_id, std::nullopt);
    EXPECT_EQ(query.visited.size(), 1u);
    // As an object the query may omit needle_peers, which then reads as an empty list. The array
    // form has no way to skip it, because ttl and visited come after it.
    EXPECT_TRUE(decode_payload<WormQueryPayload>(R"({"worm_id":)" + rid + R"(,"target":)" + id +
                                                 R"(,"ttl":1,"visited":[]})")
                    .needle_peers.empty());
    // The found_id, reporter and referral keys are all absent and hop still reads as 7, so a gap
    // in the optional keys does not disturb the ones that follow.
    const auto answer = decode_payload<WormResponsePayload>(R"({"worm_id":)" + rid + R"(,"found":true,"addresses":[],"hop":7})");
    EXPECT_TRUE(answer.found);
    EXPECT_EQ(answer.reporter, std::nullopt);
    EXPECT_EQ(answer.hop, 7);
    // Six elements, up to and including hop, are the shortest array that reads; the last three
    // default to empty. The result must equal the empty answer for the same worm id.
    EXPECT_EQ(decode_payload<WormResponsePayload>("[" + rid + ",false,null,[],null,null]"),
              WormResponsePayload::empty(rid_of(1)));
    // Five elements stop after ttl, leaving both NAT texts at their defaults. One element fewer is
    // refused below because ttl is required.
    const auto intro = decode_payload<RelayIntroducePayload>("[" + rid + "," + id + "," + id + ",[],0]");
    EXPECT_EQ(intro.nat_mapping, std::nullopt);
    EXPECT_EQ(decode_payload<RelayIntroduceResultPayload>("[" + rid + ",true,[],true,null]").accepted, true);

    // Refused: required keys missing, explicit nulls for defaulted lists,
    // array forms too short or too long, values out of range.
    expect_refused<PullSyncRequestPayload>("{}", "missing field `follows` at line 1 column 2");
    // The default for since_ms covers a missing key and not a null: once the key is present, its
    // value has to be a list. Column 29 is the last letter of null.
    expect_refused<PullSyncRequestPayload>(R"({"follows":[],"since_ms":null})", "invalid type: null, expected a sequence at line 1 column 29");
    // The inner pair holds an id but no number. The id takes columns 28 to 92, and the bracket
    // that closes the pair is at 93.
    expect_refused<PullSyncRequestPayload>(R"({"follows":[],"since_ms":[[)" + id + "]]}", "invalid length 1, expected a tuple of size 2 at line 1 column 93");
    // With one bracket too few, the id itself is taken for the pair, so its first number stands
    // where a whole id is expected. That is why the message speaks of the integer 1 at column 28.
    expect_refused<PullSyncRequestPayload>(R"({"follows":[],"since_ms":[)" + id + "]}", "invalid type: integer `1`, expected an array of length 32 at line 1 column 28");
    // A list of 32 one-digit numbers takes 65 characters: 32 digits, 31 commas and 2 brackets. The
    // id therefore ends at column 66, false at 72, and the closing bracket is at 73.
    expect_refused<PostFetchResponsePayload>("[" + id + ",false]", "invalid length 2, expected struct PostFetchResponsePayload with 3 elements at line 1 column 73");
    expect_refused<NatFilterProbeResultPayload>("[]", "invalid length 0, expected struct NatFilterProbeResultPayload with 1 element at line 1 column 2");
    // Too many elements are reported at the first extra one, after its comma: the second true
    // begins at column 7.
    expect_refused<NatFilterProbeResultPayload>("[true,true]", "trailing characters at line 1 column 7");
    expect_refused<NatFilterProbeResultPayload>("{}", "missing field `reachable` at line 1 column 2");
    expect_refused<ReplicationRequestPayload>(R"({"post_ids":[],"priority":256})", "invalid value: integer `256`, expected u8 at line 1 column 29");
    expect_refused<ReplicationRequestPayload>(R"({"post_ids":[]})", "missing field `priority` at line 1 column 15");
    // The message names the full size of the record, seven, and not the five elements that would
    // have been enough.
    expect_refused<WormQueryPayload>("[" + rid + "," + id + ",[],0]", "invalid length 4, expected struct WormQueryPayload with 7 elements at line 1 column 106");
    expect_refused<WormQueryPayload>(R"({"worm_id":)" + rid + R"(,"target":)" + id + R"(,"visited":[]})", "missing field `ttl` at line 1 column 133");
    expect_refused<WormQueryPayload>(R"({"worm_id":)" + rid + R"(,"target":)" + id + R"(,"ttl":0})", "missing field `visited` at line 1 column 128");
    // Stopping before hop is refused, though a missing hop key is accepted in an object; in an
    // array the element must at least be null.
    expect_refused<WormResponsePayload>("[" + rid + ",false,null,[],null]", "invalid length 5, expected struct WormResponsePayload with 9 elements at line 1 column 54");
    expect_refused<WormResponsePayload>(R"({"worm_id":)" + rid + R"(,"found":true,"addresses":[],"wide_referral":[)" + id + "]}", "invalid length 1, expected a tuple of size 2 at line 1 column 156");
    // The id inside the referral is one number short. It fails at its own closing bracket, column
    // 153, before the address after it is looked at.
    expect_refused<WormResponsePayload>(R"({"worm_id":)" + rid + R"(,"found":true,"addresses":[],"wide_referral":[)" +
                                        ids(1, 31) + R"(,"1.2.3.4:5"]})", "invalid length 31, expected an array of length 32 at line 1 column 153");
    expect_refused<AnchorProbeResultPayload>("[" + rid + ",true]", "invalid length 2, expected struct AnchorProbeResultPayload with 3 elements at line 1 column 40");
    expect_refused<AnchorProbeRequestPayload>(R"({"target_addr":"1.2.3.4:5","candidate":)" + id +
                                              R"(,"candidate_addresses":[],"probe_id":)" + rid + "}", "missing field `witness` at line 1 column 175");
    expect_refused<TcpPunchResultPayload>(R"({"http_addr":null})", "missing field `success` at line 1 column 18");
    expect_refused<RelayIntroducePayload>("[" + rid + "," + id + "," + id + ",[]]", "invalid length 4, expected struct RelayIntroducePayload with 7 elements at line 1 column 170");
    // A value out of range is reported at its last digit: 256 occupies columns 171 to 173.
    expect_refused<RelayIntroducePayload>("[" + rid + "," + id + "," + id + ",[],256]", "invalid value: integer `256`, expected u8 at line 1 column 173");
    expect_refused<RelayIntroduceResultPayload>("[" + rid + ",true,[],true]", "invalid length 4, expected struct RelayIntroduceResultPayload with 7 elements at line 1 column 48");
    expect_refused<SessionRelayPayload>("[" + rid + "]", "invalid length 1, expected struct SessionRelayPayload with 2 elements at line 1 column 35");
    // Fifteen numbers take 31 characters, so the short request id closes at column 32 after the
    // outer bracket. The valid second element is never reached.
    expect_refused<SessionRelayPayload>("[" + ids(1, 15) + "," + id + "]", "invalid length 15, expected an array of length 16 at line 1 column 32");
}

// One record with an id and a u64 stands for the rules common to the readers: what may surround
// the value, how keys are matched, which numbers count as integers, and how texts and deep nesting
// are handled.
TEST(PayloadForms, SharedReadingRules) {
    const std::string id = ids(1);
    // The number is the largest u64, 2^64 - 1, so a reader that passed it through a double or a
    // signed integer would return something else. The whole text is 119 characters long, which
    // puts the first character after it at column 120.
    const std::string good = R"({"post_id":)" + id + R"(,"current_updated_at":18446744073709551615})";
    EXPECT_EQ(decode_payload<BlobHeaderRequestPayload>(good).current_updated_at, 18446744073709551615u);
    // Whitespace around the value is fine; anything else after it is not.
    EXPECT_NO_THROW(decode_payload<BlobHeaderRequestPayload>(" \t\r\n" + good + " \n\r\t "));
    expect_refused<BlobHeaderRequestPayload>(good + "x", "trailing characters at line 1 column 120");
    // A second complete value is refused just like stray text, so two records cannot be run
    // together in one body.
    expect_refused<BlobHeaderRequestPayload>(good + "{}", "trailing characters at line 1 column 120");
    expect_refused<BlobHeaderRequestPayload>("", "EOF while parsing a value at line 1 column 0");
    // Whitespace alone counts as no value at all; the column is 3 because all three spaces were
    // consumed first.
    expect_refused<BlobHeaderRequestPayload>("   ", "EOF while parsing a value at line 1 column 3");
    // Keys in any order, unknown keys skipped whatever their value.
    EXPECT_EQ(decode_payload<BlobHeaderRequestPayload>(R"({"extra":{"a":[1,{"b":null}]},"current_updated_at":3,"post_id":)" +
                                                       id + "}")
                  .current_updated_at,
              3u);
    // Each row changes one thing in an otherwise valid record; the middle member is printed on
    // failure to name the rule. The id starts at column 12 and, when valid, ends at 76, which puts
    // the start of the number at column 99.
    const struct {
        std::string text;
        const char* why;
        std::string error;
    } refused[] = {
        {R"({"post_id":)" + id + R"(,"current_updated_at":18446744073709551616})", "u64 overflow", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 118"},
        {R"({"post_id":)" + id + R"(,"current_updated_at":-1})", "negative", "invalid value: integer `-1`, expected u64 at line 1 column 100"},
        {R"({"post_id":)" + id + R"(,"current_updated_at":1.0})", "fraction", "invalid type: floating point `1.0`, expected u64 at line 1 column 101"},
        {R"({"post_id":)" + id + R"(,"current_updated_at":1e3})", "exponent", "invalid type: floating point `1000.0`, expected u64 at line 1 column 101"},
        {R"({"post_id":)" + id + R"(,"current_updated_at":null})", "null for a required number", "invalid type: null, expected u64 at line 1 column 102"},
        {R"({"post_id":)" + id + R"(,"post_id":)" + id + R"(,"current_updated_at":1})", "duplicate key", "duplicate field `post_id` at line 1 column 86"},
        {R"({"Post_id":)" + id + R"(,"current_updated_at":1})", "key case", "missing field `post_id` at line 1 column 100"},
        {R"({"post_id":)" + ids(1, 31) + R"(,"current_updated_at":1})", "31 bytes", "invalid length 31, expected an array of length 32 at line 1 column 74"},
        {R"({"post_id":)" + ids(1, 33) + R"(,"current_updated_at":1})", "33 bytes", "trailing characters at line 1 column 77"},
        {R"({"post_id":)" + ids(256) + R"(,"current_updated_at":1})", "byte 256", "invalid value: integer `256`, expected u8 at line 1 column 15"},
        {R"({"post_id":)" + ids(-1) + R"(,"current_updated_at":1})", "byte -1", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
        {R"({"post_id":[1.0,)" + ids(1, 31).substr(1) + R"(,"current_updated_at":1})", "byte 1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 15"},
        {R"({"post_id":"0101","current_updated_at":1})", "hex text for an id", "invalid type: string \"0101\", expected an array of length 32 at line 1 column 17"},
        {R"({"post_id":)" + id + R"(,"current_updated_at":1,"x":[})", "malformed skipped value", "expected value at line 1 column 106"},
        {"[" + id + ",1,2]", "array too long", "trailing characters at line 1 column 70"},
        {"\"text\"", "not a record", "invalid type: string \"text\", expected struct BlobHeaderRequestPayload at line 1 column 6"},
    };
    // The rows are worked out from those columns. 2^64 has 20 digits, ends at 118, and is refused
    // as a floating point number because it no longer fits an integer. The duplicate key is caught
    // at the end of its name, column 86, before its value is read. With 33 numbers in the id, the
    // extra one sits at 12 + 1 + 2 * 32 = 77. A wrongly cased key is skipped as unknown, so the
    // complaint is the missing post_id at the closing brace.
    for (const auto& c : refused) EXPECT_EQ(read_error<BlobHeaderRequestPayload>(c.text), c.error) << c.why;

    // Texts: UTF-8 is checked on the way in; written escapes are minimal.
    expect_refused<TcpPunchRequestPayload>("{\"browser_ip\":\"\xff\",\"post_id\":" + id + "}", "invalid unicode code point at line 1 column 16");
    // A raw tab inside a text is refused on reading and must arrive as an escape. It is the second
    // character of the text, which opens at column 15, hence column 17.
    expect_refused<TcpPunchRequestPayload>("{\"browser_ip\":\"a\tb\",\"post_id\":" + id + "}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17");
    // The accented letter and the slash go out unchanged, the tab and the quote get their short
    // escapes, and the control character 0x1B, which has no short form, is written as a four-digit
    // escape.
    EXPECT_EQ(encode_payload(TcpPunchRequestPayload{"é\t\x1b/\"", id_of(0)}),
              "{\"browser_ip\":\"é\\t\\u001b/\\\"\",\"post_id\":" + ids(0) + "}");
    // The brackets balance, so depth is the sole objection, and it applies even though the value
    // belongs to a key that would be skipped. They begin at column 108, so column 234 is the 127th
    // of them; with the brace of the record itself that makes the 128th open level.
    const auto nested = std::string(200, '[') + std::string(200, ']');
    expect_refused<BlobHeaderRequestPayload>(R"({"post_id":)" + id + R"(,"current_updated_at":1,"deep":)" + nested + "}", "recursion limit exceeded at line 1 column 234");
}

// Intent is the fourth and last member and may be missing, null or left off the end of the array;
// all three read alike. When present it is written back after visibility.
TEST(PayloadForms, SyncPostIntentIsDefaulted) {
    // This text is 125 characters long, from which the column in the refusal below follows: 66 for
    // the outer bracket and the id, a comma, then 125, and the closing bracket at 193.
    const std::string post = R"({"author":)" + ids(1) + R"(,"content":"hi","attachments":[],"timestamp_ms":5})";
    const std::string head = R"({"id":)" + ids(2) + R"(,"post":)" + post + R"(,"visibility":"Public")";
    for (const std::string& text : {head + "}", head + R"(,"intent":null})",
                                    "[" + ids(2) + "," + post + ",\"Public\"]"}) {
        const auto sp = decode_payload<SyncPost>(text);
        EXPECT_EQ(sp.intent, std::nullopt) << text;
        EXPECT_EQ(sp.post.content, "hi");
    }
    // Leaving off visibility as well makes the array too short, since it has no default in this
    // form.
    expect_refused<SyncPost>("[" + ids(2) + "," + post + "]", "invalid length 2, expected struct SyncPost with 4 elements at line 1 column 193");
    const auto with_intent = decode_payload<SyncPost>(head + R"(,"intent":{"Circle":"friends"}})");
    // A fatal check that the intent was read at all, before the record is written again and
    // compared with the incoming text.
    ASSERT_TRUE(with_intent.intent.has_value());
    EXPECT_EQ(encode_payload(with_intent), head + R"(,"intent":{"Circle":"friends"}})");
}

// Byte arrays are read by a quick scan when they are in the compact form
// writers make, and by the general reader otherwise: both must agree.
TEST(PayloadForms, ByteArraysReadAlikeInEveryLayout) {
    // The first two patterns are all one-digit and all three-digit numbers. The third mixes
    // lengths and puts values on both sides of each change of length or leading digits, such as 9
    // and 10, 99 and 100, 249 and 250. Each pattern must have exactly 32 numbers, because it is
    // also read as an id.
    const std::vector<std::vector<std::uint8_t>> patterns = {
        std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 255),
        {0, 9, 10, 99, 100, 199, 200, 249, 250, 255, 1, 2, 3, 4, 5, 6, 7, 8, 11, 20, 55, 101, 128, 64, 32, 16, 8, 4, 2, 1, 0, 254}};
    for (const auto& bytes : patterns) {
        // The bytes 0 and 9 would start as "[0,9" in the compact form, "[ 0 , 9" in the spaced one
        // and "[0," with 9 on a new line in the third.
        std::string compact = "[", spaced = "[ ", newline = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            compact += (i ? "," : "") + std::to_string(bytes[i]);
            spaced += (i ? " , " : "") + std::to_string(bytes[i]);
            newline += (i ? ",\n" : "") + std::to_string(bytes[i]);
        }
        compact += "]", spaced += " ]", newline += "\n]";
        for (const std::string& ids_text : {compact, spaced, newline}) {
            // The same array text is read twice, as an id of fixed length and then as the
            // wrapped_cek list of free length, so both kinds of reader meet every layout.
            const auto r = decode_payload<AddressRequestPayload>(R"({"target":)" + ids_text + "}");
            // The comparison is bounded by the id alone, so the pattern has to hold at least as
            // many bytes as the id.
            EXPECT_TRUE(std::equal(r.target.begin(), r.target.end(), bytes.begin())) << ids_text;
            const auto p = decode_payload<CircleProfileUpdatePayload>(
                "[" + ids(1) + R"(,"c",)" + ids(2) + R"(,0,"",)" + ids_text + ",0]");
            EXPECT_EQ(p.wrapped_cek, bytes) << ids_text;
        }
    }
    // A list of free length may be empty, whereas the same two brackets are refused as an id
    // below.
    EXPECT_TRUE(decode_payload<CircleProfileUpdatePayload>("[" + ids(1) + R"(,"c",)" + ids(2) + R"(,0,"",[],0])")
                    .wrapped_cek.empty());

    const std::string id31 = ids(7, 31).substr(1);  // "7,7,...,7]": 31 bytes and the bracket
    // The last member separates two kinds of fault. Bad numbers and broken syntax are refused by
    // both readers; 31, 33 or 0 numbers are wrong for an id but make a valid list.
    const struct {
        std::string array;
        const char* error;
        bool list_too;  // refused as a byte list of any length as well
    } refused[] = {
        {"[01," + id31, "invalid number at line 1 column 13", true},
        {"[256," + id31, "invalid value: integer `256`, expected u8 at line 1 column 14", true},
        {"[1000," + id31, "invalid value: integer `1000`, expected u8 at line 1 column 15", true},
        {"[-1," + id31, "invalid value: integer `-1`, expected u8 at line 1 column 13", true},
        {"[1.0," + id31, "invalid type: floating point `1.0`, expected u8 at line 1 column 14", true},
        {"[1e2," + id31, "invalid type: floating point `100.0`, expected u8 at line 1 column 14", true},
        {"[\"7\"," + id31, "invalid type: string \"7\", expected u8 at line 1 column 14", true},
        {"[7," + id31.substr(0, id31.size() - 1) + ",]", "trailing comma at line 1 column 76", true},
        {"[7," + id31.substr(0, id31.size() - 1) + ",7]", "trailing characters at line 1 column 76", false},
        {"[7," + id31.substr(0, id31.size() - 1), "trailing characters at line 1 column 75", true},
        {"[" + id31, "invalid length 31, expected an array of length 32 at line 1 column 73", false},
        {"[]", "invalid length 0, expected an array of length 32 at line 1 column 12", false},
        {id31, "invalid type: integer `7`, expected an array of length 32 at line 1 column 11", true},
    };
    for (const auto& c : refused) {
        // The array begins at column 11, after the key and colon, and its first number at 12. So
        // 256 ends at column 14, and the leading zero in 01 is noticed at its second digit, column
        // 13. In the row without a closing bracket the reader has its 32 numbers and meets the
        // brace of the object at column 75.
        EXPECT_EQ(read_error<AddressRequestPayload>(R"({"target":)" + c.array + "}"), c.error) << c.array;
        const std::string list = "[" + ids(1) + R"(,"c",)" + ids(2) + R"(,0,"",)" + c.array + ",0]";
        // Checks just whether the list is refused, not the message, because the surrounding text
        // differs. An unclosed array swallows the 0 meant for updated_at and takes the final
        // bracket as its own, which leaves the outer array open.
        EXPECT_EQ(read_error<CircleProfileUpdatePayload>(list) != "", c.list_too) << c.array;
    }
}

template <class T>
void expect_round_trip(const T& value) {
    // Equality of the records is what counts, so a member that the writer forgets shows up when
    // its value here differs from the default. The written text is printed on failure.
    EXPECT_EQ(decode_payload<T>(encode_payload(value)), value) << encode_payload(value);
}

// Values are mostly distinct within a record, such as id_of(1) beside id_of(2), so that two
// members swapped in reading or writing would not compare equal.
TEST(PayloadForms, EveryRecordReadsBackWhatItWrote) {
    // Filled with non-default values in each nested part: an attachment, an encrypted visibility
    // with a wrapped key, and a direct intent. It is then reused inside the pull answer and the
    // fetch answer, which checks the same record at the top level, in a list and as an optional.
    SyncPost sp;
    sp.id = id_of(1);
    sp.post = types::Post{id_of(2), "text with \"quotes\" and é", {types::Attachment{id_of(3), "image/png", 42}}, 7};
    sp.visibility.value = types::PostVisibility::Encrypted{{types::WrappedKey{id_of(4), {1, 2, 3}}}};
    sp.intent = types::VisibilityIntent{types::VisibilityIntent::Direct{{id_of(5)}}};
    expect_round_trip(sp);
    expect_round_trip(PullSyncRequestPayload{{id_of(1)}, {id_of(2)}, {{id_of(3), 99}}});
    expect_round_trip(PullSyncResponsePayload{{sp}, {types::VisibilityUpdate{id_of(1), id_of(2), {}}}});
    expect_round_trip(BlobHeaderRequestPayload{id_of(1), 5});
    // The header is a text that happens to contain JSON, so its quotes must be escaped on writing
    // and restored on reading; it is not embedded as an object.
    expect_round_trip(BlobHeaderResponsePayload{id_of(1), true, std::string(R"({"post_id":[]})")});
    expect_round_trip(PostFetchResponsePayload{id_of(1), true, sp});
    expect_round_trip(ReplicationResponsePayload{{id_of(1)}, {id_of(2), id_of(3)}});
    expect_round_trip(GroupKeyRequestPayload{id_of(1), 3});
    expect_round_trip(GroupKeyResponsePayload{id_of(1), 2, id_of(3), id_of(4), types::GroupMemberKey{id_of(5), 2, {9, 9}}});
    // The reject reason is absent while both NAT texts behind it are set, so a null and two
    // optional keys meet in one record.
    expect_round_trip(RelayIntroduceResultPayload{rid_of(1), true, {"1.2.3.4:5"}, true, std::nullopt, "edm", "open"});
    expect_round_trip(SessionRelayPayload{rid_of(1), id_of(2)});
    expect_round_trip(MeshPreferPayload{true, false, std::nullopt});
    expect_round_trip(AnchorReferralRequestPayload{id_of(1), {"[::1]:4433"}});
    expect_round_trip(AnchorReferralResponsePayload{{AnchorReferral{id_of(1), {"1.2.3.4:5"}}}});
    expect_round_trip(AnchorProbeRequestPayload{"1.2.3.4:5", id_of(1), id_of(2), {"1.2.3.4:5"}, rid_of(3)});
    expect_round_trip(AnchorProbeResultPayload{rid_of(1), true, "1.2.3.4:5"});
    expect_round_trip(NatFilterProbePayload{id_of(1)});
    expect_round_trip(TcpPunchRequestPayload{"203.0.113.9", id_of(1)});
    expect_round_trip(TcpPunchResultPayload{true, "203.0.113.9:4433"});
    // All seven members are set, including the two optional ids that the array cases above leave
    // out.
    expect_round_trip(WormQueryPayload{rid_of(1), id_of(2), {id_of(3)}, 1, {id_of(4)}, id_of(5), id_of(6)});
    expect_round_trip(WormResponsePayload{rid_of(1), true, id_of(2), {"1.2.3.4:5"}, id_of(3), 4,
                                          std::pair{id_of(5), std::string("[::1]:1")}, id_of(6), id_of(7)});
}

}  // namespace
}  // namespace nimbrel::protocol
