// trigger_rebalance and worm_lookup through the command table.
#include "network/network_fixture.hpp"
#include "nimbrel/node/diagnostics.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/worm.hpp"

namespace nimbrel::desktop::testing {
namespace {

// Runs the two commands against a node linked to at most one scripted peer. The rebalance test
// compares the reported connection count before and after a link. The lookup test lets the peer
// answer worm queries with a direct hit, a hit on another node or no hit, and checks how each
// reply shows in the command's JSON.
class RebalanceWorm : public NetworkCommandsTest {};

TEST_F(RebalanceWorm, RebalanceAnswersTheMeshCountAndLeavesTheCycleTimeAlone) {
    EXPECT_EQ(f.ok("trigger_rebalance"), "Rebalance complete \u2014 0 connections");
    auto& linked = add_node();
    link_to(linked);
    EXPECT_EQ(f.ok("trigger_rebalance"), "Rebalance complete \u2014 1 connections");
    // Two triggered runs have finished by now, and the recorded time is still 0.
    EXPECT_EQ(node::timer_state(node()).rebalance_last_ms, 0u);
}

TEST_F(RebalanceWorm, WormLookupReportsWhereTheNodeWasFound) {
    auto& peer = add_node();
    link_to(peer);
    const NodeId direct = transport::SecretKey::generate().public_key();
    const NodeId via_other = transport::SecretKey::generate().public_key();
    const NodeId other = transport::SecretKey::generate().public_key();
    const NodeId missing = transport::SecretKey::generate().public_key();
    const NodeId reporter = peer.id();
    // Ids are captured by value, so the handler's copy does not depend on this test's locals.
    peer.handler->set_answer([=](protocol::MessageType type, const std::string& body,
                                 const NodeId&) -> std::optional<std::vector<std::uint8_t>> {
        if (type != protocol::MessageType::WormQuery) return std::nullopt;
        const auto q = json::read<protocol::WormQueryPayload>(body);
        protocol::WormResponsePayload r;
        // The reply carries the query's own id back.
        r.worm_id = q.worm_id;
        r.reporter = reporter;
        // A target matching neither branch, such as missing, gets a reply without a found id or
        // addresses.
        if (q.target == direct) {
            r.found = true;
            r.found_id = direct;
            r.addresses = {"192.0.2.4:4433", "not an address, kept"};
        } else if (q.target == via_other) {
            r.found = true;
            // The found id differs from the target; this difference is what fills foundVia below.
            r.found_id = other;
            r.addresses = {"192.0.2.5:4433"};
        }
        return frame_of(protocol::MessageType::WormResponse, protocol::encode_payload(r));
    });

    const Json found = f.ok("worm_lookup", {{"nodeIdHex", hex(direct)}});
    EXPECT_EQ(found["nodeId"], hex(direct));
    EXPECT_EQ(found["addresses"], Json::array({"192.0.2.4:4433", "not an address, kept"}));
    EXPECT_EQ(found["reporter"], hex(reporter));
    EXPECT_EQ(found["foundVia"], nullptr);

    const Json via = f.ok("worm_lookup", {{"nodeIdHex", hex(via_other)}});
    EXPECT_EQ(via["nodeId"], hex(via_other));
    EXPECT_EQ(via["foundVia"], hex(other));

    EXPECT_EQ(f.ok("worm_lookup", {{"nodeIdHex", hex(missing)}}), nullptr);
    // 62 digits decode to 31 bytes, so the length is refused; 63 digits cannot be paired and fail
    // while decoding.
    EXPECT_EQ(f.error("worm_lookup", {{"nodeIdHex", hex(missing).substr(0, 62)}}), "expected 32 bytes, got 31");
    EXPECT_EQ(f.error("worm_lookup", {{"nodeIdHex", hex(missing).substr(1)}}), "Odd number of digits");
}

}  // namespace
}  // namespace nimbrel::desktop::testing
