// The handshake records: the written form with and without the duplicate
// flag, what an older node's short form reads as (through a real frame), the
// five required leading values of the array form, and the NAT texts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload_test_helpers.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;
using payload_testing::id_of;
using payload_testing::read_error;

namespace asio = boost::asio;
using types::NatFiltering;
using types::NatMapping;
using types::NatType;

// The fifteen keys written for a default payload, in the writer's order. Unset optionals appear as
// null rather than being left out, and the comparison is exact down to the byte. The sixteenth
// key, duplicate_active, is absent here.
const std::string kEmptyForm =
    R"({"n1_node_ids":[],"n2_node_ids":[],"profile":null,"deletes":[],"post_ids":[],"peer_addresses":[],)"
    R"("anchor_addr":null,"your_observed_addr":null,"nat_type":null,"nat_mapping":null,"nat_filtering":null,)"
    R"("http_capable":false,"http_addr":null,"device_role":null,"cache_pressure":null})";

TEST(HandshakeForms, DuplicateFlagIsTheOnlyKeyLeftOut) {
    InitialExchangePayload p;
    EXPECT_EQ(encode_payload(p), kEmptyForm);
    p.duplicate_active = true;
    // Cutting the last character removes the closing brace, so the expected text gains the flag as
    // its final key.
    EXPECT_EQ(encode_payload(p), kEmptyForm.substr(0, kEmptyForm.size() - 1) + R"(,"duplicate_active":true})");
    p.duplicate_active = false;
    // The flag has three states: unset leaves the key out, while false is written and must read
    // back as false, not as unset.
    EXPECT_EQ(encode_payload(p), kEmptyForm.substr(0, kEmptyForm.size() - 1) + R"(,"duplicate_active":false})");
    EXPECT_EQ(decode_payload<InitialExchangePayload>(encode_payload(p)).duplicate_active, false);
    EXPECT_EQ(decode_payload<InitialExchangePayload>(kEmptyForm), InitialExchangePayload{});
}

// Gives each field a value other than its default, so a field lost in writing or reading breaks
// the round trip.
InitialExchangePayload full_payload() {
    InitialExchangePayload p;
    p.n1_node_ids = {id_of(1), id_of(2)};
    p.n2_node_ids = {id_of(3)};
    types::PublicProfile profile;
    profile.node_id = id_of(4);
    profile.updated_at = 77;
    profile.anchors = {id_of(5)};
    profile.recent_peers = {id_of(6)};
    profile.public_visible = false;
    // Set so that the sanitising call below has something to remove; the test that follows checks
    // that the written profile carries no display name.
    profile.display_name = "kept out";
    p.profile = types::sanitized_for_network_broadcast(profile);
    p.deletes = {types::DeleteRecord{id_of(7), id_of(4), 99, std::vector<std::uint8_t>(64, 0xAB)}};
    p.post_ids = {id_of(8)};
    p.peer_addresses = {types::PeerWithAddress{std::string(64, 'f'), {"10.0.0.1:4433", "[2001:db8::1]:4433"}}};
    p.anchor_addr = "203.0.113.5:4433";
    p.your_observed_addr = "198.51.100.7:50000";
    // Fills the three NAT texts from one value: Hard gives type "hard", mapping "edm" and
    // filtering "unknown".
    p.set_own_nat(NatType::Hard);
    p.http_capable = true;
    p.http_addr = "203.0.113.5:8080";
    p.device_role = std::string(types::to_text(types::DeviceRole::Persistent));
    p.cache_pressure = 255;
    p.duplicate_active = true;
    return p;
}

TEST(HandshakeForms, EveryFieldReadsBackAndTheProfileIsBroadcastForm) {
    const auto p = full_payload();
    const std::string text = encode_payload(p);
    // A round trip alone would pass if writer and reader shared a wrong key or text, so the checks
    // below look at the written form itself.
    EXPECT_EQ(decode_payload<InitialExchangePayload>(text), p);
    EXPECT_THAT(text, testing::HasSubstr(R"("display_name":"","bio":"",)"));
    EXPECT_THAT(text, testing::HasSubstr(R"("public_visible":false,"avatar_cid":null},"deletes":)"));
    EXPECT_THAT(text, testing::HasSubstr(R"("nat_type":"hard","nat_mapping":"edm","nat_filtering":"unknown",)"));
    EXPECT_THAT(text, testing::HasSubstr(R"("peer_addresses":[{"n":")" + std::string(64, 'f') +
                                         R"(","a":["10.0.0.1:4433","[2001:db8::1]:4433"]}])"));

    // The array form carries the same sixteen values in order.
    const std::string array = "[[" + ids(1) + "," + ids(2) + "],[" + ids(3) + "],null,[],[],[],null,null,\"easy\",null,null,true,"
            "\"1.2.3.4:80\",\"available\",0,false]";
    // Values go by position: "easy" is ninth, for nat_type, with nulls for the mapping and
    // filtering after it, then true for http_capable. The 0 in fifteenth place must read as a set
    // cache_pressure, distinct from null.
    const auto a = decode_payload<InitialExchangePayload>(array);
    EXPECT_EQ(a.n1_node_ids.size(), 2u);
    EXPECT_EQ(a.nat_type, "easy");
    EXPECT_TRUE(a.http_capable);
    EXPECT_EQ(a.cache_pressure, 0);
    EXPECT_EQ(a.duplicate_active, false);
}

// An older node writes only the four lists. Its frame, read the way the
// accepting side reads a request, yields every default.
asio::awaitable<InitialExchangePayload> read_old_form(asio::any_io_executor ex) {
    const std::string body = R"({"n1_node_ids":[)" + ids(1) + R"(],"n2_node_ids":[],"deletes":[],"post_ids":[)" +
                             ids(2) + "]}";
    // Type byte 0x02, then a four-byte big-endian length whose top two bytes are fixed at zero.
    // The frame is therefore right only for a body below 65536 bytes.
    std::vector<std::uint8_t> frame = {0x02, 0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                       static_cast<std::uint8_t>(body.size() & 0xFF)};
    frame.insert(frame.end(), body.begin(), body.end());
    auto p = make_pipe(ex);
    co_await p.send->write_all(frame);
    co_await p.send->finish();
    const MessageType type = co_await read_message_type(*p.recv);
    EXPECT_EQ(type, MessageType::InitialExchange);
    // The cap can be looked up only once the type byte has been read, so the two reads must stay
    // in this order. InitialExchange has a handler cap, which makes the dereference valid.
    co_return co_await read_payload<InitialExchangePayload>(*p.recv, *info(type).handler_cap);
}

TEST(HandshakeForms, AnOlderNodesShortFormStillReads) {
    const auto p = test::run_async(read_old_form);
    // Starts from defaults and sets the two lists the frame filled, so the equality check also
    // covers the keys the short form lacks, such as peer_addresses.
    InitialExchangePayload expected;
    expected.n1_node_ids = {id_of(1)};
    expected.post_ids = {id_of(2)};
    EXPECT_EQ(p, expected);
    EXPECT_EQ(p.profile, std::nullopt);
    EXPECT_FALSE(p.http_capable);
    EXPECT_EQ(p.cache_pressure, std::nullopt);
    EXPECT_EQ(p.duplicate_active, std::nullopt);

    // The array form of such a node: the first five values, then defaults.
    EXPECT_EQ(decode_payload<InitialExchangePayload>("[[],[],null,[],[]]"), InitialExchangePayload{});
}

TEST(HandshakeForms, RefusedBodies) {
    // The refusals fall into groups: one of the four required lists absent, arrays shorter than
    // five values, numbers outside a byte such as 256 and -1, null for the plain bool
    // http_capable, a repeated key, a string where a list belongs, and an element of deletes
    // without its author.
    const struct {
        std::string text;
        const char* error;  // a part of the reader's message
    } cases[] = {
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[]})", "missing field `post_ids`"},
        {R"({"n2_node_ids":[],"deletes":[],"post_ids":[]})", "missing field `n1_node_ids`"},
        {R"({"n1_node_ids":[],"deletes":[],"post_ids":[]})", "missing field `n2_node_ids`"},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"post_ids":[]})", "missing field `deletes`"},
        {"[[],[],null,[]]", "struct InitialExchangePayload with 16 elements"},
        {"[[],[]]", "struct InitialExchangePayload with 16 elements"},
        {R"({"n1_node_ids":[)" + ids(1, 31) + R"(],"n2_node_ids":[],"deletes":[],"post_ids":[]})", ""},
        {R"({"n1_node_ids":[)" + ids(256) + R"(],"n2_node_ids":[],"deletes":[],"post_ids":[]})", ""},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[],"post_ids":[],"cache_pressure":256})", ""},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[],"post_ids":[],"cache_pressure":-1})", ""},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[],"post_ids":[],"http_capable":null})", ""},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[],"post_ids":[],"post_ids":[]})", "duplicate field `post_ids`"},
        {R"({"n1_node_ids":"01","n2_node_ids":[],"deletes":[],"post_ids":[]})", ""},
        {R"({"n1_node_ids":[],"n2_node_ids":[],"deletes":[{"post_id":)" + ids(1) + R"(}],"post_ids":[]})",
         "missing field `author`"},
    };
    for (const auto& c : cases) {
        const std::string error = read_error<InitialExchangePayload>(c.text);
        EXPECT_NE(error, "") << c.text;
        EXPECT_THAT(error, testing::HasSubstr(c.error)) << c.text;
    }
    // Read, not refused: a missing profile, unknown keys with nested values,
    // a capitalised NAT text (applied as unknown by the receiver).
    const auto p = decode_payload<InitialExchangePayload>(
        R"({"x":{"y":[1,{"z":null}]},"n1_node_ids":[],"n2_node_ids":[],"deletes":[],"post_ids":[],)"
        R"("nat_type":"Hard","cache_pressure":255})");
    // Decoding keeps the text as received; matching is left to nat_type_from_text, which is
    // case-sensitive, so an odd spelling does not cost the whole record.
    EXPECT_EQ(p.nat_type, "Hard");
    EXPECT_EQ(nat_type_from_text(*p.nat_type), NatType::Unknown);
    EXPECT_EQ(p.cache_pressure, 255);
}

TEST(HandshakeForms, NatTextsWrittenAndRead) {
    const struct {
        NatType nat;
        const char* type_text;
        const char* mapping_text;
    } sent[] = {
        {NatType::Public, "public", "eim"},
        {NatType::Easy, "easy", "eim"},
        {NatType::Hard, "hard", "edm"},
        {NatType::Unknown, "unknown", "unknown"},
    };
    for (const auto& c : sent) {
        InitialExchangePayload p;
        p.set_own_nat(c.nat);
        EXPECT_EQ(p.nat_type, c.type_text);
        // Public and Easy both map to "eim", so the mapping text cannot tell them apart; the type
        // text has to carry that difference.
        EXPECT_EQ(p.nat_mapping, c.mapping_text);
        EXPECT_EQ(p.nat_filtering, "unknown");
        EXPECT_EQ(nat_type_from_text(c.type_text), c.nat);
    }
    // Matching is exact: a different case or a leading space fails, and so do "eim" and "open",
    // which are valid for the mapping and filtering readers but not here.
    for (const char* other : {"Hard", "PUBLIC", " easy", "", "eim", "open"})
        EXPECT_EQ(nat_type_from_text(other), NatType::Unknown) << other;
    EXPECT_EQ(nat_mapping_from_text("eim"), NatMapping::Eim);
    EXPECT_EQ(nat_mapping_from_text("edm"), NatMapping::Edm);
    EXPECT_EQ(nat_mapping_from_text("EIM"), NatMapping::Unknown);
    EXPECT_EQ(nat_filtering_from_text("open"), NatFiltering::Open);
    EXPECT_EQ(nat_filtering_from_text("port_restricted"), NatFiltering::PortRestricted);
    // The accepted spelling has an underscore; with a hyphen it is just another unknown text.
    EXPECT_EQ(nat_filtering_from_text("port-restricted"), NatFiltering::Unknown);
}

TEST(HandshakeForms, RefusalWithAndWithoutRedirect) {
    RefuseRedirectPayload r{std::string(kSlotsFull), std::nullopt};
    EXPECT_EQ(encode_payload(r), R"({"reason":"slots full","redirect":null})");
    // A missing redirect key reads the same as the null that the writer puts out.
    EXPECT_EQ(decode_payload<RefuseRedirectPayload>(R"({"reason":"slots full"})"), r);
    r.redirect = types::PeerWithAddress{std::string(64, 'a'), {"10.1.2.3:4433"}};
    EXPECT_EQ(encode_payload(r),
              R"({"reason":"slots full","redirect":{"n":")" + std::string(64, 'a') + R"(","a":["10.1.2.3:4433"]}})");
    EXPECT_EQ(decode_payload<RefuseRedirectPayload>(encode_payload(r)), r);
    EXPECT_EQ(decode_payload<RefuseRedirectPayload>(R"(["full",null])").reason, "full");
    // The object form may drop redirect, but the array form may not: one element is refused. The
    // other two bodies lack the reason and the redirect's address list.
    for (const char* bad : {R"({"redirect":null})", R"(["slots full"])", R"({"reason":"x","redirect":{"n":"ab"}})"})
        EXPECT_THROW(decode_payload<RefuseRedirectPayload>(bad), Error) << bad;
}

}  // namespace
}  // namespace nimbrel::protocol
