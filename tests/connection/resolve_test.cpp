// Address resolution from what a node has stored, and through the mesh
// peers that report the target (real links on 127.0.0.1; the reporters'
// limits on the virtual clock).
#include "mesh_fixture.hpp"
#include "nimbrel/connection/address_resolution.hpp"

namespace nimbrel::connection::test {
namespace {

using Answer = std::optional<std::optional<std::string>>;

// A test gives a node its stored state through with_db, then asks either resolve_peer_addr_local,
// which looks at that store alone, or resolve_address_unlocked, which may go on to ask linked
// reporters.
class ResolveTest : public MeshTest {
protected:
    // A valid key with no node behind it, so an address for it can come only from stored state or
    // from a reporter.
    NodeId target = transport::SecretKey::generate().public_key();

    types::SocialRouteEntry route(const NodeId& peer, std::vector<SocketAddr> addresses, types::SocialStatus status) {
        types::SocialRouteEntry r;
        r.node_id = peer;
        r.addresses = std::move(addresses);
        r.status = status;
        return r;
    }
    // Holds the manager's lock for the whole lookup, since resolve_peer_addr_local takes the
    // manager itself. The resolve_address_unlocked tests pass the handle instead and hold no lock.
    std::optional<transport::EndpointAddr> local(Node& n, const NodeId& peer) {
        return run([&]() -> asio::awaitable<std::optional<transport::EndpointAddr>> {
            auto m = co_await n.manager->lock();
            co_return co_await resolve_peer_addr_local(*m, peer);
        }());
    }
    // A reporter with a mesh link to `a` that answers as told.
    Node& reporter(Node& a, std::function<Answer(const NodeId&)> answer) {
        Node& r = add_node();
        // Set before the link exists, so no request can reach the handler while it still lacks its
        // answer.
        r.handler->answer = std::move(answer);
        link(a, r);
        return r;
    }
};

// Covers record with addresses, record without, route alone, nothing stored, and a key that is not
// valid. The three addresses differ, so the one returned shows which source was used.
TEST_F(ResolveTest, LocalResolutionTakesTheRecordsFirstAddressElseTheRoutes) {
    Node& a = add_node();
    const SocketAddr one = addr("127.0.0.1", 4001), two = addr("127.0.0.2", 4002), three = addr("127.0.0.3", 4003);
    const NodeId with_record = transport::SecretKey::generate().public_key();
    const NodeId empty_record = transport::SecretKey::generate().public_key();
    const NodeId route_only = transport::SecretKey::generate().public_key();
    const NodeId unknown = transport::SecretKey::generate().public_key();
    const NodeId invalid = id_of(3);  // not a point on the curve
    with_db(a, [&](storage::Storage& db) {
        db.upsert_peer(with_record, {one, two, three}, std::nullopt);
        // A competing route: the expected answer is still `one`, the first address of the record,
        // so a filled record wins over an online route.
        db.upsert_social_route(route(with_record, {three}, types::SocialStatus::Online));
        db.add_peer(empty_record);
        // Here the record holds no address, so the route's first one, `two`, is expected. The
        // status does not matter to the local lookup: a Disconnected route still counts.
        db.upsert_social_route(route(empty_record, {two, one}, types::SocialStatus::Disconnected));
        db.upsert_social_route(route(route_only, {three}, types::SocialStatus::Disconnected));
        // The address is there, yet no result is expected: an endpoint address needs a node id
        // that is a valid public key.
        db.upsert_peer(invalid, {one}, std::nullopt);
    });
    struct Case {
        NodeId peer;
        std::optional<SocketAddr> want;
    };
    for (const auto& c : {Case{with_record, one}, Case{empty_record, two}, Case{route_only, three},
                          Case{unknown, std::nullopt}, Case{invalid, std::nullopt}}) {
        auto got = local(a, c.peer);
        // Must stop the test on a mismatch, because both optionals are dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << types::id_to_hex(c.peer);
        if (!got) continue;
        EXPECT_EQ(got->node_id, c.peer);
        // One address exactly: with_record stores three, but the other two are not passed along as
        // alternatives.
        EXPECT_EQ(got->direct_addresses.size(), 1u);
        EXPECT_EQ(*got->direct_addresses.begin(), *c.want);
    }
}

TEST_F(ResolveTest, AConnectedTargetIsAnsweredFromItsRecordAlone) {
    Node& a = add_node();
    Node& t = add_node();
    Node& r = reporter(a, [](const NodeId&) { return Answer(std::optional<std::string>("127.0.0.9:9")); });
    link(a, t);
    with_db(a, [&](storage::Storage& db) {
        // Lists t among r's N1 peers, which makes r an N2 reporter of t from a's point of view.
        db.set_peer_n1(r.id, {t.id});
        db.upsert_social_route(route(t.id, {addr("127.0.0.8", 8)}, types::SocialStatus::Online));
    });
    // link() recorded no address for t on a's side when given none: drop it.
    with_db(a, [&](storage::Storage& db) { db.upsert_peer(t.id, {}, std::nullopt); });
    // An empty record ends the search for a connected target: the result is none although the
    // route is online.
    EXPECT_EQ(run(resolve_address_unlocked(a.manager, t.id)), std::nullopt);
    EXPECT_TRUE(r.handler->address_requests.empty());
    with_db(a, [&](storage::Storage& db) {
        db.upsert_peer(t.id, {addr("127.0.0.5", 5), addr("127.0.0.6", 6)}, std::nullopt);
    });
    EXPECT_EQ(run(resolve_address_unlocked(a.manager, t.id)), "127.0.0.5:5");
}

// The same route is tried with both statuses. Unlike the local lookup above, this path passes over
// a Disconnected route and goes on to the reporters.
TEST_F(ResolveTest, AnOnlineRouteAnswersAndADisconnectedOneIsSkipped) {
    Node& a = add_node();
    Node& r = reporter(a, [](const NodeId&) { return Answer(std::optional<std::string>("")); });
    with_db(a, [&](storage::Storage& db) {
        // The IPv6 address comes first so that the expected text also pins the bracketed form,
        // [::1]:7000.
        db.upsert_social_route(route(target, {addr("::1", 7000), addr("127.0.0.1", 7001)}, types::SocialStatus::Online));
        db.set_peer_n1(r.id, {target});
    });
    EXPECT_EQ(run(resolve_address_unlocked(a.manager, target)), "[::1]:7000");
    EXPECT_TRUE(r.handler->address_requests.empty());
    with_db(a, [&](storage::Storage& db) { db.set_social_route_status(target, types::SocialStatus::Disconnected); });
    // An empty text is an answer and comes back unchanged.
    EXPECT_EQ(run(resolve_address_unlocked(a.manager, target)), "");
    // One request in total: the first lookup was settled by the route and the second asked r once.
    EXPECT_EQ(r.handler->address_requests, std::vector<NodeId>{target});
}

// N2 reporters first, one after another: a silent one costs its 5 s, one
// without an address moves on, one without a mesh link is never asked; then
// the N3 reporters.
TEST_F(ResolveTest, ReportersAreAskedInTurnN2ThenN3) {
    Node& a = add_node();
    // The two levels of Answer tell the reporters apart: an empty outer value sends no reply at
    // all, while a set outer value with an empty inner one replies that no address is known.
    Node& silent = reporter(a, [](const NodeId&) { return Answer(); });
    Node& blank = reporter(a, [](const NodeId&) { return Answer(std::optional<std::string>()); });
    Node& far = reporter(a, [](const NodeId&) { return Answer(std::optional<std::string>("203.0.113.9:7000")); });
    const NodeId unlinked = transport::SecretKey::generate().public_key();
    with_db(a, [&](storage::Storage& db) {
        db.set_peer_n1(unlinked, {target});
        db.set_peer_n1(silent.id, {target});
        db.set_peer_n1(blank.id, {target});
        // Stored as N2 of `far`, so the target is one step further away and `far` counts as an N3
        // reporter. That is why the N2 lookup below finds three ids and not four.
        db.set_peer_n2(far.id, {target});
        ASSERT_EQ(db.find_in_n2(target).size(), 3u);
    });
    // The order the store lists the N2 reporters in decides who goes first.
    const auto n2 = with_db(a, [&](storage::Storage& db) { return db.find_in_n2(target); });
    // `unlinked` is left out because it is never asked, so its place in the list has no effect on
    // the turn order.
    std::vector<NodeId> linked_order;
    for (const auto& id : n2) {
        if (id == silent.id || id == blank.id) linked_order.push_back(id);
    }
    const bool silent_first = linked_order.front() == silent.id;

    // The outer optional tells whether the lookup has ended, the inner one whether it found an
    // address.
    std::optional<std::optional<std::string>> result;
    // Spawned instead of run to its end, because the lookup waits on the virtual clock and the
    // test has to advance it meanwhile.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await resolve_address_unlocked(a.manager, target); },
                   asio::detached);
    if (silent_first) {
        ASSERT_TRUE(drive_until([&] { return silent.handler->address_requests.size() == 1; }));
        // One millisecond short of the limit the silent reporter still holds the turn: `blank` has
        // not been asked and there is no result.
        clock->advance(kReporterLimit - 1ms);
        EXPECT_TRUE(blank.handler->address_requests.empty());
        EXPECT_FALSE(result);
        clock->advance(1ms);
        ASSERT_TRUE(drive_until([&] { return result.has_value(); }));
        EXPECT_EQ(blank.handler->address_requests.size(), 1u);
    } else {
        ASSERT_TRUE(drive_until([&] { return silent.handler->address_requests.size() == 1; }));
        // `blank` went first, answered without an address and used up no clock time. The lookup
        // now waits for the silent one.
        EXPECT_EQ(blank.handler->address_requests.size(), 1u);
        EXPECT_FALSE(result);
        clock->advance(kReporterLimit);
        ASSERT_TRUE(drive_until([&] { return result.has_value(); }));
    }
    EXPECT_EQ(*result, "203.0.113.9:7000");
    EXPECT_EQ(far.handler->address_requests, std::vector<NodeId>{target});

    // Nobody knows: none.
    far.handler->answer = [](const NodeId&) { return Answer(std::optional<std::string>()); };
    // Now that it replies at once, the last lookup needs no advance of the clock.
    silent.handler->answer = far.handler->answer;
    EXPECT_EQ(run(resolve_address_unlocked(a.manager, target)), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::connection::test
