// Pull sync from a serving peer on 127.0.0.1: what the request carries, which
// posts and visibility changes of the reply are taken, the holder rows, the
// downstream notices (at most 50), the refusals and the pull's time limit.
#include <gtest/gtest.h>

#include <set>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/engagement_fetch.hpp"
#include "nimbrel/connection/post_fetch_client.hpp"
#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/types/delete_record.hpp"

namespace nimbrel::connection::test {
namespace {

using protocol::MessageType;

// Pulls run against a peer that link_peer() connects over a real local connection, while time
// limits and sync stamps follow the virtual clock. pull_with() covers the successful exchanges;
// tests of failures call pull() and inspect its future.
class PullTest : public ExchangeFixture {
protected:
    // `who` is captured by value because the future is handed back before the pull has finished,
    // when the caller's reference may already be gone. A failed pull surfaces as the future's
    // exception.
    std::future<PullSyncStats> pull(const NodeId& who) {
        return start<PullSyncStats>([this, who]() -> asio::awaitable<PullSyncStats> {
            auto op = pull_from_peer(handle, who);
            co_return co_await std::move(op);
        });
    }

    // Answers the pull with `reply` and returns the request the peer read.
    protocol::PullSyncRequestPayload pull_with(const protocol::PullSyncResponsePayload& reply,
                                               PullSyncStats expected) {
        // The server is set to answer exactly one request before the pull starts, and is awaited
        // after it, so the request has been recorded by the time it is read back.
        auto served = serve(server, 1, [reply](const SeenRequest&) {
            return frame_of(MessageType::PullSyncResponse, reply);
        });
        EXPECT_EQ(await(pull(peer)), expected);
        await(std::move(served));
        auto seen_requests = requests();
        EXPECT_EQ(seen_requests.back().type, MessageType::PullSyncRequest);
        return json::read<protocol::PullSyncRequestPayload>(seen_requests.back().body);
    }

    // Accepts one-way streams on `conn` until the connection ends and
    // returns the post ids registered on them, in arrival order.
    std::future<std::vector<types::PostId>> collect_registrations(transport::Connection conn) {
        // `body` is a local that is gone when this function returns, while its coroutine keeps
        // running. The connection is therefore a parameter, stored in the coroutine's frame, and
        // nothing is captured.
        auto body = [](transport::Connection conn) -> asio::awaitable<std::vector<types::PostId>> {
            std::vector<types::PostId> ids;
            for (;;) {
                std::unique_ptr<protocol::RecvStream> recv;
                // A failing accept is the expected way out of the loop and yields the ids so far.
                // Failures while reading an accepted stream are not caught here and reach the test
                // through the future.
                try {
                    auto accepting = conn.accept_uni();
                    recv = transport::to_protocol(co_await std::move(accepting));
                } catch (const std::exception&) {
                    co_return ids;
                }
                auto typing = protocol::read_message_type(*recv);
                auto type = co_await std::move(typing);
                // An ASSERT macro would not compile here, since it uses a plain return, which a
                // coroutine does not allow.
                EXPECT_EQ(type, MessageType::PostDownstreamRegister);
                auto reading = protocol::read_payload<protocol::PostDownstreamRegisterPayload>(*recv, 4096);
                auto payload = co_await std::move(reading);
                ids.push_back(payload.post_id);
            }
        };
        return asio::co_spawn(pool.io, body(std::move(conn)), asio::use_future);
    }

    // Drops every handle this side keeps of the peer's connection, so that it
    // closes once the last task holding it is done.
    void release_client() {
        manager.connections.clear();
        client = {};
    }

    template <class F>
    auto with_storage(F f) {
        auto db = db_pool->try_get();
        EXPECT_TRUE(db.has_value());
        return f(**db);
    }
};

TEST_F(PullTest, RequestNamesFollowsThenOwnIdentitiesAndNetworkIdOnceWithLastSyncTimes) {
    link_peer();
    const NodeId f1 = valid_id(), f2 = valid_id(), persona = valid_id();
    with_db([&](storage::Storage& db) {
        db.add_follow(f1);
        db.add_follow(f2);
        db.update_follow_last_sync(f1, 1234);
        db.upsert_posting_identity({persona, {}, "me", 1});
        // f2 is now both a follow and one of this node's own identities. It must appear in the
        // request once, among the follows, which is why four ids are expected and not five.
        db.upsert_posting_identity({f2, {}, "also followed", 2});
    });
    auto request = pull_with({}, PullSyncStats{});
    // The two follows are compared as a set because their order is not part of the contract; only
    // their place before the own ids is.
    std::set<NodeId> first_two(request.follows.begin(), request.follows.begin() + 2);
    ASSERT_EQ(request.follows.size(), 4u);
    EXPECT_EQ(first_two, (std::set<NodeId>{f1, f2}));
    EXPECT_EQ(request.follows[2], persona);
    // Last, the network id, which others follow this node by.
    EXPECT_EQ(request.follows[3], manager.our_node_id);
    EXPECT_TRUE(request.have_post_ids.empty());
    std::set<std::pair<NodeId, std::uint64_t>> since(request.since_ms.begin(), request.since_ms.end());
    // Sync times are sent for follows only. f2 has never been synced and is sent with 0, while the
    // persona and the network id have no entry.
    EXPECT_EQ(since, (std::set<std::pair<NodeId, std::uint64_t>>{{f1, 1234}, {f2, 0}}));
}

// With no follows the list shrinks to the node's own ids, persona first and network id last, and
// there are no sync times to send. An empty follow list must not turn the pull into a no-op.
TEST_F(PullTest, NodeFollowingNobodyStillPullsForItsIdentities) {
    link_peer();
    const NodeId persona = valid_id();
    with_db([&](storage::Storage& db) { db.upsert_posting_identity({persona, {}, "me", 1}); });
    auto request = pull_with({}, PullSyncStats{});
    EXPECT_EQ(request.follows, (std::vector<NodeId>{persona, manager.our_node_id}));
    EXPECT_TRUE(request.since_ms.empty());
}

// Of five posts in the reply two count as new: `fresh` and the one whose deletion came from
// another author. The known post is valid but not new, the forged one fails verification, and the
// last was deleted by its own author.
TEST_F(PullTest, OnlyVerifiedPostsNotDeletedByTheirAuthorAreStoredAndCounted) {
    link_peer();
    const NodeId followed = valid_id(), other = valid_id();
    auto fresh = sync_post(make_post(followed, 1));
    auto known = sync_post(make_post(followed, 2));
    auto forged = sync_post(make_post(followed, 3));
    // Changed after the id was made, so id and content no longer agree.
    forged.post.content = "not what the id says";
    auto deleted = sync_post(make_post(followed, 4));
    // A deletion by someone else blocks nothing.
    auto deleted_by_other = sync_post(make_post(followed, 5));
    with_db([&](storage::Storage& db) {
        db.add_follow(followed);
        // Stored directly and not through a pull, so this post starts without a holder row; any
        // row found later would have come from the pull.
        db.store_post_with_visibility(known.id, known.post, known.visibility);
        db.store_delete({deleted.id, followed, 1, {}});
        db.store_delete({deleted_by_other.id, other, 1, {}});
    });
    pull_with({{fresh, known, forged, deleted, deleted_by_other}, {}}, PullSyncStats{2, 0});
    with_db([&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(fresh.id));
        EXPECT_TRUE(db.get_post(deleted_by_other.id));
        EXPECT_FALSE(db.get_post(forged.id));
        EXPECT_FALSE(db.get_post(deleted.id));
        // The new posts name the peer as a holder; the one already held does not.
        EXPECT_EQ(db.get_file_holders(fresh.id).size(), 1u);
        EXPECT_EQ(db.get_file_holders(fresh.id).front().peer, peer);
        EXPECT_TRUE(db.get_file_holders(known.id).empty());
        // An author whose post arrived, new or known, counts as synced now.
        auto since = db.get_follows_with_last_sync();
        ASSERT_EQ(since.size(), 1u);
        // An exact comparison works because the virtual clock does not move during this test.
        EXPECT_EQ(since.front().second, clock->now_ms());
    });
}

// The reply brings nothing new, so both counts are 0, yet the author's stamp moves. Tying the
// stamp to newly stored posts would leave such an author looking unsynced.
TEST_F(PullTest, AlreadyStoredPostStillStampsItsAuthorsSyncTime) {
    link_peer();
    const NodeId followed = valid_id();
    auto known = sync_post(make_post(followed, 1));
    with_db([&](storage::Storage& db) {
        db.add_follow(followed);
        db.store_post_with_visibility(known.id, known.post, known.visibility);
    });
    pull_with({{known}, {}}, PullSyncStats{0, 0});
    with_db([&](storage::Storage& db) {
        EXPECT_EQ(db.get_follows_with_last_sync().front().second, clock->now_ms());
    });
}

// Only the author can change who may read a post, and only when it is the
// author itself that serves the change: a peer relaying (or inventing) a
// change for someone else's post is not believed.
TEST_F(PullTest, VisibilityChangesCountOnlyFromTheServingAuthorOfTheStoredPost) {
    link_peer();
    const NodeId third = valid_id();
    auto by_peer = sync_post(make_post(peer, 1));
    auto by_third = sync_post(make_post(third, 2));
    // Even with an empty list inside, this value differs from the public visibility both posts
    // start with, so an applied change can be seen.
    types::PostVisibility encrypted{types::PostVisibility::Encrypted{{}}};
    with_db([&](storage::Storage& db) {
        db.store_post_with_visibility(by_peer.id, by_peer.post, by_peer.visibility);
        db.store_post_with_visibility(by_third.id, by_third.post, by_third.visibility);
    });
    // The one acceptable update comes last, so the test also shows that three refused ones do not
    // stop the rest from being processed.
    std::vector<types::VisibilityUpdate> updates = {
        {by_third.id, third, encrypted},  // the real author, but another node serves it
        {by_third.id, peer, encrypted},   // the server claims someone else's post
        {ordered_id(9), peer, encrypted}, // a post not stored
        {by_peer.id, peer, encrypted},    // the serving author's own post
    };
    // The second number counts applied visibility changes: one of the four.
    pull_with({{}, updates}, PullSyncStats{0, 1});
    with_db([&](storage::Storage& db) {
        EXPECT_EQ(db.get_post_with_visibility(by_peer.id)->second, encrypted);
        EXPECT_TRUE(db.get_post_with_visibility(by_third.id)->second.is_public());
    });
}

TEST_F(PullTest, SixtyNewPostsGetSixtyHolderRowsButFiftyRegistrations) {
    link_peer();
    const NodeId followed = valid_id();
    protocol::PullSyncResponsePayload reply;
    // No follow is stored for this author in this test. The posts are still taken, as the count of
    // 60 below shows.
    for (int i = 0; i < 60; ++i) reply.posts.push_back(sync_post(make_post(followed, i)));
    // Started before the pull, so registrations are accepted as they arrive. It works on its own
    // copy of the connection handle.
    auto registrations = collect_registrations(server);
    pull_with(reply, PullSyncStats{60, 0});
    release_client();  // the connection now ends with the registration task
    // The collector returns only when the connection ends, so this wait would hang if the client's
    // handles had not been released first.
    auto ids = await(std::move(registrations));
    std::vector<types::PostId> first_fifty;
    for (int i = 0; i < 50; ++i) first_fifty.push_back(reply.posts[i].id);
    // Registrations follow the order of the reply and stop after the fiftieth. Posts 51 to 60 are
    // stored and get holder rows, but no notice goes out for them.
    EXPECT_EQ(ids, first_fifty);
    with_db([&](storage::Storage& db) {
        for (const auto& sp : reply.posts) EXPECT_EQ(db.get_file_holders(sp.id).size(), 1u);
    });
}

TEST_F(PullTest, AHolderRowRefusedForOnePostCostsOnlyThatPostsRow) {
    link_peer();
    const NodeId followed = valid_id();
    protocol::PullSyncResponsePayload reply;
    for (int i = 0; i < 3; ++i) reply.posts.push_back(sync_post(make_post(followed, i)));
    with_db([&](storage::Storage& db) {
        db.add_follow(followed);
        // Makes SQLite refuse the holder row of the middle post only. ABORT undoes just the
        // failing statement, so work done before it in the same transaction would survive.
        db.db().exec("CREATE TRIGGER refuse_one BEFORE INSERT ON file_holders WHEN NEW.file_id = x'" +
                     types::id_to_hex(reply.posts[1].id) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    // All three posts count, since the number is of posts stored and not of holder rows written.
    pull_with(reply, PullSyncStats{3, 0});
    with_db([&](storage::Storage& db) {
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(db.get_post(reply.posts[i].id)) << i;
            // The refused row belongs to index 1; the post after it still gets its own, so the
            // failure does not end the loop over the posts.
            EXPECT_EQ(db.get_file_holders(reply.posts[i].id).size(), i == 1 ? 0u : 1u) << i;
        }
        // The author's sync time is stamped as well, despite the refused row.
        auto since = db.get_follows_with_last_sync();
        ASSERT_EQ(since.size(), 1u);
        EXPECT_EQ(since.front().second, clock->now_ms());
    });
}

TEST_F(PullTest, WrongReplyTypeOrOversizedReplyFailsThePull) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        std::string error;
    };
    // A type byte followed by a big-endian length: 04 00 00 01 is 67,108,865, one more than 64
    // MiB. Only a single body byte follows, so the refusal has to come from the length itself,
    // before the body is read.
    std::vector<std::uint8_t> huge{0x41, 0x04, 0x00, 0x00, 0x01, '{'};
    std::vector<Case> cases = {
        {"another type", frame_bytes(MessageType::WormResponse, "{}"), "expected PullSyncResponse, got WormResponse"},
        {"a body over 64 MiB", huge, "payload too large: 67108865 bytes (max 67108864)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_peer();
        // `c` is captured by reference, which holds because the served task is awaited before the
        // loop moves on.
        auto served = serve(server, 1, [&](const SeenRequest&) { return c.reply; });
        EXPECT_EQ(failure_of(pull(peer)), c.error);
        await(std::move(served));
    }
}

// A session is not a mesh connection, and both the pull and the engagement fetch accept only the
// latter. No server is set up for the other end, so the error must arise without any reply from
// the peer.
TEST_F(PullTest, PeerWithOnlyASessionIsNotPulledFrom) {
    auto [c, s] = connect_pair();
    const NodeId session_peer = link_b.node_id();
    manager.add_session(session_peer, c, std::nullopt, SessionReachMethod::Direct);
    const std::string expected = "not connected to " + types::id_to_hex(session_peer);
    EXPECT_EQ(failure_of(pull(session_peer)), expected);
    auto fetch = start<std::uint64_t>([this, session_peer]() -> asio::awaitable<std::uint64_t> {
        auto op = fetch_engagement_from_peer(handle, session_peer);
        co_return co_await std::move(op);
    });
    EXPECT_EQ(failure_of(std::move(fetch)), expected);
}

TEST_F(PullTest, SilentPeerFailsThePullAfterThirtySeconds) {
    link_peer();
    // The peer reads the request and sends no bytes back, which leaves the pull waiting for a
    // reply.
    auto served = serve(server, 1, [](const SeenRequest&) { return std::vector<std::uint8_t>{}; });
    auto f = pull(peer);
    // The request travels over a real connection, so its arrival is polled in real time, for about
    // 20 s at most, while the pull's limit runs on the virtual clock.
    for (int i = 0; i < 20'000 && requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests().size(), 1u);
    // The pull must already be asleep on the virtual clock before time is advanced. Otherwise its
    // 30 s would start counting after the jump and the checks below would miss the limit.
    await_sleepers(1);
    clock->advance(29'999ms);
    // Waits 50 ms of real time so that a pull ending too early has a chance to show itself.
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    EXPECT_EQ(failure_of(std::move(f)), "pull timed out (30s)");
    // The connection is closed before the serving task is awaited, so that task is not left
    // waiting on an exchange nobody will finish.
    server.close(0, "done");
    await(std::move(served));
}

// The actor's side as the node will assemble it: the exchanges of this layer
// behind the services the actor calls.
struct RemoteQueryServices : UpkeepServices {
    // In these overrides the `connection::` qualifier selects the free function; the bare name
    // would find the member itself.
    asio::awaitable<PullSyncStats> pull_from_peer(const ManagerHandle& m, const NodeId& p) override {
        return connection::pull_from_peer(m, p);
    }
    asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const ManagerHandle& m, const NodeId& p) override {
        return connection::fetch_engagement_from_peer(m, p);
    }
    asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle& m, const NodeId& holder,
                                                                  const types::PostId& post_id) override {
        // The free function takes the services as an argument, so it gets this object. Dials made
        // through it would show up in `dialled`, which the next test checks.
        return connection::post_fetch(m, *this, holder, post_id);
    }
};

// The same session-only peer is refused for a pull but accepted for a post fetch, so the two
// operations look their peer up differently.
TEST_F(PullTest, ThroughTheActorAPeerWithOnlyASessionServesPostFetchesButNoPull) {
    auto [c, s] = connect_pair();
    const NodeId session_peer = link_b.node_id();
    manager.add_session(session_peer, c, std::nullopt, SessionReachMethod::Direct);
    auto services = std::make_shared<RemoteQueryServices>();
    ConnHandle conn_handle = start_connection_actor(pool.io.get_executor(), handle, services, clock);
    auto pulled = start<PullSyncStats>([&]() -> asio::awaitable<PullSyncStats> {
        auto op = conn_handle.pull_from_peer(session_peer);
        co_return co_await std::move(op);
    });
    EXPECT_EQ(failure_of(std::move(pulled)), "not connected to " + types::id_to_hex(session_peer));

    auto wanted = sync_post(make_post(session_peer, 1));
    // Serving starts only after the pull has been refused, so the single request answered here is
    // the post fetch.
    auto served = serve(s, 1, [&](const SeenRequest&) {
        return frame_of(MessageType::PostFetchResponse, protocol::PostFetchResponsePayload{wanted.id, true, wanted});
    });
    auto fetched = start<std::optional<protocol::SyncPost>>([&]() -> asio::awaitable<std::optional<protocol::SyncPost>> {
        auto op = conn_handle.post_fetch(session_peer, wanted.id);
        co_return co_await std::move(op);
    });
    EXPECT_EQ(await(std::move(fetched)), wanted);
    await(std::move(served));
    // The fetch went over the existing session, without dialling the holder.
    EXPECT_TRUE(services->dialled.empty());
}

}  // namespace
}  // namespace nimbrel::connection::test
