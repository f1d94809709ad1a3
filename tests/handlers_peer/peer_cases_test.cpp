// The peer cases that need no second node, called directly on an in-memory
// stream: address requests and check-ins, mesh preference, the anchor's
// registrations and referrals, the address filter, and the seen-id tables
// of introductions and probes under a flood.
#include <set>

#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/handlers/relay_introduce.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "peer_fixture.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

// Each test prepares state in the database and the connection manager, runs one handler coroutine
// to its end, then checks the reply together with what the handler left behind in that state.
// Requests go through the fixture's `call`, which feeds the handler one end of an in-memory pipe
// and reads the answer from the other; pushes carry no stream and show up through the manager
// alone. Several tests loop over rows of a table, and some rows share one manager, so their order
// and the resets between them matter. Timeouts and expiry are driven by advancing a virtual clock.
// The id `id_of(0xFFF)` is the manager's own node.
const NodeId kAsker = id_of(1);
const NodeId kTarget = id_of(2);

// Both timestamps get the same value, so a test sees `last_seen` whichever of the two a handler
// reports. The single peer address, for node 9, works as a marker: finding it in a reply or a
// stored row shows that it came from this route.
types::SocialRouteEntry route(const NodeId& node, types::SocialStatus status, std::vector<SocketAddr> addresses,
                              std::int64_t last_seen) {
    types::SocialRouteEntry r;
    r.node_id = node;
    r.addresses = std::move(addresses);
    r.peer_addresses = {{types::id_to_hex(id_of(9)), {"198.51.100.9:4433"}}};
    r.status = status;
    r.last_connected_ms = last_seen;
    r.last_seen_ms = last_seen;
    return r;
}

// Every row seeds what is known about a target, asks for its address, and then checks both the
// answer and whether the asker was stored as a reconnect watcher.
TEST_F(CaseTest, AddressRequestsAnswerFromTheMeshRecordOrRouteAndWatchOnlyDisconnectedRoutes) {
    struct Case {
        const char* name;
        bool connected;
        bool record;
        // Empty means that no route is stored at all, which is a different case from a route with
        // an empty address list.
        std::optional<types::SocialStatus> route;
        std::vector<SocketAddr> route_addresses;
        std::optional<std::string> address;
        std::optional<std::uint64_t> disconnected_at;
        bool peer_addresses;
        bool watcher;
    };
    const std::vector<Case> cases = {
        {"nothing known", false, false, std::nullopt, {}, std::nullopt, std::nullopt, false, false},
        {"record only", false, true, std::nullopt, {}, "192.0.2.1:1000", std::nullopt, false, false},
        {"connected, disconnected route", true, true, types::SocialStatus::Disconnected, {}, "192.0.2.1:1000",
         std::nullopt, false, false},
        {"connected, no record", true, false, std::nullopt, {}, std::nullopt, std::nullopt, false, false},
        {"disconnected route", false, true, types::SocialStatus::Disconnected, {addr("192.0.2.2", 2000)},
         std::nullopt, 1234, true, true},
        {"online route", false, true, types::SocialStatus::Online, {addr("192.0.2.2", 2000)}, "192.0.2.2:2000",
         std::nullopt, true, false},
        {"online route without addresses", false, true, types::SocialStatus::Online, {}, std::nullopt, std::nullopt,
         true, false},
    };
    int n = 100;
    for (const auto& c : cases) {
        // A fresh target for each row keeps records, routes and watchers stored for earlier rows
        // out of this one's result.
        const NodeId target = id_of(n++);
        auto m = make();
        if (c.record) with_db([&](storage::Storage& db) { db.upsert_peer(target, {addr("192.0.2.1", 1000)}, {}); });
        if (c.route) with_db([&](storage::Storage& db) { db.upsert_social_route(route(target, *c.route, c.route_addresses, 1234)); });
        // The connection is accepted without an address, so an address in a connected row's reply
        // can come from the stored record alone.
        if (c.connected) with_manager(m, [&](ConnectionManager& cm) { cm.accept_connection(target, {}, std::nullopt); });

        auto reply = call(m, kAsker, MessageType::AddressRequest, protocol::AddressRequestPayload{target},
                          handle_address_request);
        // This has to stop the test on failure, because the decoding below needs a body of the
        // right type.
        ASSERT_EQ(reply.type, MessageType::AddressResponse) << c.name;
        // `finished` is set when a read after the reply's frame returns zero bytes, so this checks
        // that the handler ended the stream and sent nothing more.
        EXPECT_TRUE(reply.finished) << c.name;
        auto answer = reply.as<protocol::AddressResponsePayload>();
        EXPECT_EQ(answer.target, target) << c.name;
        EXPECT_EQ(answer.address, c.address) << c.name;
        EXPECT_EQ(answer.disconnected_at, c.disconnected_at) << c.name;
        EXPECT_EQ(answer.peer_addresses.size(), c.peer_addresses ? 1u : 0u) << c.name;
        auto watchers = with_db([&](storage::Storage& db) { return db.get_reconnect_watchers(target); });
        // The watcher is the node that asked, stored under the target it asked about. The whole
        // list is compared, so an extra watcher fails too.
        EXPECT_EQ(watchers, c.watcher ? std::vector<NodeId>{kAsker} : std::vector<NodeId>{}) << c.name;
    }
}

TEST_F(CaseTest, ACheckInIsStoredOnlyForTheAuthenticatedPeerItselfAndAlwaysAnswered) {
    auto m = make();
    // Both routes start as Disconnected, so a change to Online shows that a check-in was stored,
    // and an unchanged status shows that it was not.
    with_db([&](storage::Storage& db) {
        db.upsert_social_route(route(kAsker, types::SocialStatus::Disconnected, {addr("192.0.2.1", 1)}, 5));
        db.upsert_social_route(route(kTarget, types::SocialStatus::Disconnected, {addr("192.0.2.1", 1)}, 5));
    });
    // Node 7 here differs from node 9 in the seeded routes, which lets the checks below tell a
    // replaced peer list from an untouched one.
    const std::vector<types::PeerWithAddress> peers = {{types::id_to_hex(id_of(7)), {"203.0.113.1:9"}}};
    struct Case {
        NodeId named;
        std::vector<std::string> addresses;
        bool stored;
    };
    const std::vector<Case> cases = {
        {kTarget, {"203.0.113.5:5"}, false},                   // names another node: a claim, not stored
        {kAsker, {"not an address", "also not"}, true},         // all texts dropped, route still refreshed
        {kAsker, {"203.0.113.5:5", "bad"}, true},
    };
    for (const auto& c : cases) {
        auto reply = call(m, kAsker, MessageType::SocialCheckin,
                          protocol::SocialCheckinPayload{c.named, c.addresses, peers}, handle_social_checkin);
        ASSERT_EQ(reply.type, MessageType::SocialCheckin);
        auto answer = reply.as<protocol::SocialCheckinPayload>();
        // The answer names the manager's own node, not the one that checked in.
        EXPECT_EQ(answer.node_id, id_of(0xFFF));
        EXPECT_TRUE(answer.peer_addresses.empty());
        // The dereference relies on both nodes having a route from the setup above. A row naming
        // some other node would need one as well.
        auto stored = with_db([&](storage::Storage& db) { return *db.get_social_route(c.named); });
        if (c.stored) {
            EXPECT_EQ(stored.status, types::SocialStatus::Online);
            EXPECT_EQ(stored.peer_addresses, peers);
            std::vector<SocketAddr> parsed;
            for (auto& t : c.addresses) {
                if (auto a = storage::parse_socket_addr(t)) parsed.push_back(*a);
            }
            EXPECT_EQ(stored.addresses, parsed);
        } else {
            EXPECT_EQ(stored.status, types::SocialStatus::Disconnected);
            EXPECT_NE(stored.peer_addresses, peers);
        }
    }
    // A node without a route stores nothing and is answered all the same.
    auto reply = call(m, id_of(3), MessageType::SocialCheckin, protocol::SocialCheckinPayload{id_of(3), {}, peers},
                      handle_social_checkin);
    EXPECT_EQ(reply.type, MessageType::SocialCheckin);
    // A check-in refreshes an existing route but does not create one.
    EXPECT_FALSE(with_db([&](storage::Storage& db) { return db.has_social_route(id_of(3)); }));
}

TEST_F(CaseTest, MeshPreferenceFillsThePreferredSlotsUpToTheLimitAndNamesWhyItRefuses) {
    // The limit depends on the resource mode: 3 preferred slots for a low-resource node, 10
    // otherwise.
    for (bool low : {false, true}) {
        auto m = make(low);
        const std::size_t limit = low ? 3 : 10;
        // This fills all slots but one, 2 of 3 or 9 of 10, so that the next accepted request lands
        // exactly on the limit.
        for (std::size_t i = 0; i + 1 < limit; ++i) {
            with_manager(m, [&](ConnectionManager& cm) {
                cm.accept_connection(id_of(200 + static_cast<int>(i)), {}, std::nullopt);
                // The slot kind is set directly in memory, without going through the handler whose
                // counting is under test.
                cm.connections.at(id_of(200 + static_cast<int>(i))).slot_kind = types::PeerSlotKind::Preferred;
            });
        }
        const NodeId last = id_of(300), late = id_of(301), stranger = id_of(302);
        with_manager(m, [&](ConnectionManager& cm) {
            cm.accept_connection(last, {}, std::nullopt);
            cm.accept_connection(late, {}, std::nullopt);
        });
        auto ask = [&](const NodeId& who, bool requesting) {
            return call(m, who, MessageType::MeshPrefer, protocol::MeshPreferPayload{requesting, false, std::nullopt},
                        handle_mesh_prefer);
        };
        // The handler ends the stream without writing a byte, and `read_reply` then leaves the
        // type empty.
        EXPECT_FALSE(ask(last, false).type) << "a request that is not one gets no reply";

        auto accepted = ask(last, true).as<protocol::MeshPreferPayload>();
        // The reply reuses the request's payload type: not requesting, accepted, no reject reason.
        EXPECT_EQ(accepted, (protocol::MeshPreferPayload{false, true, std::nullopt}));
        const std::string full = "preferred slots full (" + std::to_string(limit) + "/" + std::to_string(limit) + ")";
        // `late` is connected just as `last` was, so the full slots are what turns it away. The
        // text gives used and allowed slots, for example "(3/3)".
        EXPECT_EQ(ask(late, true).as<protocol::MeshPreferPayload>().reject_reason, full);
        // Already preferred, at the limit: refused the same way.
        EXPECT_EQ(ask(last, true).as<protocol::MeshPreferPayload>().reject_reason, full);
        // The slots are full at this point too, so this also fixes the order of the checks: a
        // missing connection is reported before a lack of slots.
        EXPECT_EQ(ask(stranger, true).as<protocol::MeshPreferPayload>().reject_reason, "not connected");

        // An acceptance changes two places, the slot kind in the manager and the preferred mark in
        // the database. A refusal must leave both as they were.
        with_manager(m, [&](ConnectionManager& cm) {
            EXPECT_EQ(cm.connections.at(last).slot_kind, types::PeerSlotKind::Preferred);
            EXPECT_EQ(cm.connections.at(late).slot_kind, types::PeerSlotKind::Local);
        });
        EXPECT_TRUE(with_db([&](storage::Storage& db) { return db.is_preferred_peer(last); }));
        EXPECT_FALSE(with_db([&](storage::Storage& db) { return db.is_preferred_peer(late); }));
    }
}

TEST_F(CaseTest, ATcpPunchRunsOnlyForAStoredPublicPostOnAnHttpNodeAndABareIp) {
    auto m = make();
    types::Post open_post;
    open_post.author = kTarget;
    open_post.content = "public";
    // Copied from the public post, so both have the same author. What should decide the outcome is
    // the visibility stored with each.
    types::Post closed_post = open_post;
    closed_post.content = "for one reader";
    const types::PostId open_id = id_of(40), closed_id = id_of(41), missing_id = id_of(42);
    with_db([&](storage::Storage& db) {
        db.store_post_with_visibility(open_id, open_post, types::PostVisibility{types::PostVisibility::Public{}});
        db.store_post_with_visibility(closed_id, closed_post,
                                      types::PostVisibility{types::PostVisibility::Encrypted{{}}});
    });
    struct Case {
        const char* name;
        bool http;
        types::PostId post;
        const char* browser_ip;
        bool success;
    };
    // Each of the first four rows breaks one condition and meets the others, so every refusal can
    // be traced to a single check.
    const std::vector<Case> cases = {
        {"not an HTTP node", false, open_id, "127.0.0.1", false},
        {"post not stored", true, missing_id, "127.0.0.1", false},
        {"encrypted post", true, closed_id, "127.0.0.1", false},
        {"address with a port", true, open_id, "127.0.0.1:80", false},
        {"punched over IPv4", true, open_id, "127.0.0.1", true},
        {"punched over IPv6", true, open_id, "::1", true},
    };
    for (const auto& c : cases) {
        // The rows share one manager, so the flag is set anew each time. The HTTP address is
        // present even when the flag is false, so having an address is not enough to be taken for
        // an HTTP node.
        with_manager(m, [&](ConnectionManager& cm) {
            cm.http_capable = c.http;
            cm.http_addr = "192.0.2.80:8080";
        });
        // The final `true` makes `call` drive the loop in real time, because the punch waits on
        // real sockets. With no error string passed, a handler that throws fails the test, so
        // refusals must arrive as ordinary replies.
        auto reply = call(m, kAsker, MessageType::TcpPunchRequest, protocol::TcpPunchRequestPayload{c.browser_ip, c.post},
                          handle_tcp_punch_request, nullptr, true);
        ASSERT_EQ(reply.type, MessageType::TcpPunchResult) << c.name;
        auto result = reply.as<protocol::TcpPunchResultPayload>();
        EXPECT_EQ(result.success, c.success) << c.name;
        EXPECT_EQ(result.http_addr, c.success ? std::optional<std::string>("192.0.2.80:8080") : std::nullopt) << c.name;
    }
}

// Adds the anchor role to the case fixture, with helpers that register a node, ask for referrals
// and count the manager's list.
class AnchorCaseTest : public CaseTest {
protected:
    ManagerHandle anchor(bool is_anchor = true) {
        auto m = make();
        with_manager(m, [&](ConnectionManager& cm) { cm.is_anchor->store(is_anchor); });
        return m;
    }
    // A push has no reply to read, so the handler is simply run to its end and its effect is
    // looked up in the manager.
    void push_register(const ManagerHandle& m, const NodeId& sender, protocol::AnchorRegisterPayload payload) {
        run(handle_anchor_register_push(PushCall{{m, sender, {}}, MessageType::AnchorRegister, body_of_payload(payload)}));
    }
    // `sender` is the authenticated peer and `requester` the node named in the payload. They are
    // separate so that a test can have one node ask in another's name.
    std::vector<protocol::AnchorReferral> referrals(const ManagerHandle& m, const NodeId& sender,
                                                    const NodeId& requester) {
        auto reply = call(m, sender, MessageType::AnchorReferralRequest,
                          protocol::AnchorReferralRequestPayload{requester, {"198.51.100.1:1"}},
                          handle_anchor_referral_request);
        EXPECT_EQ(reply.type, MessageType::AnchorReferralResponse);
        return reply.as<protocol::AnchorReferralResponsePayload>().referrals;
    }
    std::size_t listed(const ManagerHandle& m) {
        std::size_t n = 0;
        with_manager(m, [&](ConnectionManager& cm) { n = cm.referrals.size(); });
        return n;
    }
};

TEST_F(AnchorCaseTest, RegistrationsCountOnlyFromConnectedPeersNamingThemselvesOnAnAnchor) {
    auto m = anchor();
    const NodeId peer = id_of(10), other = id_of(11);
    with_manager(m, [&](ConnectionManager& cm) {
        cm.accept_connection(peer, {}, std::nullopt);
        cm.accept_connection(other, {}, std::nullopt);
    });
    push_register(m, peer, {other, {"198.51.100.2:2"}});  // names another node
    EXPECT_EQ(listed(m), 0u);
    push_register(m, id_of(12), {id_of(12), {}});  // not connected
    EXPECT_EQ(listed(m), 0u);
    push_register(m, peer, {peer, {"198.51.100.2:2"}});
    with_manager(m, [&](ConnectionManager& cm) {
        EXPECT_EQ(cm.referrals.at(peer).addresses, std::vector<std::string>{"198.51.100.2:2"});
        // Set by hand so that the reset to 0 by the next registration can be seen.
        cm.referrals.at(peer).use_count = 2;
    });
    // Stored addresses win over the payload's; a second registration resets the count.
    with_db([&](storage::Storage& db) { db.upsert_peer(peer, {addr("192.0.2.8", 8)}, {}); });
    push_register(m, peer, {peer, {"198.51.100.2:2"}});
    with_manager(m, [&](ConnectionManager& cm) {
        EXPECT_EQ(cm.referrals.at(peer).addresses, std::vector<std::string>{"192.0.2.8:8"});
        EXPECT_EQ(cm.referrals.at(peer).use_count, 0u);
    });

    // The peer is connected and names itself here as well, yet a manager that is not an anchor
    // lists nothing.
    auto plain = anchor(false);
    with_manager(plain, [&](ConnectionManager& cm) { cm.accept_connection(peer, {}, std::nullopt); });
    push_register(plain, peer, {peer, {}});
    EXPECT_EQ(listed(plain), 0u);
}

TEST_F(AnchorCaseTest, ReferralRepliesNeverHoldTheRequesterTheAnchorOrADuplicate) {
    auto m = anchor();
    const NodeId requester = id_of(20), liar = id_of(21);
    // Candidates come from both the mesh connections and the referral list. Node 22 is in both,
    // which would give a duplicate if the two were merely joined.
    with_manager(m, [&](ConnectionManager& cm) {
        cm.accept_connection(requester, {}, addr("192.0.2.20", 20));
        cm.accept_connection(liar, {}, addr("192.0.2.21", 21));
        cm.accept_connection(id_of(22), {}, addr("192.0.2.22", 22));
        cm.accept_connection(id_of(23), {}, std::nullopt);  // no address: never offered
        // A registered entry that is also a mesh peer, and entries naming the
        // requester and the anchor itself.
        cm.referrals[id_of(22)] = {std::nullopt, {"192.0.2.22:22"}, id_of(22), 5, 0};
        cm.referrals[cm.our_node_id] = {std::nullopt, {"192.0.2.99:99"}, cm.our_node_id, 6, 0};
    });
    auto first = referrals(m, requester, requester);
    std::set<NodeId> seen;
    for (const auto& r : first) {
        EXPECT_NE(r.node_id, requester);
        EXPECT_NE(r.node_id, id_of(0xFFF));
        EXPECT_NE(r.node_id, id_of(23));
        EXPECT_TRUE(seen.insert(r.node_id).second) << "twice: " << types::id_to_hex(r.node_id);
    }
    // The checks in the loop would also pass on an empty reply. This one demands that both
    // eligible nodes are offered, including `liar`, which is known from its connection alone.
    EXPECT_EQ(seen, (std::set<NodeId>{liar, id_of(22)}));
    // The list held no entry for the requester before, so asking on its own behalf has also
    // registered it.
    with_manager(m, [&](ConnectionManager& cm) { EXPECT_EQ(cm.referrals.count(requester), 1u); });

    // A request naming another node registers nothing, and that node is left out.
    auto second = referrals(m, liar, id_of(22));
    for (const auto& r : second) EXPECT_NE(r.node_id, id_of(22));
    with_manager(m, [&](ConnectionManager& cm) { EXPECT_EQ(cm.referrals.count(liar), 0u); });

    // The only peer of an anchor gets nothing.
    auto lonely = anchor();
    // The request itself registers this peer, as shown above, so the empty answer also means that
    // its own new entry is not handed back to it.
    with_manager(lonely, [&](ConnectionManager& cm) { cm.accept_connection(requester, {}, addr("192.0.2.20", 20)); });
    EXPECT_TRUE(referrals(lonely, requester, requester).empty());
}

// Whether the manager's lock is held during the reply's write decides how long an unread reply may
// block others. `try_lock` probes this while the write hangs.
TEST_F(AnchorCaseTest, ARequesterThatStopsReadingHoldsTheManagerFiveSecondsAtMostAndAReferralNotAtAll) {
    auto m = anchor();
    const NodeId peer = id_of(30);
    with_manager(m, [&](ConnectionManager& cm) { cm.accept_connection(peer, {}, addr("192.0.2.30", 30)); });
    struct Case {
        const char* name;
        MessageType type;
        protocol::FrameBody body;
        std::function<asio::awaitable<void>(RequestCall)> run;
        // True when the handler writes its reply with the manager locked, which puts the write
        // under the shorter `kLockedReplyLimit`.
        bool locked_while_writing;
    };
    std::vector<Case> cases;
    cases.push_back({"mesh preference", MessageType::MeshPrefer,
                     body_of_payload(protocol::MeshPreferPayload{true, false, std::nullopt}), handle_mesh_prefer, true});
    cases.push_back({"referrals", MessageType::AnchorReferralRequest,
                     body_of_payload(protocol::AnchorReferralRequestPayload{peer, {}}), handle_anchor_referral_request,
                     false});
    for (auto& c : cases) {
        // A window of one byte that nobody reads: the reply's write waits.
        auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor(), protocol::PipeOptions{1});
        // Counted before the handler starts, so that a higher count afterwards shows that the
        // write has started a timer on the virtual clock.
        const auto sleeps = clock->sleeps_started();
        auto handled = spawn(c.run(RequestCall{{m, peer, {}}, std::move(ours), c.type, std::move(c.body)}));
        settle();
        ASSERT_FALSE(handled->done) << c.name;
        ASSERT_GT(clock->sleeps_started(), sleeps) << c.name << ": the write runs under a limit";
        // A lock gained here is a temporary and is released at the end of the statement, so the
        // probe does not block the handler.
        EXPECT_EQ(m->try_lock().has_value(), !c.locked_while_writing) << c.name;
        clock->advance(kLockedReplyLimit);
        if (c.locked_while_writing) {
            ASSERT_TRUE(handled->done) << c.name;
            EXPECT_EQ(handled->message(), "reply write timed out");
        }
        // For the locked row this changes nothing, as its handler has already ended. For the
        // referrals the clock has now passed `kReplyLimit` in total, so that write must have given
        // up too.
        clock->advance(kReplyLimit);
        ASSERT_TRUE(handled->done) << c.name;
        EXPECT_EQ(handled->message(), "reply write timed out") << c.name;
        // The timeout leaves the handler by an error, and the lock must be free again after it.
        EXPECT_TRUE(m->try_lock().has_value()) << c.name;
    }
}

TEST(PeerAddrTest, OnlyAddressesAPeerCanUseAreHandedOn) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"172.16.0.1", false},  {"172.31.255.255", false}, {"172.32.0.1", true}, {"172.15.255.255", true},
        {"127.0.0.1", false},   {"0.0.0.0", false},        {"169.254.1.1", false}, {"10.1.2.3", true},
        {"192.168.1.1", true},  {"203.0.113.7", true},     {"::", false},        {"::1", false},
        {"fe80::1", false},     {"2001:db8::1", true},
    };
    for (const auto& [text, usable] : cases) {
        EXPECT_EQ(is_usable_peer_addr(addr(text, 4433)), usable) << text;
    }
}

TEST_F(CaseTest, FloodsOfFreshIntroductionAndProbeIdsKeepTheSeenTablesBounded) {
    auto m = make();
    const std::size_t cap = connection::SeenIds::kDefaultMaxEntries;
    // Goes 200 ids past the cap, so the tables have to evict entries. `rid` keeps just two bytes
    // of its number, so the ids are distinct as long as the count stays below 65536.
    const int flood = static_cast<int>(cap) + 200;
    for (int i = 0; i < flood; ++i) {
        protocol::RelayIntroducePayload intro{rid(i), kTarget, kAsker, {}, 0, std::nullopt, std::nullopt};
        // Nobody reads these replies, and the handlers' results are ignored. What matters is that
        // each handler records its id.
        auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor());
        spawn(handle_relay_introduce(RequestCall{{m, kAsker, {}}, std::move(ours), MessageType::RelayIntroduce,
                                                 body_of_payload(intro)},
                                     services));
        protocol::AnchorProbeRequestPayload probe{"192.0.2.1:1", kTarget, kAsker, {}, rid(i)};
        auto [ours2, theirs2] = protocol::make_duplex_pipe(io.get_executor());
        spawn(handle_anchor_probe_request(RequestCall{{m, kAsker, {}}, std::move(ours2), MessageType::AnchorProbeRequest,
                                                      body_of_payload(probe)},
                                          services));
        // Lets the spawned handlers run in batches, so that the waiting coroutines and pipes do
        // not pile up for the whole flood.
        if (i % 500 == 0) settle();
    }
    settle();
    with_manager(m, [&](ConnectionManager& cm) {
        EXPECT_LE(cm.seen_intro_ids.size(), cap);
        EXPECT_LE(cm.seen_probe_ids.size(), cap);
        // The newest id must still be there: a full table makes room by dropping other entries,
        // not by refusing the new one.
        EXPECT_TRUE(cm.seen_intro_ids.recorded_at(rid(flood - 1)));
    });
    // Past the window the next insert forgets the old ones.
    clock->advance(30s);
    // The handler takes the services as a second argument while `call` passes just the request,
    // hence the lambda.
    auto reply = call(m, kAsker, MessageType::RelayIntroduce,
                      protocol::RelayIntroducePayload{rid(flood), kTarget, kAsker, {}, 0, std::nullopt, std::nullopt},
                      [&](RequestCall c) { return handle_relay_introduce(std::move(c), services); });
    // The target was never connected, so forwarding fails. Getting this reason also shows that the
    // introduction was handled as new and not dropped as already seen.
    EXPECT_EQ(reply.as<protocol::RelayIntroduceResultPayload>().reject_reason, "relay forward failed: target not found");
    // The one entry left is the id just sent; all those from the flood have expired.
    with_manager(m, [&](ConnectionManager& cm) { EXPECT_EQ(cm.seen_intro_ids.size(), 1u); });
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
