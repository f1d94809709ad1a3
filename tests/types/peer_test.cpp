// Peer and persona records and the network enumerations' text forms.
#include <gtest/gtest.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/util/error.hpp"

#include "record_test_helpers.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::types;
using namespace nimbrel::types::record_testing;

// The first key takes any string as it stands: empty, upper case, too short or not hex at all.
// Code that needs a real id must validate it after reading.
TEST(PeerWithAddress, FormsAndLenientId) {
    PeerWithAddress p{std::string(64, 'a'), {}};
    EXPECT_EQ(json::write(p), R"({"n":")" + std::string(64, 'a') + R"(","a":[]})");
    for (const char* n : {"", "ABCDEF", "abc", "words"}) {
        EXPECT_EQ(json::read<PeerWithAddress>(std::string(R"({"n":")") + n + R"(","a":[]})").n, n);
    }
    EXPECT_EQ(json::read<PeerWithAddress>(R"(["x",["1.2.3.4:5"]])"), (PeerWithAddress{"x", {"1.2.3.4:5"}}));
    // Columns depend on the kind of value. A sequence is refused before its bracket is consumed,
    // so the column is 5, the colon. The string in the next check is read first and reported at
    // its closing quote, column 24.
    EXPECT_EQ(error_of<PeerWithAddress>(R"({"n":)" + arr(1) + R"(,"a":[]})"),
              "invalid type: sequence, expected a string at line 1 column 5");
    EXPECT_EQ(error_of<PeerWithAddress>(R"({"n":"x","a":"1.2.3.4:5"})"),
              "invalid type: string \"1.2.3.4:5\", expected a sequence at line 1 column 24");
    // The long key names are skipped as unknown, not taken as aliases, so the error names the
    // short key the reader still lacks.
    EXPECT_EQ(error_of<PeerWithAddress>(R"({"node_id":"x","addresses":[]})"), "missing field `n` at line 1 column 30");
    EXPECT_EQ(error_of<PeerWithAddress>(R"({"n":"x"})"), "missing field `a` at line 1 column 9");
    // A duplicate is caught as soon as the second key has been read, before its value: column 12
    // is that key's closing quote.
    EXPECT_EQ(error_of<PeerWithAddress>(R"({"n":"x","n":"y"})"), "duplicate field `n` at line 1 column 12");
    EXPECT_EQ(error_of<PeerWithAddress>(R"(["x"])"), "invalid length 1, expected struct PeerWithAddress with 2 elements at line 1 column 5");
    EXPECT_EQ(error_of<PeerWithAddress>("1"), "invalid type: integer `1`, expected struct PeerWithAddress at line 1 column 1");
}

// The list is read from two layouts, one written by the codec and one indented by hand, and both
// must give the same records. The second entry stays at its defaults, so zero ids and an empty
// name are covered too.
TEST(PostingIdentity, ListReadsFromIndentedAndCompactForms) {
    std::vector<PostingIdentity> list(2);
    list[0].node_id.fill(1);
    list[0].secret_seed.fill(2);
    list[0].display_name = "Work";
    list[0].created_at = 5;
    list[1].display_name = "";
    std::string compact = json::write(list);
    EXPECT_EQ(json::read<std::vector<PostingIdentity>>(compact), list);
    // The second entry is pasted in compact form, so whitespace between tokens may vary even
    // within one text.
    std::string indented = "[\n  {\n    \"node_id\": " + arr(1) + ",\n    \"secret_seed\": " + arr(2) +
                           ",\n    \"display_name\": \"Work\",\n    \"created_at\": 5\n  },\n  " + json::write(list[1]) + "\n]\n";
    EXPECT_EQ(json::read<std::vector<PostingIdentity>>(indented), list);
    std::string short_seed = compact;
    // The first entry's node id is filled with 1 and its seed with 2, so the search finds the
    // seed. One byte fewer is an error, as the array is fixed at 32; nothing is padded.
    short_seed.replace(short_seed.find(arr(2)), arr(2).size(), arr(2, 31));
    EXPECT_EQ(error_of<std::vector<PostingIdentity>>(short_seed).substr(0, 51),
              "invalid length 31, expected an array of length 32 a");
    // An id in this record is an array of numbers, so 64 hex digits in a string are refused. The
    // check covers the kind of error and leaves the rest of the message open.
    EXPECT_EQ(error_of<PostingIdentity>(R"({"node_id":")" + std::string(64, '0') + "\"}").substr(0, 14), "invalid type: ");
    EXPECT_EQ(error_of<PostingIdentity>("[]"), "invalid length 0, expected struct PostingIdentity with 4 elements at line 1 column 2");
}

// These texts are spelled out instead of derived, so renaming an enumerator cannot change them
// unnoticed. Three of the enumerations share the text "unknown", so a text alone does not tell
// which type it came from.
TEST(NetworkEnums, TextForms) {
    EXPECT_EQ(to_text(NatType::Public), "public");
    EXPECT_EQ(to_text(NatType::Easy), "easy");
    EXPECT_EQ(to_text(NatType::Hard), "hard");
    EXPECT_EQ(to_text(NatType::Unknown), "unknown");
    EXPECT_EQ(to_text(NatMapping::Eim), "eim");
    EXPECT_EQ(to_text(NatMapping::Edm), "edm");
    EXPECT_EQ(to_text(NatMapping::Unknown), "unknown");
    EXPECT_EQ(to_text(NatFiltering::Open), "open");
    EXPECT_EQ(to_text(NatFiltering::PortRestricted), "port_restricted");
    EXPECT_EQ(to_text(NatFiltering::Unknown), "unknown");
    EXPECT_EQ(to_text(DeviceRole::Intermittent), "intermittent");
    EXPECT_EQ(to_text(DeviceRole::Available), "available");
    EXPECT_EQ(to_text(DeviceRole::Persistent), "persistent");
    // The debug form keeps the capital letter of the enumerator and differs from the plain form.
    // For slot kinds, the parser refuses it, as the "Wide" case further down shows, so the two
    // forms are not interchangeable.
    EXPECT_EQ(to_debug_text(DeviceRole::Available), "Available");
    EXPECT_EQ(to_debug_text(DeviceRole::Persistent), "Persistent");
    EXPECT_EQ(to_debug_text(PeerSlotKind::Wide), "Wide");
    EXPECT_EQ(to_debug_text(PeerSlotKind::Local), "Local");
    EXPECT_EQ(to_text(PeerSlotKind::Wide), "wide");
    EXPECT_EQ(to_text(SessionReachMethod::Direct), "direct");
    EXPECT_EQ(to_text(SessionReachMethod::Holepunch), "holepunch");
    EXPECT_EQ(to_text(SessionReachMethod::Relayed), "relayed");
}

TEST(NetworkEnums, ParseExactlyWithAliases) {
    // Parsing what to_text gives must lead back to the same value. The loops name their values one
    // by one, so a new enumerator has to be added here by hand.
    for (auto k : {PeerSlotKind::Preferred, PeerSlotKind::Local, PeerSlotKind::Wide}) EXPECT_EQ(parse<PeerSlotKind>(to_text(k)), k);
    for (auto k : {ReachMethod::Direct, ReachMethod::Referral, ReachMethod::Worm, ReachMethod::Inbound})
        EXPECT_EQ(parse<ReachMethod>(to_text(k)), k);
    for (auto k : {SocialStatus::Online, SocialStatus::Disconnected}) EXPECT_EQ(parse<SocialStatus>(to_text(k)), k);
    // "social" is accepted for Local, but writing gives "local". An alias is therefore lost after
    // one read and write, and the text may differ from the input.
    EXPECT_EQ(parse<PeerSlotKind>("social"), PeerSlotKind::Local);
    EXPECT_EQ(to_text(parse<PeerSlotKind>("social")), "local");
    // Three texts fold into one relation, so what set "mutual" or "audience" apart cannot be
    // recovered after parsing.
    for (const char* t : {"follow", "mutual", "audience"}) EXPECT_EQ(to_text(parse<SocialRelation>(t)), "follow");

    // Turns a thrown Error into its text so that a whole message can be compared. If nothing is
    // thrown, the marker text makes the comparison fail and shows why.
    auto message = [](auto f) {
        try {
            f();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(message([] { parse<PeerSlotKind>("Preferred"); }), "unknown slot kind: Preferred");
    EXPECT_EQ(message([] { parse<PeerSlotKind>("Wide"); }), "unknown slot kind: Wide");
    // Input is not trimmed, and the message repeats it unchanged: the leading space of the next
    // case gives two spaces after the colon, and empty input leaves the message ending in a space.
    EXPECT_EQ(message([] { parse<PeerSlotKind>("wide "); }), "unknown slot kind: wide ");
    EXPECT_EQ(message([] { parse<PeerSlotKind>(" wide"); }), "unknown slot kind:  wide");
    EXPECT_EQ(message([] { parse<PeerSlotKind>("w"); }), "unknown slot kind: w");
    EXPECT_EQ(message([] { parse<PeerSlotKind>(""); }), "unknown slot kind: ");
    EXPECT_EQ(message([] { parse<ReachMethod>("Direct"); }), "unknown reach method: Direct");
    EXPECT_EQ(message([] { parse<SocialStatus>("offline"); }), "unknown social status: offline");
    EXPECT_EQ(message([] { parse<SocialStatus>(""); }), "unknown social status: ");
    EXPECT_EQ(message([] { parse<SocialRelation>("friend"); }), "unknown social relation: friend");
}

// These defaults matter because a record built in memory never passes a reader that could fill
// them in: a new route entry starts as online and direct until someone sets it otherwise.
TEST(PeerRecords, InMemoryDefaults) {
    SocialRouteEntry r;
    EXPECT_EQ(r.relation, SocialRelation::Follow);
    EXPECT_EQ(r.status, SocialStatus::Online);
    EXPECT_EQ(r.reach_method, ReachMethod::Direct);
    NatProfile n;
    EXPECT_EQ(to_text(n.mapping), "unknown");
    EXPECT_EQ(to_text(n.filtering), "unknown");
    PeerRecord p;
    // Address and port are passed separately to build the endpoint in place; make_address throws
    // on text that is not an IP address.
    p.addresses.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 4433);
    EXPECT_EQ(p.addresses[0].port(), 4433);
}

}  // namespace
