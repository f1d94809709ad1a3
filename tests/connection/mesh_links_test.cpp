// Dialling, registering and disconnecting mesh links, on real QUIC endpoints
// on 127.0.0.1 and a real database per node; time on the virtual clock.
#include <boost/asio/ip/udp.hpp>

#include "mesh_fixture.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/storage/mesh_peers.hpp"

namespace nimbrel::connection::test {
namespace {

// Sets up links between nodes from the fixture and checks the effects in the manager's in-memory
// tables, the node's database, the activity log and the text log. The usual path is add_node, then
// connect for the two ends of a link, then register_connection on the locked manager, with the
// database read once that coroutine has ended. Limits run out only when a test advances the shared
// clock, while packets move in real time, so a test drives the io loop until the expected timers
// sleep and advances the clock only then.
class MeshLinksTest : public MeshTest {};

// The route starts out Disconnected, so a later Online can only come from registration. Equal
// arguments give equal routes, which lets a test call this again to get the expected value.
types::SocialRouteEntry route_for(const NodeId& peer, std::vector<SocketAddr> addresses) {
    types::SocialRouteEntry route;
    route.node_id = peer;
    route.addresses = std::move(addresses);
    route.status = types::SocialStatus::Disconnected;
    // No test registers this address, so when it turns up in a notice it was read from the stored
    // route.
    route.peer_addresses = {types::PeerWithAddress{types::id_to_hex(peer), {"10.1.1.1:4000"}}};
    return route;
}

TEST_F(MeshLinksTest, RegistrationFillsTheEntryAndTheStoredState) {
    Node& a = add_node();
    Node& b = add_node();
    auto ab_ba = connect(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    // An IPv4-mapped address is kept as plain IPv4; only the first counts.
    const SocketAddr mapped(asio::ip::make_address("::ffff:127.0.0.1"), 4100);
    const SocketAddr second(asio::ip::make_address("127.0.0.2"), 4200);
    // Stored without addresses: the two found in the route at the end must have been put there by
    // registration.
    with_db(a, [&](storage::Storage& db) { db.upsert_social_route(route_for(b.id, {})); });
    // The link was made a second earlier on this clock, so connected_at_ms equal to now_ms shows
    // that the time of registration is what counts.
    clock->advance(1s);
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        // Marked first, so that the check at the end of this block shows registration clearing the
        // mark.
        m->mark_unreachable(b.id);
        {
            // The named vector lives in the coroutine frame until the co_await is over, so the
            // addresses stay valid across each suspension.
            std::vector<SocketAddr> addrs{mapped, second};
            co_await register_connection(*m, b.id, ab, addrs, PeerSlotKind::Preferred);
        }
        const auto& entry = m->connections.at(b.id);
        EXPECT_EQ(entry.conn, ab);
        EXPECT_EQ(entry.remote_addr, SocketAddr(asio::ip::make_address("127.0.0.1"), 4100));
        EXPECT_EQ(entry.slot_kind, PeerSlotKind::Preferred);
        EXPECT_EQ(entry.connected_at_ms, m->now_ms());
        EXPECT_EQ(entry.last_activity->load(), m->now_ms());
        EXPECT_FALSE(m->is_likely_unreachable(b.id));
    }());
    with_db(a, [&](storage::Storage& db) {
        auto record = db.get_peer_record(b.id);
        // A failed ASSERT leaves only this lambda, so the log check after it still runs.
        ASSERT_TRUE(record);
        // The table entry keeps one address, but the peer record and the route each keep both.
        EXPECT_EQ(record->addresses.size(), 2u);
        auto rows = db.list_mesh_peers();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].slot_kind, "preferred");
        auto route = db.get_social_route(b.id);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->status, types::SocialStatus::Online);
        EXPECT_EQ(route->addresses.size(), 2u);
    });
    EXPECT_EQ(logged("Connected to peer peer=" + types::id_to_hex(b.id) + " kind=preferred").size(), 1u);
}

// Three links to the same peer make it visible which one the table holds. The first is registered,
// the second is turned away by register_new_connection because an entry exists, and the third
// takes the entry over through register_connection.
TEST_F(MeshLinksTest, ASecondRegistrationReplacesButANewOneKeepsTheFirst) {
    Node& a = add_node();
    Node& b = add_node();
    auto first_f2 = connect(a, b);
    auto first = first_f2.first;
    auto f2 = first_f2.second;
    auto second_s2 = connect(a, b);
    auto second = second_s2.first;
    auto s2 = second_s2.second;
    auto third_t2 = connect(a, b);
    auto third = third_t2.first;
    auto t2 = third_t2.second;
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{};
            co_await register_connection(*m, b.id, first, addrs, PeerSlotKind::Wide);
        }
        {
            std::vector<SocketAddr> addrs{};
            co_await register_new_connection(*m, b.id, second, addrs, PeerSlotKind::Local);
        }
        EXPECT_EQ(m->connections.at(b.id).conn, first);
        {
            std::vector<SocketAddr> addrs{};
            co_await register_connection(*m, b.id, third, addrs, PeerSlotKind::Local);
        }
        EXPECT_EQ(m->connections.at(b.id).conn, third);
        EXPECT_EQ(m->connections.at(b.id).slot_kind, PeerSlotKind::Local);
        // An empty address list leaves remote_addr unset; it is not filled in from the connection
        // itself.
        EXPECT_EQ(m->connections.at(b.id).remote_addr, std::nullopt);
    }());
    // No address given: no peer record.
    EXPECT_FALSE(with_db(a, [&](storage::Storage& db) { return db.get_peer_record(b.id).has_value(); }));
}

// A route, three watchers, one of which has a mesh link: that one hears
// where the peer is, and all three watcher rows are consumed.
TEST_F(MeshLinksTest, WatchersWithAMeshLinkAreToldOnceAndAllAreConsumed) {
    Node& a = add_node();
    Node& target = add_node();
    Node& watcher = add_node();
    link(a, watcher);
    const SocketAddr where(asio::ip::make_address("127.0.0.1"), 4321);
    with_db(a, [&](storage::Storage& db) {
        // The route is a precondition for the notice: without one the watchers are left as they
        // are, as WatchersOfAPeerWithoutRouteStay shows.
        db.upsert_social_route(route_for(target.id, {}));
        // id_of(1) and id_of(2) belong to no node here, so their rows must go although no notice
        // can be sent for them.
        db.add_reconnect_watcher(target.id, id_of(1));
        db.add_reconnect_watcher(target.id, watcher.id);
        db.add_reconnect_watcher(target.id, id_of(2));
    });
    auto at_ta = connect(a, target);
    auto at = at_ta.first;
    auto ta = at_ta.second;
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{where};
            co_await register_connection(*m, target.id, at, addrs, PeerSlotKind::Local);
        }
    }());
    ASSERT_TRUE(drive_until([&] { return watcher.handler->address_updates.size() == 1; }));
    // Indexing is valid because the ASSERT above ends the test unless exactly one notice has
    // arrived.
    const auto& notice = watcher.handler->address_updates[0];
    EXPECT_EQ(notice.node_id, target.id);
    EXPECT_EQ(notice.addresses, std::vector<std::string>{"127.0.0.1:4321"});
    // The addresses come from this registration, the peer_addresses from the stored route.
    EXPECT_EQ(notice.peer_addresses, route_for(target.id, {}).peer_addresses);
    EXPECT_EQ(logged("Notified watchers of reconnection peer=" + types::id_to_hex(target.id) + " notified=1").size(),
              1u);
    EXPECT_TRUE(with_db(a, [&](storage::Storage& db) { return db.get_reconnect_watchers(target.id).empty(); }));
    // A second registration finds no watcher left: nobody is told again.
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{where};
            co_await register_connection(*m, target.id, at, addrs, PeerSlotKind::Local);
        }
    }());
    // The log is counted from the start of the test, so a total still at one means the second
    // registration added no line.
    EXPECT_EQ(logged("Notified watchers of reconnection").size(), 1u);
}

TEST_F(MeshLinksTest, WatchersOfAPeerWithoutRouteStay) {
    Node& a = add_node();
    Node& target = add_node();
    Node& watcher = add_node();
    link(a, watcher);
    // The watcher is linked and could be told, so the missing route is all that holds the notice
    // back.
    with_db(a, [&](storage::Storage& db) { db.add_reconnect_watcher(target.id, watcher.id); });
    auto at_ta = connect(a, target);
    auto at = at_ta.first;
    auto ta = at_ta.second;
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{target.addr()};
            co_await register_connection(*m, target.id, at, addrs, PeerSlotKind::Local);
        }
    }());
    EXPECT_EQ(with_db(a, [&](storage::Storage& db) { return db.get_reconnect_watchers(target.id); }),
              std::vector<NodeId>{watcher.id});
    EXPECT_TRUE(logged("Notified watchers").empty());
}

// A watcher whose link takes no new stream stalls its notice: it is given
// up after its limit and the watcher behind it is still told.
TEST_F(MeshLinksTest, AStalledWatcherDoesNotHoldUpTheOthers) {
    Node& a = add_node();
    Node& target = add_node();
    Node& watcher = add_node();
    // The store lists watchers by id: the stalled one is to come first.
    Node* stalled_node = nullptr;
    // Adds nodes until one has an id below the watcher's; the others stay unused. References taken
    // earlier are used after this loop, so add_node must not move existing nodes.
    while (!stalled_node || !(stalled_node->id < watcher.id)) {
        // With a limit of zero the node grants its peer no unidirectional stream, so opening one
        // towards it waits instead of failing.
        stalled_node = &add_node([](transport::EndpointConfig& c) { c.max_concurrent_uni_streams = 0; });
    }
    Node& stalled = *stalled_node;
    auto as_sa = connect(a, stalled);
    auto as = as_sa.first;
    auto sa = as_sa.second;
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{};
            // Registered by hand and not through link, so this connection adds no keep-alive
            // timers to the sleepers counted below.
            co_await register_connection(*m, stalled.id, as, addrs, PeerSlotKind::Local);
        }
    }());
    link(a, watcher);
    with_db(a, [&](storage::Storage& db) {
        db.upsert_social_route(route_for(target.id, {}));
        db.add_reconnect_watcher(target.id, stalled.id);
        db.add_reconnect_watcher(target.id, watcher.id);
        // If the order were the other way round, the healthy watcher would be told before the
        // stall and the test would prove nothing.
        ASSERT_EQ(db.get_reconnect_watchers(target.id), (std::vector<NodeId>{stalled.id, watcher.id}));
    });
    auto at_ta = connect(a, target);
    auto at = at_ta.first;
    auto ta = at_ta.second;
    bool registered = false;
    // Spawned and not passed to run: registration waits for a limit on the virtual clock, which
    // only the lines below advance, so run would never return.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{};
            co_await register_connection(*m, target.id, at, addrs, PeerSlotKind::Local);
        }
        registered = true;
    }, asio::detached);
    // The two keep-alive timers of the a-watcher link, then the stalled notice's limit.
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() == 3; }));
    // The limit's timer has to be asleep before this step, or the time advanced would not count
    // towards it.
    clock->advance(kWatcherNoticeLimit - 1ms);
    EXPECT_FALSE(registered);
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return registered && watcher.handler->address_updates.size() == 1; }));
    // The watcher that was given up is not counted as notified.
    EXPECT_EQ(logged("notified=1").size(), 1u);
}

TEST_F(MeshLinksTest, DisconnectCleansUpAndWakesTheLoops) {
    Node& a = add_node();
    Node& b = add_node();
    Node& c = add_node();
    auto ab_ba = connect(a, b);
    auto ab = ab_ba.first;
    auto ba = ab_ba.second;
    auto ac_ca = connect(a, c);
    auto ac = ac_ca.first;
    auto ca = ac_ca.second;
    with_db(a, [&](storage::Storage& db) {
        db.upsert_social_route(route_for(b.id, {}));
        // A peer's n1 list is searched as this node's n2, and its n2 list as n3. Id 7 is reported
        // by both b and c, id 9 by b alone, so once b is gone the search for 7 must still give c
        // and the search for 9 nothing.
        db.set_peer_n1(b.id, {id_of(7), id_of(8)});
        db.set_peer_n2(b.id, {id_of(9)});
        db.set_peer_n1(c.id, {id_of(7)});
    });
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        {
            std::vector<SocketAddr> addrs{b.addr()};
            co_await register_connection(*m, b.id, ab, addrs, PeerSlotKind::Local);
        }
        {
            std::vector<SocketAddr> addrs{c.addr()};
            co_await register_connection(*m, c.id, ac, addrs, PeerSlotKind::Local);
        }
        // Planted by hand to show that disconnect_peer keeps the referral entry and that it then
        // carries a disconnect time.
        m->referrals[b.id] = ReferralEntry{};
        co_await disconnect_peer(*m, b.id);
        EXPECT_FALSE(m->is_connected(b.id));
        EXPECT_TRUE(m->referrals.at(b.id).disconnected_at_ms.has_value());
    }());
    with_db(a, [&](storage::Storage& db) {
        EXPECT_EQ(db.find_in_n2(id_of(7)), std::vector<NodeId>{c.id});
        EXPECT_TRUE(db.find_in_n3(id_of(9)).empty());
        ASSERT_EQ(db.list_mesh_peers().size(), 1u);
        EXPECT_EQ(db.get_social_route(b.id)->status, types::SocialStatus::Disconnected);
    });
    EXPECT_EQ(a.activity(), std::vector<std::string>{"Disconnected, 1 remaining"});
    EXPECT_EQ(a.growth.drain(), 1u);
    // One peer is still connected, so only the growth loop is woken; recovery is woken when the
    // table is empty.
    EXPECT_EQ(a.recovery.drain(), 0u);

    // The last one: both entries, both loops woken. A peer that is not in
    // the table is cleaned up all the same.
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        co_await disconnect_peer(*m, c.id);
        co_await disconnect_peer(*m, id_of(5));
    }());
    EXPECT_EQ(a.activity(), (std::vector<std::string>{"Disconnected, 1 remaining", "Disconnected, 0 remaining",
                                                      "Mesh empty", "Disconnected, 0 remaining", "Mesh empty"}));
    auto entries = a.activity_log->entries();
    // Entries count from the start of the test: 0 is b's disconnect, 1 is c's, and 2 is the first
    // "Mesh empty", which concerns no single peer.
    EXPECT_EQ(entries[1].peer, c.id);
    EXPECT_EQ(entries[2].level, activity::ActivityLevel::Warn);
    EXPECT_FALSE(entries[2].peer.has_value());
    // Two disconnects have run since the last drain, yet one wake is read, so the number tells
    // that the loop was woken and not how many peers left.
    EXPECT_EQ(a.growth.drain(), 1u);
    EXPECT_EQ(a.recovery.drain(), 1u);
    EXPECT_TRUE(with_db(a, [&](storage::Storage& db) { return db.find_in_n2(id_of(7)).empty(); }));
}

TEST_F(MeshLinksTest, DialsSucceedFailOrTimeOut) {
    Node& a = add_node();
    Node& b = add_node();
    accept_into_mesh(b);
    // The dial gets a clock and an endpoint but no manager, so the manager's lock need not be held
    // for the seconds a dial can take.
    auto conn = run(connect_to_unlocked(*clock, a.endpoint, b.dial_addr()));
    EXPECT_EQ(conn.remote_node_id(), b.id);

    // The wrong key at b's address: the transport's refusal, prefixed.
    auto wrong = b.dial_addr();
    wrong.node_id = transport::SecretKey::generate().public_key();
    try {
        run(connect_to_unlocked(*clock, a.endpoint, wrong));
        ADD_FAILURE() << "dial to the wrong key succeeded";
    } catch (const std::exception& e) {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("connect failed: ", 0), 0u) << e.what();
    }

    // Nobody answers at a bound socket that reads nothing.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 let the system pick a free port, which is read back here. The dial gets
    // neither answer nor refusal, so only its limit can end it.
    transport::EndpointAddr nowhere{b.id, {silent.local_endpoint()}};
    std::optional<std::string> error;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        try {
            co_await connect_to_unlocked(*clock, a.endpoint, nowhere);
        } catch (const std::exception& e) {
            // With detached, an exception that leaves the coroutine is dropped, so the message is
            // copied out here.
            error = e.what();
        }
    }, asio::detached);
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() > 0; }));
    clock->advance(kDialLimit - 1ms);
    EXPECT_FALSE(error);
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return error.has_value(); }));
    EXPECT_EQ(*error, "connect timed out (15s)");
}

}  // namespace
}  // namespace nimbrel::connection::test
