// Registering with an anchor: the address list's order, the one-way
// registration over a session, and the filter test made only while this
// node's filtering is unknown (a failed test fails nothing).
#include "nimbrel/network/anchor_register.hpp"

#include "net_fixture.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::network::test {
namespace {

TEST(AnchorRegisterAddressesTest, AdvertisedFirstThenUpnpThenTheEndpointsOwnEachOnce) {
    const auto lan = *storage::parse_socket_addr("192.168.1.5:4433");
    const auto loop = *storage::parse_socket_addr("127.0.0.1:4433");
    const transport::EndpointAddr current{{}, {lan, loop}};
    const auto upnp = *storage::parse_socket_addr("203.0.113.7:5000");
    struct Case {
        std::optional<types::SocketAddr> upnp;
        std::optional<std::string> advertised;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"127.0.0.1:4433", "192.168.1.5:4433"}},
        {upnp, std::nullopt, {"203.0.113.7:5000", "127.0.0.1:4433", "192.168.1.5:4433"}},
        {upnp, "198.51.100.2:4433", {"198.51.100.2:4433", "203.0.113.7:5000", "127.0.0.1:4433", "192.168.1.5:4433"}},
        // Already listed: neither is added twice nor moved to the front.
        {lan, "127.0.0.1:4433", {"127.0.0.1:4433", "192.168.1.5:4433"}},
    };
    for (const auto& c : cases) EXPECT_EQ(anchor_register_addresses(current, c.upnp, c.advertised), c.expected);
}

class AnchorRegisterTest : public NetworkTest {};

TEST_F(AnchorRegisterTest, RegistersOverASessionAndTestsFilteringOnlyWhileUnknown) {
    auto& node = add_node();
    auto& anchor = add_node();
    ASSERT_TRUE(start_accept_loop(anchor.net));
    const auto anchor_id = anchor.net->node_id;
    const Outbound out = outbound_of(*node.net);

    EXPECT_THROW(
        {
            try {
                run(send_anchor_register(out, anchor_id));
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "anchor peer not connected (mesh or session)");
                throw;
            }
        },
        Error);

    auto conn = dial(node, anchor);
    run(node.net->conn_handle.add_session(anchor_id, conn, types::SessionReachMethod::Direct, std::nullopt));
    // The anchor here answers every request with a byte that is no reply:
    // the filter test fails, the registration does not.
    run(send_anchor_register(out, anchor_id));
    ASSERT_TRUE(drive_until([&] { return anchor.handler->uni_count() == 1 && anchor.handler->bi_count() == 1; }));
    {
        std::lock_guard lock(anchor.handler->mutex);
        EXPECT_EQ(anchor.handler->uni.front(), std::make_pair(node.net->node_id, protocol::MessageType::AnchorRegister));
        EXPECT_EQ(anchor.handler->bi.front().second, protocol::MessageType::NatFilterProbe);
    }
    ASSERT_TRUE(drive_until([&] { return !logged("NAT filter probe request failed").empty(); }));
    EXPECT_EQ(logged("Registered with anchor").size(), 1u);

    // Once the filtering is known, a registration makes no test.
    node.net->conn_handle.set_nat_filtering(types::NatFiltering::Open);
    ASSERT_TRUE(drive_until([&] {
        return run(node.net->conn_handle.nat_filtering()) == types::NatFiltering::Open;
    }));
    run(send_anchor_register(out, anchor_id));
    ASSERT_TRUE(drive_until([&] { return anchor.handler->uni_count() == 2; }));
    settle(100ms);
    EXPECT_EQ(anchor.handler->bi_count(), 1u);
}

}  // namespace
}  // namespace nimbrel::network::test
