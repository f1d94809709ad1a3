// Pushes from one real node to others on 127.0.0.1: mesh-wide pushes reach
// mesh links and no session, a dead link is passed over and not counted,
// holder-addressed pushes skip the node left out and go on past a holder
// that cannot be reached.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "network_data/node_fixture.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/diffs.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::network::test {
namespace {

using protocol::MessageType;

// A mesh entry, first in the table's order, whose connection has ended.
NodeId first_dead_id() {
    NodeId id{};
    id[31] = 1;
    return id;
}

class PushTest : public NodesFixture {
protected:
    TestNode& a = add_node();
    TestNode& b = add_node();
    TestNode& c = add_node();
    TestNode& d = add_node();

    // b and c are mesh links of a; d holds only a session; one more mesh
    // entry leads nowhere.
    void wire() {
        link(a, b);
        link(a, c);
        run([this]() -> asio::awaitable<void> {
            auto dialling = a.net->endpoint.connect(d.addr());
            auto conn = co_await std::move(dialling);
            connection::ConnHandle h = a.net->conn_handle;
            auto adding = h.add_session(d.id(), conn, connection::SessionReachMethod::Direct, std::nullopt);
            co_await std::move(adding);

            auto dialling_dead = a.net->endpoint.connect(d.addr());
            auto dead = co_await std::move(dialling_dead);
            dead.close(0, "gone");
            auto closing = dead.closed();
            co_await std::move(closing);
            auto locking = a.net->conn_mgr->lock();
            auto m = co_await std::move(locking);
            const auto now = m->now_ms();
            m->connections[first_dead_id()] = connection::MeshConnection{
                dead, std::nullopt, std::make_shared<std::atomic<std::uint64_t>>(now), first_dead_id(), now,
                connection::PeerSlotKind::Local};
        }());
    }

    void hold(TestNode& holder, const types::Id32& file_id, const NodeId& peer) {
        with_db(holder, [&](storage::Storage& db) {
            db.touch_file_holder(file_id, peer, {}, storage::HolderDirection::Received);
        });
        std::this_thread::sleep_for(5ms);  // the next holder is the more recent one
    }
};

TEST_F(PushTest, MeshWidePushesReachMeshLinksOnlyAndPassOverADeadOne) {
    wire();
    types::PublicProfile profile;
    profile.node_id = a.id();
    profile.display_name = "Alice";
    profile.bio = "private words";
    profile.avatar_cid = types::BlobId{};
    profile.updated_at = 42;
    EXPECT_EQ(run(push_profile(*a.net, profile)), 2u);

    protocol::CircleProfileUpdatePayload circle;
    circle.author = a.id();
    circle.circle_name = "friends";  // neither b nor c is a member
    circle.encrypted_payload = "AAAA";
    EXPECT_EQ(run(push_circle_profile(*a.net, circle)), 2u);

    EXPECT_EQ(run(broadcast_diff(*a.net)), 2u);  // two new links since the last diff

    for (TestNode* n : {&b, &c}) {
        wait_for([&] { return n->handler->pushes_of(MessageType::ProfileUpdate).size() == 1 &&
                              n->handler->pushes_of(MessageType::CircleProfileUpdate).size() == 1 &&
                              n->handler->pushes_of(MessageType::NodeListUpdate).size() >= 1; },
                 "a mesh peer missed a push");
        auto got = json::read<protocol::ProfileUpdatePayload>(n->handler->pushes_of(MessageType::ProfileUpdate)[0].body);
        ASSERT_EQ(got.profiles.size(), 1u);
        EXPECT_EQ(got.profiles[0].node_id, a.id());
        EXPECT_EQ(got.profiles[0].updated_at, 42u);
        EXPECT_EQ(got.profiles[0].display_name, "");
        EXPECT_EQ(got.profiles[0].bio, "");
        EXPECT_FALSE(got.profiles[0].avatar_cid);
        EXPECT_EQ(json::read<protocol::CircleProfileUpdatePayload>(
                      n->handler->pushes_of(MessageType::CircleProfileUpdate)[0].body),
                  circle);
        auto diff = json::read<protocol::NodeListUpdatePayload>(n->handler->pushes_of(MessageType::NodeListUpdate)[0].body);
        EXPECT_FALSE(diff.n1_added.empty());
    }
    // The session peer is no mesh recipient, and the dead link was there to
    // be passed over all along.
    EXPECT_TRUE(d.handler->pushes().empty());
    EXPECT_TRUE(connected(a, first_dead_id()));
}

TEST_F(PushTest, HolderPushesSkipTheNodeLeftOutAndGoOnPastAnUnreachableHolder) {
    link(a, b);
    link(a, c);
    const types::PostId post_id = connection::test::valid_id();
    const NodeId unreachable = connection::test::valid_id();
    // Most recent first: c, the unreachable one, b, d.
    hold(a, post_id, d.id());
    hold(a, post_id, b.id());
    hold(a, post_id, unreachable);
    hold(a, post_id, c.id());

    protocol::BlobHeaderDiffPayload diff;
    diff.post_id = post_id;
    diff.author = c.id();
    diff.timestamp_ms = 7;
    // d is reachable only through a direct dial at the address a knows for it.
    with_db(a, [&](storage::Storage& db) { db.upsert_peer(d.id(), {*d.addr().direct_addresses.begin()}, std::nullopt); });
    run(propagate_engagement_diff(*a.net, post_id, diff, c.id()));
    for (TestNode* n : {&b, &d}) {
        wait_for([&] { return n->handler->pushes_of(MessageType::BlobHeaderDiff).size() == 1; }, "a holder missed the diff");
        EXPECT_EQ(json::read<protocol::BlobHeaderDiffPayload>(n->handler->pushes_of(MessageType::BlobHeaderDiff)[0].body),
                  diff);
    }
    EXPECT_TRUE(c.handler->pushes_of(MessageType::BlobHeaderDiff).empty());

    types::CdnManifest manifest;
    EXPECT_EQ(run(push_manifest_to_downstream(*a.net, post_id, manifest)), 3u);
    for (TestNode* n : {&b, &c, &d}) {
        wait_for([&] { return n->handler->pushes_of(MessageType::ManifestPush).size() == 1; },
                 "a holder missed the manifest");
        auto got = json::read<protocol::ManifestPushPayload>(n->handler->pushes_of(MessageType::ManifestPush)[0].body);
        ASSERT_EQ(got.manifests.size(), 1u);
        EXPECT_EQ(got.manifests[0].cid, post_id);
    }
}

}  // namespace
}  // namespace nimbrel::network::test
