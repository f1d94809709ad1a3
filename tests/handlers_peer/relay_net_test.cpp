// Relay introductions between real nodes on 127.0.0.1: every row of the
// requester's outcome table, the duplicate window on the virtual clock, and
// the target's punch back to the requester.
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>

#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "peer_fixture.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

using protocol::RelayIntroducePayload;
using protocol::RelayIntroduceResultPayload;

// On loopback the endpoint's own addresses are filtered out of an answer;
// a target's UPnP address is what stands for them.
const SocketAddr kTargetUpnp = addr("192.0.2.50", 4433);
const SocketAddr kChainTargetUpnp = addr("192.0.2.51", 4433);

class RelayNetTest : public PeerNetTest {
protected:
    RelayIntroduceResultPayload introduce(transport::Connection via, const protocol::RequestId& id,
                                          const NodeId& requester, const NodeId& target, std::uint8_t ttl = 0) {
        // No addresses of its own: a punch back may only ever dial what the
        // relay recorded for the sender, a loopback address.
        RelayIntroducePayload intro{id, target, requester, {}, ttl, "eim", "open"};
        auto reply = ask(std::move(via), MessageType::RelayIntroduce, intro);
        EXPECT_EQ(reply.type, MessageType::RelayIntroduceResult);
        EXPECT_TRUE(reply.finished);
        return reply.as<RelayIntroduceResultPayload>();
    }
    void profile(PeerNode& n, std::optional<SocketAddr> upnp) {
        with_manager(n, [&](ConnectionManager& m) {
            m.upnp_external_addr = upnp;
            m.nat_mapping = types::NatMapping::Eim;
            m.nat_filtering = types::NatFiltering::PortRestricted;
        });
    }
};

TEST_F(RelayNetTest, TheRequesterGetsTheAnswerOfEachRowOfTheOutcomeTable) {
    auto& requester = add_node();
    auto& relay = add_node();
    auto& target = add_node();
    auto& chain = add_node();
    auto& far = add_node();
    // A target whose dispatch answers an introduction with another type.
    auto& odd = add_node(false, [](CaseTable& t) {
        t.add_request(MessageType::RelayIntroduce, [](RequestCall call) -> asio::awaitable<void> {
            co_await protocol::write_typed_message(*call.stream.send, MessageType::AddressResponse,
                                                   protocol::AddressResponsePayload{});
            co_await call.stream.send->finish();
        });
    }, false);
    profile(target, kTargetUpnp);
    profile(far, kChainTargetUpnp);
    auto [rt, tr] = link(requester, target);
    auto [rx, xr] = link(requester, relay);
    link(relay, target);
    link(relay, chain);
    link(chain, far);
    link(relay, odd);
    const NodeId ghost = id_of(66);  // reported by the chain link, reachable by no one
    with_db(relay, [&](storage::Storage& db) { db.set_peer_n1(chain.id, {far.id, ghost}); });
    const std::string target_seen = storage::socket_addr_text(target.addr());
    const std::string far_seen = storage::socket_addr_text(far.addr());

    struct Row {
        const char* name;
        transport::Connection via;
        NodeId target;
        std::uint8_t ttl;
        RelayIntroduceResultPayload expected;
    };
    const std::vector<Row> rows = {
        {"asked the target", rt, target.id, 0,
         {rid(1), true, {storage::socket_addr_text(kTargetUpnp)}, false, std::nullopt, "eim", "port_restricted"}},
        {"forwarded to the target", rx, target.id, 0,
         {rid(2), true, {target_seen, storage::socket_addr_text(kTargetUpnp)}, true, std::nullopt, "eim",
          "port_restricted"}},
        {"forwarded through a chain", rx, far.id, 2,
         {rid(3), true, {far_seen, storage::socket_addr_text(kChainTargetUpnp)}, true, std::nullopt, "eim",
          "port_restricted"}},
        {"no route, ttl 0", rx, far.id, 0,
         RelayIntroduceResultPayload::refusal(rid(4), "relay forward failed: target not found")},
        {"no route at all", rx, id_of(77), 3,
         RelayIntroduceResultPayload::refusal(rid(5), "relay forward failed: target not found")},
        {"every chain link refused: the last one's refusal, with the relay's flag", rx, ghost, 2,
         {rid(8), false, {}, true, "relay forward failed: target not found", std::nullopt, std::nullopt}},
        {"the forward failed", rx, odd.id, 0,
         RelayIntroduceResultPayload::refusal(rid(6), "relay forward failed: expected RelayIntroduceResult")},
    };
    for (const auto& row : rows) {
        auto got = introduce(row.via, row.expected.intro_id, requester.id, row.target, row.ttl);
        EXPECT_EQ(got, row.expected) << row.name;
    }
    // The relay's flag is a snapshot of its pipe count.
    with_manager(relay, [](ConnectionManager& m) { m.active_relay_pipes->store(m.max_relay_pipes); });
    EXPECT_FALSE(introduce(rx, rid(7), requester.id, target.id).relay_available);
    EXPECT_EQ(introduce(rx, rid(7), requester.id, target.id),
              RelayIntroduceResultPayload::refusal(rid(7), "duplicate intro"));
    EXPECT_TRUE(drive_until([&] {
        for (auto& e : relay.activity()) {
            if (e == "Forwarded introduction " + types::id_to_hex(requester.id).substr(0, 8) + " -> " +
                         types::id_to_hex(target.id).substr(0, 8))
                return true;
        }
        return false;
    }));
}

TEST_F(RelayNetTest, AnIdIsADuplicateFor29999MsAfterItWasFirstAcceptedAndNewAt30000) {
    auto& requester = add_node();
    auto& target = add_node();
    profile(target, kTargetUpnp);
    auto [rt, tr] = link(requester, target);
    EXPECT_TRUE(introduce(rt, rid(1), requester.id, target.id).accepted);
    clock->advance(29'999ms);
    EXPECT_EQ(introduce(rt, rid(1), requester.id, target.id).reject_reason, "duplicate intro");
    clock->advance(1ms);  // 30,000 ms after the accepted one; the refused repeat moved nothing
    EXPECT_TRUE(introduce(rt, rid(1), requester.id, target.id).accepted);
    clock->advance(29'999ms);
    EXPECT_EQ(introduce(rt, rid(1), requester.id, target.id).reject_reason, "duplicate intro");
}

TEST_F(RelayNetTest, TheTargetPunchesBackToTheRequesterAndKeepsTheSessionWithItsClaimedNatProfile) {
    auto& requester = add_node();
    auto& relay = add_node();
    auto& target = add_node();
    profile(target, kTargetUpnp);
    accept_and_keep(requester);  // keeps the punched connection, answers nothing on it
    auto [rx, xr] = link(requester, relay);
    link(relay, target);
    // The target has never recorded the requester: its proven profile is kept all the same.
    EXPECT_TRUE(introduce(rx, rid(1), requester.id, target.id).accepted);
    const std::string done = "Target-side hole punch succeeded to " + types::id_to_hex(requester.id).substr(0, 8);
    EXPECT_TRUE(drive_until([&] {
        for (auto& e : target.activity()) {
            if (e == done) return true;
        }
        return false;
    }));
    with_manager(target, [&](ConnectionManager& m) {
        ASSERT_EQ(m.sessions.count(requester.id), 1u);
        EXPECT_EQ(m.sessions.at(requester.id).reach_method, types::SessionReachMethod::Holepunch);
        // Only loopback addresses were offered: none is usable for the session.
        EXPECT_FALSE(m.sessions.at(requester.id).remote_addr);
    });
    types::NatProfile stored;
    with_db(target, [&](storage::Storage& db) { stored = db.get_peer_nat_profile(requester.id); });
    EXPECT_EQ(stored.mapping, types::NatMapping::Eim);
    EXPECT_EQ(stored.filtering, types::NatFiltering::Open);

    // While the first punch back is still busy with its initial exchange,
    // another introduction of the same requester starts no second one.
    EXPECT_TRUE(introduce(rx, rid(2), requester.id, target.id).accepted);
    EXPECT_TRUE(drive_until([&] { return !logged("Punch back not started").empty(); }));
    EXPECT_EQ(target.services->tasks->running(), 1u);
}

TEST_F(RelayNetTest, APunchBackDialsAtMostSixteenUsableAddressesOfTheRequestersClaim) {
    auto& sender = add_node();
    auto& target = add_node();
    auto& requester = add_node();  // a real key, reached at none of the addresses named
    profile(target, kTargetUpnp);
    auto [st, ts] = link(sender, target);
    // 40 listening sockets on loopback, named after addresses no one may be
    // dialled at and a few that are no address at all.
    std::vector<asio::ip::udp::socket> listeners;
    std::vector<std::string> claimed = {"169.254.1.1:4433", "172.16.0.9:4433", "[fe80::1]:4433", "0.0.0.0:4433",
                                        "not an address", "127.0.0.1:notaport"};
    for (int i = 0; i < 40; ++i) {
        auto& l = listeners.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        claimed.push_back(storage::socket_addr_text(l.local_endpoint()));
        if (i == 0) claimed.push_back(claimed.back());  // named twice, dialled as one
    }
    RelayIntroducePayload intro{rid(1), target.id, requester.id, claimed, 0, "eim", "open"};
    EXPECT_TRUE(ask(st, MessageType::RelayIntroduce, intro).as<RelayIntroduceResultPayload>().accepted);
    auto dialled_now = [&] {
        std::vector<bool> out;
        for (auto& l : listeners) out.push_back(l.available() > 0);
        return out;
    };
    // Every address of an attempt is dialled at once: once sixteen have
    // been, a while longer shows whether more are.
    EXPECT_TRUE(drive_until([&] {
        const auto d = dialled_now();
        return std::count(d.begin(), d.end(), true) >= 16;
    }));
    const auto until = std::chrono::steady_clock::now() + 500ms;
    drive_until([&] { return std::chrono::steady_clock::now() > until; });
    const std::vector<bool> dialled = dialled_now();
    const std::vector<bool> first_sixteen = [] {
        std::vector<bool> v(40, false);
        std::fill(v.begin(), v.begin() + 16, true);
        return v;
    }();
    EXPECT_EQ(dialled, first_sixteen);
}

TEST_F(RelayNetTest, AClaimedNatProfileOfARequesterThatCannotBeReachedIsNotStored) {
    auto& sender = add_node();
    auto& target = add_node();
    auto [st, ts] = link(sender, target);
    with_db(target, [&](storage::Storage& db) { db.add_peer(id_of(55)); });
    // Names a requester that is nowhere: the punch finds no one to prove it.
    EXPECT_TRUE(introduce(st, rid(1), id_of(55), target.id).accepted);
    EXPECT_TRUE(drive_until([&] { return target.services->tasks->running() == 0; }));
    types::NatProfile stored{types::NatMapping::Eim, types::NatFiltering::Open};
    with_db(target, [&](storage::Storage& db) { stored = db.get_peer_nat_profile(id_of(55)); });
    EXPECT_EQ(stored.mapping, types::NatMapping::Unknown);
    EXPECT_EQ(stored.filtering, types::NatFiltering::Unknown);
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
