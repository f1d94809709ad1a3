// Neighbour-list updates, address lookups, check-ins and notices: the frame
// of the address request example, required keys and defaults, and the one
// written form shared by check-ins and address updates.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload_test_helpers.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

using payload_testing::ids;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Writes and finishes the whole frame before reading any of it, all in one coroutine. That works
// only while the frame fits the pipe's default window; a write that filled the window would wait
// for a reader that never starts.
asio::awaitable<Bytes> framed_address_request(asio::any_io_executor ex) {
    auto p = make_pipe(ex);
    co_await write_typed_message(*p.send, MessageType::AddressRequest, AddressRequestPayload{});
    co_await p.send->finish();
    // 5 header bytes plus the 76-byte body. A shorter frame makes read_exact throw, and the
    // zero-byte read after it shows that the frame is no longer either.
    Bytes out(81);
    co_await p.recv->read_exact(out);
    std::uint8_t more[1];
    EXPECT_EQ(co_await p.recv->read_some(more), 0u);
    co_return out;
}

TEST(MeshForms, AddressRequestOfZerosIsA76ByteBody) {
    const auto wire = test::run_async(framed_address_request);
    // The type byte 0x03, then the body length as four bytes, high byte first: 0x4C is 76. The
    // body is 10 characters of {"target": plus 65 for the array (32 zeros, 31 commas, 2 brackets)
    // plus the closing brace.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x03, 0x00, 0x00, 0x00, 0x4C}));
    std::string zeros = "[0";
    for (int i = 1; i < 32; ++i) zeros += ",0";
    EXPECT_EQ(std::string(wire.begin() + 5, wire.end()), R"({"target":)" + zeros + "]}");
}

TEST(MeshForms, NodeListUpdateNeedsAllFiveKeys) {
    NodeListUpdatePayload diff;
    diff.seq = 3;
    diff.n1_added.push_back({});
    diff.n1_added[0].fill(9);
    const std::string text = encode_payload(diff);
    // The nine characters up to the comma pin seq as the first key written.
    EXPECT_EQ(text.substr(0, 9), R"({"seq":3,)");
    EXPECT_EQ(decode_payload<NodeListUpdatePayload>(text), diff);
    EXPECT_EQ(decode_payload<NodeListUpdatePayload>("[0,[],[],[],[]]"), NodeListUpdatePayload{});
    // The first two bodies lack n2_removed, as an object and as an array. The third has all five
    // keys, so only the negative seq can be what is refused.
    for (const char* bad : {R"({"seq":0,"n1_added":[],"n1_removed":[],"n2_added":[]})", "[0,[],[],[]]",
                            R"({"seq":-1,"n1_added":[],"n1_removed":[],"n2_added":[],"n2_removed":[]})"}) {
        EXPECT_THROW(decode_payload<NodeListUpdatePayload>(bad), Error) << bad;
    }
    EXPECT_THROW(decode_payload<SocialDisconnectNoticePayload>("{}"), Error);
    EXPECT_EQ(decode_payload<SocialDisconnectNoticePayload>(encode_payload(SocialDisconnectNoticePayload{})),
              SocialDisconnectNoticePayload{});
}

TEST(MeshForms, AddressResponseDefaults) {
    const std::string t = ids(1);
    AddressResponsePayload unknown;
    unknown.target.fill(1);
    EXPECT_EQ(encode_payload(unknown), R"({"target":)" + t + R"(,"address":null,"disconnected_at":null,"peer_addresses":[]})");
    // Keys left out of an object, or elements missing from the end of an array, take the same
    // defaults as an explicit null address.
    for (const std::string& text : {R"({"target":)" + t + "}", "[" + t + ",null]", R"({"target":)" + t + R"(,"address":null})"})
        EXPECT_EQ(decode_payload<AddressResponsePayload>(text), unknown) << text;
    const auto two = decode_payload<AddressResponsePayload>("[" + t + R"(,"10.0.0.1:4433"])");
    EXPECT_EQ(two.address, "10.0.0.1:4433");
    EXPECT_EQ(two.disconnected_at, std::nullopt);

    AddressResponsePayload gone = unknown;
    gone.disconnected_at = 1700000000000;
    gone.peer_addresses = {types::PeerWithAddress{std::string(64, 'c'), {}}};
    EXPECT_EQ(decode_payload<AddressResponsePayload>(encode_payload(gone)), gone);

    // An object may hold the target alone, but an array of one element is refused. The others lack
    // the target, give null where a list is required, or have a peer without its "a" key.
    for (const std::string& bad : {"[" + t + "]", std::string(R"({"address":"1.2.3.4:5"})"),
                                   R"({"target":)" + t + R"(,"peer_addresses":null})",
                                   R"({"target":)" + t + R"(,"peer_addresses":[{"n":"x"}]})"})
        EXPECT_THROW(decode_payload<AddressResponsePayload>(bad), Error) << bad;
}

TEST(MeshForms, CheckinAndAddressUpdateShareOneForm) {
    SocialCheckinPayload checkin;
    checkin.node_id.fill(2);
    // The middle entry must survive the round trip as plain text: decoding does not check that an
    // address parses.
    checkin.addresses = {"10.0.0.1:4433", "not an address", "[2001:db8::1]:4433"};
    checkin.peer_addresses = {types::PeerWithAddress{std::string(64, 'd'), {"10.0.0.9:1"}}};
    const SocialAddressUpdatePayload update{checkin.node_id, checkin.addresses, checkin.peer_addresses};
    const std::string text = encode_payload(checkin);
    EXPECT_EQ(text, encode_payload(update));
    EXPECT_EQ(text, R"({"node_id":)" + ids(2) +
                        R"(,"addresses":["10.0.0.1:4433","not an address","[2001:db8::1]:4433"],"peer_addresses":[{"n":")" +
                        std::string(64, 'd') + R"(","a":["10.0.0.9:1"]}]})");
    EXPECT_EQ(decode_payload<SocialAddressUpdatePayload>(text), update);
    const std::string array = "[" + ids(2) + ",[],[]]";
    EXPECT_EQ(decode_payload<SocialCheckinPayload>(array).node_id, checkin.node_id);
    EXPECT_EQ(decode_payload<SocialAddressUpdatePayload>(array).node_id, checkin.node_id);

    // No key is optional in either record.
    for (const std::string& bad : {R"({"node_id":)" + ids(2) + R"(,"addresses":[]})",
                                   R"({"node_id":)" + ids(2) + R"(,"peer_addresses":[]})",
                                   std::string(R"({"addresses":[],"peer_addresses":[]})"), "[" + ids(2) + ",[]]",
                                   R"({"node_id":)" + ids(2, 33) + R"(,"addresses":[],"peer_addresses":[]})"}) {
        // Both types must refuse each body, since they share one form. The last body has all three
        // keys, so there it is the id itself that fails.
        EXPECT_THROW(decode_payload<SocialCheckinPayload>(bad), Error) << bad;
        EXPECT_THROW(decode_payload<SocialAddressUpdatePayload>(bad), Error) << bad;
    }
    try {
        (void)decode_payload<SocialAddressUpdatePayload>("[" + ids(2) + "]");
        ADD_FAILURE();
    } catch (const Error& e) {
        // Sharing a form must not blur the errors: the text names the type being decoded and the
        // three elements it expects, not the one it was given.
        EXPECT_THAT(e.what(), testing::HasSubstr("struct SocialAddressUpdatePayload with 3 elements"));
    }
}

}  // namespace
}  // namespace nimbrel::protocol
