// Bootstrap on whole nodes over loopback: the bootstrap peers tried only
// while no peer is known, each recorded before its dial; the anchors of the
// anchors file and the default anchor recorded on every run; one anchor
// reached (discovered ones first) for its NAT probe and referrals, whose
// peers are then connected in the background; and the one failure that
// bootstrap returns.
#include "nimbrel/node/bootstrap.hpp"

#include "nimbrel/node/bootstrap_lists.hpp"

#include "node/bootstrap/bootstrap_fixture.hpp"

namespace nimbrel::node::test {
namespace {

class BootstrapTest : public BootstrapNodesTest {
protected:
    ServiceSettings with_default(std::optional<std::string> anchor) {
        ServiceSettings s;
        s.default_anchor = std::move(anchor);
        return s;
    }
    void bootstrap(TestNode& n, ServiceSettings s = {}) { run(run_bootstrap(n.node, data_folder, std::move(s))); }
    std::size_t bootstrap_anchor_count(TestNode& n) {
        return run([](std::shared_ptr<Node> node) -> asio::awaitable<std::size_t> {
            auto guard = co_await node->bootstrap_anchors_mutex->lock();
            co_return node->bootstrap_anchors.size();
        }(n.node));
    }
};

TEST_F(BootstrapTest, TheBootstrapPeersAreTriedInOrderUntilOneConnects) {
    auto& b = add_peer();
    auto& c = add_peer();
    auto& n = add_peer();
    const NodeId bare = transport::SecretKey::generate().public_key();
    write_list(kBootstrapPeersFile, {"not a connect string", n.connect_string(), types::id_to_hex(bare),
                                     b.connect_string(), c.connect_string()});
    bootstrap(n);

    EXPECT_EQ(log.count("Loading bootstrap peers from \"" + (data_folder / kBootstrapPeersFile).string() + "\""), 1u);
    EXPECT_EQ(log.count("Invalid bootstrap entry entry=not a connect string error="), 1u);
    // Our own entry is passed over in silence; the bare id is tried and fails.
    EXPECT_EQ(log.count("Bootstrap: connecting to peer peer="), 2u);
    EXPECT_EQ(log.count("Bootstrap: connecting to peer peer=" + types::id_to_hex(bare)), 1u);
    EXPECT_EQ(log.count("Bootstrap peer failed, trying next error="), 1u);
    EXPECT_EQ(log.count("Bootstrap: connected peer=" + types::id_to_hex(b->node_id)), 1u);
    EXPECT_EQ(log.count("Bootstrap pull: 0 posts from 1 peers"), 1u);
    EXPECT_TRUE(linked(n, b));

    // Every tried entry was recorded as an anchor before its dial; the
    // entry after the success is untouched, as is our own.
    const auto bare_row = peer_row(n, bare);
    ASSERT_TRUE(bare_row);
    EXPECT_TRUE(bare_row->is_anchor);
    EXPECT_TRUE(bare_row->addresses.empty());
    const auto b_row = peer_row(n, b->node_id);
    ASSERT_TRUE(b_row);
    EXPECT_TRUE(b_row->is_anchor);
    EXPECT_FALSE(peer_row(n, c->node_id));
    EXPECT_FALSE(peer_row(n, n->node_id));
    // The peer that connected is a known anchor with its address; its
    // (empty) referrals start nothing.
    EXPECT_EQ(known_anchors(n), (std::vector<std::pair<NodeId, std::vector<types::SocketAddr>>>{
                                    {b->node_id, {b.bind}}}));
    EXPECT_EQ(log.count("Bootstrap: no referrals from anchor (first to register)") +
                  log.count("Bootstrap: referral request failed"),
              1u);
}

TEST_F(BootstrapTest, AKnownPeerSkipsTheBootstrapPeersEvenWhenUnreachable) {
    auto& b = add_peer();
    auto& n = add_peer();
    in_db(n, [](storage::Storage& db) { db.add_peer(transport::SecretKey::generate().public_key()); });
    write_list(kBootstrapPeersFile, {b.connect_string()});
    bootstrap(n);
    EXPECT_EQ(log.count("Loading bootstrap peers from"), 0u);
    EXPECT_EQ(log.count("Bootstrap: connecting to peer"), 0u);
    EXPECT_FALSE(linked(n, b));
    // Nothing named anchors: bootstrap still ends and stores an empty list.
    EXPECT_EQ(bootstrap_anchor_count(n), 0u);
}

TEST_F(BootstrapTest, AnUnresolvableDefaultAnchorIsInvalidInStepOneAndLeftOutSilentlyAfter) {
    auto& n = add_peer();
    const std::string def = types::id_to_hex(transport::SecretKey::generate().public_key()) + "@anchor.invalid:4433";
    bootstrap(n, with_default(def));
    EXPECT_EQ(log.count("Loading bootstrap peers from"), 0u);
    EXPECT_EQ(log.count("Invalid bootstrap entry entry=" + def + " error="), 1u);
    EXPECT_EQ(log.count("Invalid bootstrap anchor entry"), 0u);
    EXPECT_EQ(log.count("Including built-in default anchor"), 0u);
    EXPECT_EQ(bootstrap_anchor_count(n), 0u);
}

TEST_F(BootstrapTest, TheAnchorsFileAndTheDefaultAnchorAreRecordedOnEveryRun) {
    auto& a = add_peer(true);
    auto& n = add_peer();
    hosts["anchor.test"] = {a.bind.address()};
    const std::string a_by_name = types::id_to_hex(a->node_id) + "@anchor.test:" + std::to_string(a.bind.port());
    auto& x = add_peer(true);
    in_db(n, [](storage::Storage& db) { db.add_peer(transport::SecretKey::generate().public_key()); });

    // The same anchor twice, ourselves, a bad entry; the default anchor is
    // the first anchor by another name, so it is not added.
    write_list(kBootstrapAnchorsFile, {a.connect_string(), a_by_name, n.connect_string(), "bad"});
    bootstrap(n, with_default(a_by_name));
    EXPECT_EQ(log.count("Loaded bootstrap anchor peer=" + types::id_to_hex(a->node_id)), 2u);
    EXPECT_EQ(log.count("Loaded bootstrap anchor peer=" + types::id_to_hex(n->node_id)), 1u);
    EXPECT_EQ(log.count("Invalid bootstrap anchor entry entry=bad error="), 1u);
    EXPECT_EQ(log.count("Including built-in default anchor"), 0u);
    EXPECT_EQ(bootstrap_anchor_count(n), 3u);
    EXPECT_EQ(anchor_successes(n, a->node_id), 2);
    // Our own entry is recorded like any other, never flagged, never tried.
    EXPECT_EQ(anchor_successes(n, n->node_id), 1);
    ASSERT_TRUE(peer_row(n, a->node_id));
    EXPECT_FALSE(peer_row(n, a->node_id)->is_anchor);
    EXPECT_EQ(log.count("Trying bootstrap anchor (fallback) peer=" + types::id_to_hex(n->node_id)), 0u);
    EXPECT_EQ(log.count("Connected to bootstrap anchor peer=" + types::id_to_hex(a->node_id)), 1u);

    // A default anchor of its own id is added after the file's entries; the
    // anchor already linked is not tried again.
    write_list(kBootstrapAnchorsFile, {a.connect_string()});
    bootstrap(n, with_default(x.connect_string()));
    EXPECT_EQ(log.count("Including built-in default anchor"), 1u);
    EXPECT_EQ(bootstrap_anchor_count(n), 2u);
    EXPECT_EQ(anchor_successes(n, x->node_id), 1);
    EXPECT_EQ(anchor_successes(n, a->node_id), 3);
    EXPECT_EQ(log.count("Trying bootstrap anchor (fallback) peer=" + types::id_to_hex(a->node_id)), 1u);
}

TEST_F(BootstrapTest, ABootstrapAnchorProbesTheFilterAndItsReferralsAreConnected) {
    auto& a = add_peer(true);
    auto& r = add_peer();
    auto& n = add_peer();
    // r registers with the anchor first, so the anchor refers n to r.
    link(r, a);
    run(network::request_anchor_referrals(r.net(), a->node_id));
    in_db(n, [](storage::Storage& db) { db.add_peer(transport::SecretKey::generate().public_key()); });
    write_list(kBootstrapAnchorsFile, {a.connect_string()});
    bootstrap(n);

    EXPECT_EQ(log.count("Trying bootstrap anchor (fallback) peer=" + types::id_to_hex(a->node_id)), 1u);
    EXPECT_EQ(log.count("Connected to bootstrap anchor peer=" + types::id_to_hex(a->node_id)), 1u);
    EXPECT_EQ(log.count("NAT filter probe completed during bootstrap") +
                  log.count("NAT filter probe failed during bootstrap"),
              1u);
    EXPECT_EQ(log.count("Got anchor referrals count=1"), 1u);
    // The referral task runs on after bootstrap has returned.
    EXPECT_TRUE(drive_until([&] { return log.count("Connected to referred peer peer=" + types::id_to_hex(r->node_id)) == 1; }));
    EXPECT_TRUE(linked(n, r));
    EXPECT_EQ(bootstrap_anchor_count(n), 1u);
}

TEST_F(BootstrapTest, DiscoveredAnchorsComeFirstAndAMuteOneRunsOutItsTime) {
    auto& d = add_peer(true);
    auto& a = add_peer(true);
    auto& n = add_peer();
    MuteHost mute("127.0.0.1");
    in_db(n, [&](storage::Storage& db) {
        db.add_peer(transport::SecretKey::generate().public_key());
        db.upsert_known_anchor(mute.id, {mute.addr()});
        db.upsert_known_anchor(mute.id, {mute.addr()});
        db.upsert_known_anchor(d->node_id, {d.bind});
    });
    write_list(kBootstrapAnchorsFile, {a.connect_string()});
    bool done = false;
    asio::co_spawn(io, run_bootstrap(n.node, data_folder, {}), [&](std::exception_ptr) { done = true; });
    // The mute anchor (most successful, tried first) has its 10 s.
    EXPECT_TRUE(drive_until([&] { return log.count("Trying discovered anchor peer=" + types::id_to_hex(mute.id)) == 1; }));
    EXPECT_TRUE(drive_advancing([&] { return done; }, 500ms));
    EXPECT_EQ(log.count("Discovered anchor: connect timed out peer=" + types::id_to_hex(mute.id)), 1u);
    EXPECT_EQ(log.count("Connected to discovered anchor peer=" + types::id_to_hex(d->node_id)), 1u);
    EXPECT_EQ(log.count("Trying bootstrap anchor (fallback)"), 0u);
    EXPECT_TRUE(linked(n, d));
    EXPECT_FALSE(linked(n, a));
}

TEST_F(BootstrapTest, FiveMeshLinksSkipTheAnchorContactButNotTheRest) {
    auto& a = add_peer(true);
    auto& n = add_peer();
    for (int i = 0; i < 5; ++i) link(n, add_peer());
    ASSERT_EQ(mesh_count(n), 5u);
    write_list(kBootstrapAnchorsFile, {a.connect_string()});
    bootstrap(n);
    EXPECT_EQ(log.count("Trying bootstrap anchor"), 0u);
    EXPECT_EQ(log.count("NAT filter probe"), 0u);
    EXPECT_EQ(log.count("referrals"), 0u);
    EXPECT_EQ(anchor_successes(n, a->node_id), 1);
    EXPECT_EQ(bootstrap_anchor_count(n), 1u);
}

TEST_F(BootstrapTest, AFailedPeerQueryIsReturnedAndLeavesTheAnchorListAlone) {
    auto& n = add_peer();
    write_list(kBootstrapAnchorsFile, {types::id_to_hex(n->node_id)});
    in_db(n, [](storage::Storage& db) { db.db().sqlite().exec("DROP TABLE peers"); });
    EXPECT_ANY_THROW(bootstrap(n));
    EXPECT_EQ(log.count("Loaded bootstrap anchor"), 0u);
    EXPECT_EQ(bootstrap_anchor_count(n), 0u);
}

}  // namespace
}  // namespace nimbrel::node::test
