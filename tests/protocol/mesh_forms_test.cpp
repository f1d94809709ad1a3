// Neighbour-list updates, address requests and disconnect notices: the frame
// of the address request example and the records' required keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<Bytes> framed_address_request(asio::any_io_executor ex) {
    auto p = make_pipe(ex);
    co_await write_typed_message(*p.send, MessageType::AddressRequest, AddressRequestPayload{});
    co_await p.send->finish();
    Bytes out(81);
    co_await p.recv->read_exact(out);
    std::uint8_t more[1];
    EXPECT_EQ(co_await p.recv->read_some(more), 0u);
    co_return out;
}

TEST(MeshForms, AddressRequestOfZerosIsA76ByteBody) {
    const auto wire = test::run_async(framed_address_request);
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
    EXPECT_EQ(text.substr(0, 9), R"({"seq":3,)");
    EXPECT_EQ(decode_payload<NodeListUpdatePayload>(text), diff);
    EXPECT_EQ(decode_payload<NodeListUpdatePayload>("[0,[],[],[],[]]"), NodeListUpdatePayload{});
    for (const char* bad : {R"({"seq":0,"n1_added":[],"n1_removed":[],"n2_added":[]})", "[0,[],[],[]]",
                            R"({"seq":-1,"n1_added":[],"n1_removed":[],"n2_added":[],"n2_removed":[]})"}) {
        EXPECT_THROW(decode_payload<NodeListUpdatePayload>(bad), Error) << bad;
    }
    EXPECT_THROW(decode_payload<SocialDisconnectNoticePayload>("{}"), Error);
    EXPECT_EQ(decode_payload<SocialDisconnectNoticePayload>(encode_payload(SocialDisconnectNoticePayload{})),
              SocialDisconnectNoticePayload{});
}

}  // namespace
}  // namespace nimbrel::protocol
