// Pulls between real nodes on 127.0.0.1 through the network front: the
// connection may be a mesh link or a session, what is stored is only what
// verifies and was not deleted by its author, visibility changes count only
// from the serving author, and a pull of every mesh peer goes past one that
// fails.
#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "network_data/node_fixture.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::network::test {
namespace {

using connection::test::frame_of;
using connection::test::make_post;
using connection::test::sync_post;
using connection::test::valid_id;
using protocol::MessageType;

class PullTest : public NodesFixture {
protected:
    TestNode& a = add_node();
    TestNode& b = add_node();

    static RecordingHandler::Answer serve_pull(protocol::PullSyncResponsePayload reply) {
        return [reply](MessageType type, const std::string&, const NodeId&) -> std::optional<std::vector<std::uint8_t>> {
            if (type != MessageType::PullSyncRequest) return std::nullopt;
            return frame_of(MessageType::PullSyncResponse, reply);
        };
    }

    // a reaches b over a session only: no mesh link between them.
    void session_to(TestNode& from, TestNode& to) {
        run([&]() -> asio::awaitable<void> {
            auto dialling = from.net->endpoint.connect(to.addr());
            auto conn = co_await std::move(dialling);
            connection::ConnHandle h = from.net->conn_handle;
            auto adding = h.add_session(to.id(), conn, connection::SessionReachMethod::Direct, std::nullopt);
            co_await std::move(adding);
        }());
    }
};

// What a serving peer may try: forged ids, posts their author deleted, and
// visibility changes for posts that are not its own.
TEST_F(PullTest, OverASessionOnlyWhatVerifiesAndIsNotDeletedIsStored) {
    session_to(a, b);
    const NodeId followed = valid_id(), other = valid_id();
    auto fresh = sync_post(make_post(followed, 1));
    auto forged = sync_post(make_post(followed, 2));
    forged.post.content = "not what the id says";
    auto deleted = sync_post(make_post(followed, 3));
    auto deleted_by_other = sync_post(make_post(followed, 4));
    auto held_by_followed = sync_post(make_post(followed, 5));
    auto held_by_server = sync_post(make_post(b.id(), 6));
    types::PostVisibility encrypted{types::PostVisibility::Encrypted{{}}};
    with_db(a, [&](storage::Storage& db) {
        db.add_follow(followed);
        db.store_delete({deleted.id, followed, 1, {}});
        db.store_delete({deleted_by_other.id, other, 1, {}});
        db.store_post_with_visibility(held_by_followed.id, held_by_followed.post, held_by_followed.visibility);
        db.store_post_with_visibility(held_by_server.id, held_by_server.post, held_by_server.visibility);
    });
    protocol::PullSyncResponsePayload reply;
    reply.posts = {fresh, forged, deleted, deleted_by_other};
    reply.visibility_updates = {
        {held_by_followed.id, followed, encrypted},  // the real author, served by someone else
        {held_by_followed.id, b.id(), encrypted},    // the server claiming another's post
        {held_by_server.id, b.id(), encrypted},      // the server's own post
    };
    b.handler->set_answer(serve_pull(reply));
    const auto before = a.clock->now_ms();
    EXPECT_EQ(run(pull_from_peer(*a.net, b.id())), (PullSyncStats{1, 2, 1}));
    with_db(a, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(fresh.id));
        EXPECT_TRUE(db.get_post(deleted_by_other.id));
        EXPECT_FALSE(db.get_post(forged.id));
        EXPECT_FALSE(db.get_post(deleted.id));
        EXPECT_TRUE(db.get_post_with_visibility(held_by_followed.id)->second.is_public());
        EXPECT_EQ(db.get_post_with_visibility(held_by_server.id)->second, encrypted);
        auto since = db.get_follows_with_last_sync();
        ASSERT_EQ(since.size(), 1u);
        EXPECT_GE(since.front().second, before);
    });
}

TEST_F(PullTest, PullFromAllVisitsMeshPeersOnlyAndGoesPastOneThatFails) {
    TestNode& c = add_node();
    TestNode& d = add_node();
    link(a, b);
    link(a, c);
    session_to(a, d);
    const NodeId followed = valid_id();
    with_db(a, [&](storage::Storage& db) { db.add_follow(followed); });
    auto from_b = sync_post(make_post(followed, 1));
    auto from_d = sync_post(make_post(followed, 2));
    b.handler->set_answer(serve_pull({{from_b}, {}}));
    // c ends every request stream without a reply.
    d.handler->set_answer(serve_pull({{from_d}, {}}));
    EXPECT_EQ(run(pull_from_all(*a.net)), (PullSyncStats{1, 1, 0}));
    EXPECT_EQ(c.handler->requests_seen(), 1u);
    EXPECT_EQ(d.handler->requests_seen(), 0u);
    with_db(a, [&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(from_b.id));
        EXPECT_FALSE(db.get_post(from_d.id));
    });
}

// The generic request: its reply type is checked and its body capped at
// 10 MiB, refused on the length alone.
TEST_F(PullTest, RequestToAPeerChecksTheReplyTypeAndCap) {
    link(a, b);
    const protocol::ReplicationResponsePayload accepted{{valid_id()}, {}};
    std::vector<std::uint8_t> next;
    b.handler->set_answer([&next](MessageType, const std::string&, const NodeId&) { return std::optional(next); });
    auto ask = [&] {
        return send_replication_request(*a.net, b.id(), protocol::ReplicationRequestPayload{{valid_id()}, 1});
    };
    next = frame_of(MessageType::ReplicationResponse, accepted);
    EXPECT_EQ(run(ask()), accepted);
    next = frame_of(MessageType::PullSyncResponse, protocol::PullSyncResponsePayload{});
    EXPECT_EQ(failure_of(ask()), "expected ReplicationResponse, got PullSyncResponse");
    const std::uint32_t over = 10'485'761;
    next = {static_cast<std::uint8_t>(MessageType::ReplicationResponse), static_cast<std::uint8_t>(over >> 24),
            static_cast<std::uint8_t>(over >> 16), static_cast<std::uint8_t>(over >> 8),
            static_cast<std::uint8_t>(over)};
    EXPECT_EQ(failure_of(ask()), "payload too large: 10485761 bytes (max 10485760)");
}

}  // namespace
}  // namespace nimbrel::network::test
