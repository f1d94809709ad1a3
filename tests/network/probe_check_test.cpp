// The anchor side of the NAT filter probe dials only the peer that asked:
// a request naming another node is answered false and probes nothing.
#include "net_fixture.hpp"
#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/protocol/payload.hpp"

namespace nimbrel::network::test {
namespace {

// Keeps what is written to it.
class CapturedSend final : public protocol::SendStream {
public:
    asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) override {
        data.insert(data.end(), bytes.begin(), bytes.end());
        co_return;
    }
    asio::awaitable<void> finish() override {
        finished = true;
        co_return;
    }
    void reset(std::uint64_t) noexcept override {}

    std::vector<std::uint8_t> data;
    bool finished = false;
};

// The reachable flag of a captured NatFilterProbeResult frame.
bool reachable_of(const CapturedSend& send) {
    const std::string body(send.data.begin() + 5, send.data.end());
    EXPECT_EQ(send.data.front(), static_cast<std::uint8_t>(protocol::MessageType::NatFilterProbeResult));
    return body.find("true") != std::string::npos;
}

using ProbeCheckTest = NetworkTest;

TEST_F(ProbeCheckTest, OnlyTheAuthenticatedRequesterIsProbed) {
    auto& requester = add_node();
    auto& victim = add_node();
    ASSERT_TRUE(start_accept_loop(requester.net));
    ASSERT_TRUE(start_accept_loop(victim.net));
    auto slots = std::make_shared<connection::NatFilterProbeSlots>();

    // Naming someone else: false at once, and the other node sees no dial.
    CapturedSend refused;
    run(connection::handle_nat_filter_probe(transport_pool.io.get_executor(), *clock, refused,
                                            protocol::NatFilterProbePayload{victim.net->node_id},
                                            requester.net->node_id, victim.bind, slots));
    EXPECT_FALSE(reachable_of(refused));
    settle(100ms);
    EXPECT_TRUE(logged("Accepted connection (ephemeral)").empty());

    // Naming itself: probed from another port, and reachable on loopback.
    CapturedSend probed;
    run(connection::handle_nat_filter_probe(transport_pool.io.get_executor(), *clock, probed,
                                            protocol::NatFilterProbePayload{requester.net->node_id},
                                            requester.net->node_id, requester.bind, slots));
    EXPECT_TRUE(reachable_of(probed));
    EXPECT_TRUE(probed.finished);
}

}  // namespace
}  // namespace nimbrel::network::test
