// connect_peer between two real nodes on 127.0.0.1 (each a command fixture
// of its own): the peer recorded with its address or by id alone, followed,
// connected and pulled from, named by its stored name or the first 12
// digits of its id; a failing step keeps what the steps before it did, and
// a connect string that does not resolve records nothing. unfollow_node
// ends the follow and its route and nothing else.
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/node/key_export.hpp"
#include "nimbrel/util/address_text.hpp"
#include "people_fixture.hpp"

namespace nimbrel::desktop::testing::people {
namespace {

types::SocketAddr bound(CommandFixture& f) { return *node::endpoint_addr(*f.node()).direct_addresses.begin(); }

std::string connect_string(CommandFixture& f) {
    return hex(f.node()->node_id) + "@" + util::socket_address_text(bound(f));
}

bool has_post(CommandFixture& f, const std::string& id_hex) {
    const auto id = *types::id_from_hex(id_hex);
    return with_db(f, [&](storage::Storage& db) { return db.get_post(id).has_value(); });
}

std::optional<types::PeerRecord> peer_of(CommandFixture& f, const NodeId& id) {
    return with_db(f, [&](storage::Storage& db) { return db.get_peer_record(id); });
}

bool follows(CommandFixture& f, const NodeId& id) {
    return with_db(f, [&](storage::Storage& db) { return db.is_following(id); });
}

TEST(ConnectPeer, RecordsFollowsConnectsAndPulls) {
    CommandFixture a;
    CommandFixture b;
    a.node()->start_accept_loop();
    const Json post = a.ok("create_post", {{"content", "from a"}});
    const NodeId a_id = a.node()->node_id;

    EXPECT_EQ(b.ok("connect_peer", {{"connectString", connect_string(a)}}),
              "Connected and synced with " + hex(a_id).substr(0, 12));
    auto record = peer_of(b, a_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addresses, std::vector<types::SocketAddr>{bound(a)});
    EXPECT_TRUE(follows(b, a_id));
    EXPECT_TRUE(has_post(b, post["id"].get<std::string>()));

    // A stored name names the peer; a host name goes through the node's resolver.
    types::PublicProfile named;
    named.node_id = a_id;
    named.display_name = "Alice";
    named.updated_at = 1;
    with_db(b, [&](storage::Storage& db) { return db.store_signed_profile(named); });
    b.node()->resolver = [](const std::string& host) -> std::vector<boost::asio::ip::address> {
        if (host == "a.example") return {boost::asio::ip::make_address("127.0.0.1")};
        return {};
    };
    const std::string by_name = hex(a_id) + "@a.example:" + std::to_string(bound(a).port());
    EXPECT_EQ(b.ok("connect_peer", {{"connectString", by_name}}), "Connected and synced with Alice");
}

TEST(ConnectPeer, WhatFailsKeepsWhatWasDoneBefore) {
    CommandFixture a;
    CommandFixture b;
    a.node()->start_accept_loop();
    b.node()->resolver = [](const std::string&) { return std::vector<boost::asio::ip::address>{}; };

    // Resolves to nothing: nothing recorded.
    const Author nobody = make_author();
    const std::string text = b.error("connect_peer", {{"connectString", hex(nobody.id) + "@nowhere.example:4433"}});
    EXPECT_EQ(text.rfind("could not resolve address: ", 0), 0u) << text;
    EXPECT_FALSE(peer_of(b, nobody.id));
    EXPECT_FALSE(follows(b, nobody.id));

    // Another node answers at the address: the connect fails, the peer stays
    // recorded and followed.
    const Author elsewhere = make_author();
    const std::string wrong = hex(elsewhere.id) + "@" + util::socket_address_text(bound(a));
    EXPECT_FALSE(b.error("connect_peer", {{"connectString", wrong}}).empty());
    auto record = peer_of(b, elsewhere.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addresses, std::vector<types::SocketAddr>{bound(a)});
    EXPECT_TRUE(follows(b, elsewhere.id));

    // The id alone: recorded without addresses and followed; the connect
    // finds no way there.
    const Author bare = make_author();
    EXPECT_FALSE(b.error("connect_peer", {{"connectString", hex(bare.id)}}).empty());
    record = peer_of(b, bare.id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->addresses.empty());
    EXPECT_TRUE(follows(b, bare.id));
}

TEST(ConnectPeer, APullThatFailsAfterTheConnectKeepsTheRecordAndTheFollow) {
    CommandFixture a;
    CommandFixture b;
    a.node()->start_accept_loop();
    const NodeId a_id = a.node()->node_id;
    // Linked before A breaks, so that the connect step has nothing left to
    // exchange with A; then A cannot serve a pull: its posts table is gone.
    transport::EndpointAddr addr;
    addr.node_id = a_id;
    addr.direct_addresses.insert(bound(a));
    b.run(network::connect_to_peer(*b.node()->network, a_id, addr));
    with_db(a, [](storage::Storage& db) {
        db.db().exec("ALTER TABLE posts RENAME TO posts_away");
        return 0;
    });
    EXPECT_EQ(b.error("connect_peer", {{"connectString", connect_string(a)}}), "stream finished early");
    EXPECT_TRUE(b.run(network::is_peer_connected_or_session(*b.node()->network, a_id)));
    EXPECT_TRUE(peer_of(b, a_id));
    EXPECT_TRUE(follows(b, a_id));
    with_db(a, [](storage::Storage& db) {
        db.db().exec("ALTER TABLE posts_away RENAME TO posts");
        return 0;
    });
}

TEST(UnfollowNode, EndsTheFollowAndItsRouteOnly) {
    CommandFixture a;
    CommandFixture b;
    a.node()->start_accept_loop();
    const Json post = a.ok("create_post", {{"content", "kept"}});
    const NodeId a_id = a.node()->node_id;
    b.ok("connect_peer", {{"connectString", connect_string(a)}});
    ASSERT_TRUE(with_db(b, [&](storage::Storage& db) { return db.get_social_route(a_id).has_value(); }));

    EXPECT_EQ(b.ok("unfollow_node", {{"nodeIdHex", hex(a_id)}}), nullptr);
    EXPECT_FALSE(follows(b, a_id));
    EXPECT_FALSE(with_db(b, [&](storage::Storage& db) { return db.get_social_route(a_id).has_value(); }));
    EXPECT_TRUE(peer_of(b, a_id));
    EXPECT_TRUE(has_post(b, post["id"].get<std::string>()));

    // Not followed, or not even known: no failure.
    EXPECT_EQ(b.ok("unfollow_node", {{"nodeIdHex", hex(a_id)}}), nullptr);
    EXPECT_EQ(b.error("unfollow_node", {{"nodeIdHex", "xy"}}), "Invalid character 'x' at position 0");
}

}  // namespace
}  // namespace nimbrel::desktop::testing::people
