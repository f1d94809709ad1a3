// Fetching one post from a holder on 127.0.0.1: the connection it uses (mesh
// link, session, or a dial of its own), which answers give a post, and the
// limit on the holder's reply.
#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/connection/post_fetch_client.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::connection::test {
namespace {

using protocol::MessageType;
using Fetched = std::optional<protocol::SyncPost>;

// Runs post_fetch against holders whose replies the test writes itself, then compares the optional
// post or the failure text that comes out. fetch starts the operation and hands back a future, so
// the test's thread can play the holder, move the clock or read the recorded requests while the
// fetch waits. found takes the echoed id and the post separately, so that a reply can contradict
// itself. What services records as resolved and dialled shows whether an existing connection was
// used or a new one made.
class PostFetchTest : public ExchangeFixture {
protected:
    UpkeepServices services;

    std::future<Fetched> fetch(const NodeId& holder, const types::PostId& post_id) {
        // The id and the holder are copied into the lambda: callers pass temporaries such as
        // valid_id(), which are gone while the fetch still waits.
        return start<Fetched>([this, holder, post_id]() -> asio::awaitable<Fetched> {
            auto op = post_fetch(handle, services, holder, post_id);
            co_return co_await std::move(op);
        });
    }

    static std::vector<std::uint8_t> found(const types::PostId& echoed, protocol::SyncPost post) {
        return frame_of(MessageType::PostFetchResponse, protocol::PostFetchResponsePayload{echoed, true, post});
    }
};

// A holder may answer with any post at all; only the one asked for, whose
// bytes give its id, is handed on.
TEST_F(PostFetchTest, OnlyTheAskedPostWithAVerifiedIdIsTaken) {
    auto wanted = sync_post(make_post(valid_id(), 1));
    auto other = sync_post(make_post(valid_id(), 2));
    auto forged = wanted;
    // The id field still says wanted.id, so only a check of the bytes against the id can turn this
    // post down.
    forged.post.content = "changed on the way";
    struct Case {
        const char* name;
        bool as_session;
        std::vector<std::uint8_t> reply;
        Fetched expected;
    };
    std::vector<Case> cases = {
        {"the post asked for", false, found(wanted.id, wanted), wanted},
        {"over a session when there is no mesh link", true, found(wanted.id, wanted), wanted},
        {"another post, its id correct", false, found(wanted.id, other), std::nullopt},
        {"the asked id over other bytes", false, found(wanted.id, forged), std::nullopt},
        {"not found", false,
         frame_of(MessageType::PostFetchResponse, protocol::PostFetchResponsePayload{wanted.id, false, {}}),
         std::nullopt},
        {"another message type is no post and no error", false, frame_bytes(MessageType::BlobHeaderResponse, "{}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.connections.clear();
        manager.sessions.clear();
        link_peer();
        if (c.as_session) {
            // The session row keeps client, the link's near end, but drops its mesh entry, so the
            // session is the only way left to reach the holder.
            manager.connections.clear();
            manager.add_session(peer, client, std::nullopt, SessionReachMethod::Direct);
        }
        auto served = serve(server, 1, [&](const SeenRequest& seen) {
            EXPECT_EQ(seen.type, MessageType::PostFetchRequest);
            EXPECT_EQ(json::read<protocol::PostFetchRequestPayload>(seen.body).post_id, wanted.id);
            return c.reply;
        });
        EXPECT_EQ(await(fetch(peer, wanted.id)), c.expected);
        // The reply lambda refers to c, so the holder's side has to finish before the loop moves
        // to the next row.
        await(std::move(served));
    }
    // Each row had a mesh link or a session, so no address was looked up and nothing was dialled.
    EXPECT_TRUE(services.resolved.empty());
    EXPECT_TRUE(services.dialled.empty());
}

TEST_F(PostFetchTest, UnconnectedHolderIsResolvedAndDialled) {
    auto wanted = sync_post(make_post(valid_id(), 1));
    EXPECT_EQ(failure_of(fetch(valid_id(), wanted.id)), "No address for post holder");
    services.resolve = [](const NodeId&) { return std::optional<std::string>("127.0.0.1:9"); };
    // An address is now found, so the refusal comes from the id itself, and it comes before any
    // dial.
    EXPECT_EQ(failure_of(fetch(ordered_id(5), wanted.id)), "Invalid endpoint ID");
    EXPECT_TRUE(services.dialled.empty());

    live_connection();
    const NodeId holder = link_b.node_id();
    auto holder_addr = storage::socket_addr_text(link_b.bound_sockets().front());
    services.resolve = [&](const NodeId&) { return std::optional<std::string>(holder_addr); };
    services.dial = [this](transport::EndpointAddr addr) { return link_a.connect(std::move(addr)); };
    // The accept is started before the fetch, because the dial inside the fetch needs an answering
    // side; the reply is then served on the connection that arrives.
    auto accepted = asio::co_spawn(pool.io, transport::test::accept_one(link_b), asio::use_future);
    auto f = fetch(holder, wanted.id);
    auto dialled_in = await(std::move(accepted));
    auto served = serve(dialled_in, 1, [&](const SeenRequest&) { return found(wanted.id, wanted); });
    EXPECT_EQ(await(std::move(f)), wanted);
    await(std::move(served));
    EXPECT_EQ(services.dialled, std::vector<NodeId>{holder});
    // A connection dialled for a fetch does not become a mesh link.
    EXPECT_TRUE(manager.connections.empty());
}

TEST_F(PostFetchTest, HolderSilentForTenSecondsFailsTheFetch) {
    link_peer();
    auto served = serve(server, 1, [](const SeenRequest&) { return std::vector<std::uint8_t>{}; });
    // Other sleepers may already be on the clock, so the later checks compare against these two
    // starting values.
    const auto started = clock->sleeps_started();
    const auto waiting = clock->sleepers();
    auto f = fetch(peer, ordered_id(1));
    // The fetch runs on other threads in real time, so this polls once per millisecond, up to
    // 20,000 times, while the virtual clock stands still.
    for (int i = 0; i < 20'000 && requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests().size(), 1u);
    // The request step's limit is set first and gone once the request is
    // sent; the reply's limit is the second one set, and must be the one left.
    for (int i = 0; i < 20'000 && !(clock->sleeps_started() >= started + 2 && clock->sleepers() == waiting + 1); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(clock->sleeps_started(), started + 2) << "the reply's limit was never set";
    ASSERT_EQ(clock->sleepers(), waiting + 1);
    clock->advance(9'999ms);
    // The 50 ms are real time, which gives a failure that comes too early a chance to show; 9,999
    // + 1 ms then reaches the limit exactly.
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    EXPECT_EQ(failure_of(std::move(f)), "post fetch reply timed out (10s)");
    server.close(0, "done");
    await(std::move(served));
}

}  // namespace
}  // namespace nimbrel::connection::test
