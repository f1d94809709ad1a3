// Engagement fetch from a serving peer on 127.0.0.1: the due posts asked
// about one by one and written per batch of 20, and which fetched headers
// are believed.
#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/connection/engagement_fetch.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/types/header.hpp"

namespace nimbrel::connection::test {
namespace {

using protocol::MessageType;

// Runs the engagement fetch against a served connection and checks what the peer was asked, the
// count returned and what storage holds afterwards. Each test links the peer, stores posts, starts
// serve with a function that builds the replies, and only then starts the fetch. The serving
// future is awaited last, because it ends only when the given number of requests is answered or
// the connection closes. Reply functions run in the serving coroutine while the test thread waits,
// so what they record by reference is read after both futures are done.
class EngagementTest : public ExchangeFixture {
protected:
    // The handle and peer are read through this when the coroutine runs, so link_peer must come
    // first and peer must not change until the future is ready.
    std::future<std::uint64_t> fetch() {
        return start<std::uint64_t>([this]() -> asio::awaitable<std::uint64_t> {
            auto op = fetch_engagement_from_peer(handle, peer);
            co_return co_await std::move(op);
        });
    }

    // The id is computed from the post itself, so two posts by one author need different numbers
    // from make_post to count as two.
    types::PostId store(const types::Post& post) {
        auto sp = sync_post(post);
        with_db([&](storage::Storage& db) { db.store_post_with_visibility(sp.id, sp.post, sp.visibility); });
        return sp.id;
    }

    // The asked id travels beside the header's JSON, which lets a case answer for the right post
    // with a header that names another.
    static std::vector<std::uint8_t> header_reply(const types::PostId& asked, const types::BlobHeader& header) {
        return frame_of(MessageType::BlobHeaderResponse,
                        protocol::BlobHeaderResponsePayload{asked, true, json::write(header)});
    }

    // The signature is made from the reactor, post id, emoji and time, so changing one of them
    // afterwards leaves a readable reaction that no longer verifies.
    types::Reaction signed_reaction(const types::PostId& post_id, const transport::SecretKey& key) {
        types::Reaction r;
        r.reactor = key.public_key();
        r.emoji = "+1";
        r.post_id = post_id;
        r.timestamp_ms = 77;
        r.signature = crypto::sign_reaction(key.seed(), r.reactor, post_id, r.emoji, r.timestamp_ms);
        return r;
    }
};

TEST_F(EngagementTest, FortyFivePostsAreAskedOneByOneAndWrittenInBatchesOf20_20_5) {
    link_peer();
    std::vector<types::PostId> posts;
    for (int i = 0; i < 45; ++i) posts.push_back(store(make_post(peer, i)));
    // Before each request, how many headers this node had already written.
    std::vector<std::size_t> written_before;
    auto served = serve(server, 45, [&](const SeenRequest& seen) {
        auto request = json::read<protocol::BlobHeaderRequestPayload>(seen.body);
        auto db = db_pool->try_get();  // the fetch holds no database connection while it waits
        EXPECT_TRUE(db.has_value());
        std::size_t written = 0;
        // Each has_value adds 0 or 1, giving the number of posts whose header is in storage when
        // this request arrives.
        for (const auto& id : posts) written += (*db)->get_blob_header(id).has_value();
        written_before.push_back(written);
        return header_reply(request.post_id, types::new_blob_header(request.post_id, peer, 10));
    });
    EXPECT_EQ(await(fetch()), 45u);
    await(std::move(served));
    ASSERT_EQ(written_before.size(), 45u);
    for (std::size_t i = 0; i < 45; ++i) {
        // Requests 0 to 19 see 0 headers, 20 to 39 see 20, and 40 to 44 see 40, so a full batch is
        // written before the next request goes out. The final 5 are written after the last request
        // and show only in the returned count.
        EXPECT_EQ(written_before[i], i < 20 ? 0u : i < 40 ? 20u : 40u) << "request " << i;
    }
    std::set<types::PostId> asked;
    for (const auto& r : requests()) {
        EXPECT_EQ(r.type, MessageType::BlobHeaderRequest);
        asked.insert(json::read<protocol::BlobHeaderRequestPayload>(r.body).post_id);
    }
    // Exactly 45 requests were served, so equal sets mean that each post was asked about once, in
    // whatever order.
    EXPECT_EQ(asked, std::set<types::PostId>(posts.begin(), posts.end()));
    with_db([&](storage::Storage& db) { EXPECT_TRUE(db.get_posts_due_for_engagement_check().empty()); });
}

// What a serving peer may make this node store: nothing for another post or
// author, nothing older than held, no unsigned engagement, and a comment
// policy only when it is the post's author.
TEST_F(EngagementTest, FetchedHeaderIsBelievedOnlyForTheAskedPostAuthorAndNewerTime) {
    auto reactor = transport::SecretKey::generate();
    const NodeId stranger = valid_id();
    types::CommentPolicy closed;
    closed.allow_comments = types::CommentPermission::None;
    // The reply function builds the whole frame from the post's id and author. Stored and
    // policy_set are separate because a header can be accepted while its comment policy is left
    // out.
    struct Case {
        const char* name;
        bool by_peer;  // the post is the serving peer's own
        std::function<std::vector<std::uint8_t>(const types::PostId&, const NodeId& author)> reply;
        bool stored;
        bool policy_set;
    };
    auto header = [&](const types::PostId& id, const NodeId& author) {
        // Time 100 is newer than the held 50, so a refused case fails for its own reason and not
        // for its age.
        auto h = types::new_blob_header(id, author, 100);
        h.policy = closed;
        return h;
    };
    std::vector<Case> cases = {
        {"the author's own header", true,
         [&](auto& id, auto& author) {
             auto h = header(id, author);
             h.reactions.push_back(signed_reaction(id, reactor));
             return header_reply(id, h);
         },
         true, true},
        {"a header relayed by another node keeps the stored policy", false,
         [&](auto& id, auto& author) { return header_reply(id, header(id, author)); }, true, false},
        {"not updated", true,
         [&](auto& id, auto&) {
             return frame_of(MessageType::BlobHeaderResponse, protocol::BlobHeaderResponsePayload{id, false, {}});
         },
         false, false},
        {"a reaction whose signature fails", true,
         [&](auto& id, auto& author) {
             auto h = header(id, author);
             h.reactions.push_back(signed_reaction(id, reactor));
             // Changed after signing, so the signature no longer fits. The whole header is
             // refused, not just this reaction.
             h.reactions.back().emoji = "-1";
             return header_reply(id, h);
         },
         false, false},
        {"a reaction of another post", true,
         [&](auto& id, auto& author) {
             auto h = header(id, author);
             // This signature is valid for the post it names, so only the mismatch with the asked
             // post can cause the refusal.
             h.reactions.push_back(signed_reaction(ordered_id(3), reactor));
             return header_reply(id, h);
         },
         false, false},
        {"the header of another post", true,
         [&](auto& id, auto& author) { return header_reply(id, header(ordered_id(4), author)); }, false, false},
        {"another author", true,
         [&](auto& id, auto&) { return header_reply(id, header(id, stranger)); }, false, false},
        {"not newer than the one held", true,
         [&](auto& id, auto& author) {
             auto h = header(id, author);
             // The boundary case: 50 against a held 50 is not newer, so an equal time is refused
             // too.
             h.updated_at = 50;
             return header_reply(id, h);
         },
         false, false},
        {"a header that does not read", true,
         [&](auto& id, auto&) {
             return frame_of(MessageType::BlobHeaderResponse,
                             protocol::BlobHeaderResponsePayload{id, true, std::string("{\"post_id\":")});
         },
         false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces client and server, so each case is served on a connection that no earlier case
        // has used.
        link_peer();
        const NodeId author = c.by_peer ? peer : stranger;
        // The cases share one database. A new number gives each a new post, and earlier posts are
        // no longer due once answered, so each fetch makes the single request that serve expects.
        const auto post_id = store(make_post(author, 1000 + n++));
        const auto held = types::new_blob_header(post_id, author, 50);
        // The held time of 50 is what the request must carry as current_updated_at, and what must
        // remain after a refusal.
        with_db([&](storage::Storage& db) { db.store_blob_header(post_id, author, json::write(held), 50); });
        std::string sent_json;
        auto served = serve(server, 1, [&](const SeenRequest& seen) {
            auto request = json::read<protocol::BlobHeaderRequestPayload>(seen.body);
            EXPECT_EQ(request.post_id, post_id);
            EXPECT_EQ(request.current_updated_at, 50u);
            auto reply = c.reply(post_id, author);
            return reply;
        });
        EXPECT_EQ(await(fetch()), c.stored ? 1u : 0u);
        await(std::move(served));
        with_db([&](storage::Storage& db) {
            auto stored = db.get_blob_header(post_id);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->second, c.stored ? 100u : 50u);
            auto policy = db.get_comment_policy(post_id);
            // False both when no policy is stored and when a different one is, so either result
            // suits the cases that must not set it.
            EXPECT_EQ(policy && *policy == closed, c.policy_set);
            // Only the author's own accepted header carries a reaction; the relayed one has none
            // to store.
            EXPECT_EQ(db.get_reactions(post_id).size(), c.stored && c.by_peer ? 1u : 0u);
            // Answered, so the post is not due again for a while.
            auto due = db.get_posts_due_for_engagement_check();
            // Holds for refused answers as well, even the header that does not read: being
            // answered is enough, being stored is not required.
            EXPECT_EQ(std::count(due.begin(), due.end(), post_id), 0);
        });
    }
}

TEST_F(EngagementTest, FailedRequestIsSkippedAndTheNextPostAsked) {
    link_peer();
    const auto first = store(make_post(peer, 1));
    const auto second = store(make_post(peer, 2));
    std::size_t index = 0;
    auto served = serve(server, 2, [&](const SeenRequest& seen) {
        auto request = json::read<protocol::BlobHeaderRequestPayload>(seen.body);
        // A frame of the wrong type makes the first request fail. Which post that is depends on
        // the order of asking, so the checks below count results without naming a post.
        if (index++ == 0) return frame_bytes(MessageType::PostFetchResponse, "{}");
        return header_reply(request.post_id, types::new_blob_header(request.post_id, peer, 10));
    });
    EXPECT_EQ(await(fetch()), 1u);
    await(std::move(served));
    with_db([&](storage::Storage& db) {
        // The post whose request failed stays due; the other one was answered.
        auto due = db.get_posts_due_for_engagement_check();
        EXPECT_EQ(due.size(), 1u);
        EXPECT_EQ(db.get_blob_header(first).has_value() + db.get_blob_header(second).has_value(), 1);
    });
}

TEST_F(EngagementTest, SilentPeerCostsTenSecondsPerPost) {
    link_peer();
    store(make_post(peer, 1));
    // An empty answer makes serve hold the stream open without replying until the connection
    // closes.
    auto served = serve(server, 1, [](const SeenRequest&) { return std::vector<std::uint8_t>{}; });
    auto f = fetch();
    // Polls in real time, for about 20 seconds at least, because the request must have arrived
    // before the test clock is moved.
    for (int i = 0; i < 20'000 && requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests().size(), 1u);
    // The timeout has to be waiting on the clock before it advances; a wait begun later would
    // count its ten seconds from the later time.
    await_sleepers(1);
    clock->advance(9'999ms);
    // At 9,999 ms the fetch must still be waiting, and the 50 ms of real time gives a wrongly
    // early end the chance to show. One more millisecond makes 10,000, and the fetch ends with 0
    // instead of an error.
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    EXPECT_EQ(await(std::move(f)), 0u);
    // The serving coroutine is waiting for the connection to close, so awaiting it before this
    // would run into the 60-second limit and abort.
    server.close(0, "done");
    await(std::move(served));
}

}  // namespace
}  // namespace nimbrel::connection::test
