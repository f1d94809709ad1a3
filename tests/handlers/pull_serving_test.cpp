// Serving a pull: which stored posts go to the requester, which of our own
// it already holds come back as visibility updates, and in what order.
#include "nimbrel/handlers/pull_serving.hpp"

#include <algorithm>

#include "handlers/serving_fixture.hpp"
#include "nimbrel/protocol/sync.hpp"

namespace nimbrel::handlers::test {
namespace {

using types::PostVisibility;

class PullServingTest : public ServingTest {
protected:
    connection::NodeId alice = id_of(1);
    connection::NodeId bob = id_of(2);
    connection::NodeId carol = id_of(3);

    protocol::PullSyncResponsePayload pull(const protocol::PullSyncRequestPayload& request,
                                           const connection::NodeId& from) {
        protocol::PullSyncResponsePayload out;
        run([&]() -> asio::awaitable<void> {
            out = co_await handle_pull_request_unlocked(*pool, us, from, request);
        }());
        return out;
    }

    static std::vector<types::PostId> ids(const protocol::PullSyncResponsePayload& r) {
        std::vector<types::PostId> out;
        for (const auto& p : r.posts) out.push_back(p.id);
        return out;
    }
    static std::vector<types::PostId> update_ids(const protocol::PullSyncResponsePayload& r) {
        std::vector<types::PostId> out;
        for (const auto& u : r.visibility_updates) out.push_back(u.post_id);
        return out;
    }

    static PostVisibility encrypted_to(const connection::NodeId& reader) {
        return PostVisibility{PostVisibility::Encrypted{{types::WrappedKey{reader, Bytes(60, 1)}}}};
    }
    static PostVisibility for_group(const types::GroupId& group) {
        return PostVisibility{PostVisibility::GroupEncrypted{group, 1, Bytes(60, 2)}};
    }

    // A circle group whose key we hold, with `member` in its circle.
    types::GroupId group_with(const connection::NodeId& member) {
        types::GroupId group{};
        group.fill(0x33);
        with_db([&](storage::Storage& db) {
            db.create_circle("friends");
            db.add_circle_member("friends", member);
            types::GroupKeyRecord record;
            record.group_id = group;
            record.circle_name = "friends";
            record.epoch = 1;
            record.admin = us;
            db.create_group_key(record, std::nullopt);
        });
        return group;
    }
};

TEST_F(PullServingTest, AnEmptyRequestGetsExactlyTheRequestersOwnPosts) {
    const auto own1 = store_post(peer, 100, encrypted_to(carol));
    const auto own2 = store_post(peer, 200);
    store_post(alice, 300);
    store_post(us, 400);
    const auto r = pull({}, peer);
    EXPECT_EQ(ids(r), (std::vector<types::PostId>{own2, own1}));
    EXPECT_TRUE(r.visibility_updates.empty());
}

TEST_F(PullServingTest, SinceModeHoldsOnlyPostsAMinuteOlderThanTheSyncTime) {
    const std::uint64_t s = 1'000'000;
    const auto at_window = store_post(alice, s - 60'000);
    const auto inside_window = store_post(alice, s - 59'999);
    // Made after the requester's last sync: it cannot have come in that pull.
    const auto after_sync = store_post(alice, s + 1);
    const auto unsynced = store_post(bob, 5);
    protocol::PullSyncRequestPayload req;
    req.follows = {alice, bob};
    req.since_ms = {{alice, s}};
    // Have ids are not consulted in since mode: a listed post not held by
    // the time rule is sent anyway.
    req.have_post_ids = {inside_window, unsynced};
    const auto r = pull(req, peer);
    EXPECT_EQ(ids(r), (std::vector<types::PostId>{after_sync, inside_window, unsynced}));
    (void)at_window;

    // A since time inside the first minute holds nothing.
    req.since_ms = {{alice, 59'000}};
    req.follows = {alice};
    EXPECT_EQ(pull(req, peer).posts.size(), 3u);
}

TEST_F(PullServingTest, TheLastSinceEntryOfAnAuthorCounts) {
    const auto a1 = store_post(alice, 100'000);
    const auto a2 = store_post(alice, 200'000);
    protocol::PullSyncRequestPayload req;
    req.follows = {alice};
    req.since_ms = {{alice, 1'000'000'000}, {alice, 0}};
    EXPECT_EQ(ids(pull(req, peer)), (std::vector<types::PostId>{a2, a1}));
    req.since_ms = {{alice, 0}, {alice, 1'000'000'000}};
    EXPECT_TRUE(pull(req, peer).posts.empty());
}

TEST_F(PullServingTest, HeldOwnPostsComeBackAsVisibilityUpdatesAndHeldForeignOnesNowhere) {
    const auto own_old = store_post(us, 100);
    const auto own_new = store_post(us, 300, encrypted_to(bob));
    const auto own_unheld = store_post(us, 200);
    const auto alices = store_post(alice, 150);
    protocol::PullSyncRequestPayload req;
    req.follows = {us, alice, bob};
    req.have_post_ids = {own_old, own_new, alices};
    const auto r = pull(req, peer);
    EXPECT_EQ(ids(r), (std::vector<types::PostId>{own_unheld}));
    EXPECT_EQ(update_ids(r), (std::vector<types::PostId>{own_new, own_old}));
    EXPECT_EQ(r.visibility_updates[0].author, us);
    EXPECT_EQ(r.visibility_updates[0].visibility, encrypted_to(bob));

    // In since mode our own old posts are held by time and listed the same way.
    protocol::PullSyncRequestPayload since;
    since.follows = {us, bob};
    since.since_ms = {{us, 1'000'000}};
    const auto s = pull(since, peer);
    EXPECT_TRUE(s.posts.empty());
    EXPECT_EQ(update_ids(s), (std::vector<types::PostId>{own_new, own_unheld, own_old}));
}

TEST_F(PullServingTest, WhoMayReceiveAPost) {
    const auto group = group_with(carol);
    types::GroupId unknown{};
    unknown.fill(0x44);
    struct Case {
        const char* what;
        connection::NodeId author;
        PostVisibility visibility;
        std::vector<connection::NodeId> follows;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"public, author followed", alice, {}, {alice}, true},
        {"public, author not followed", alice, {}, {bob}, false},
        {"encrypted to a followed id, author not followed", alice, encrypted_to(bob), {bob}, true},
        {"encrypted, author followed but no recipient", alice, encrypted_to(carol), {alice}, false},
        {"circle post, a member followed", alice, for_group(group), {carol}, true},
        {"circle post, no member followed", alice, for_group(group), {bob}, false},
        {"circle post of an unknown group", alice, for_group(unknown), {alice, carol}, false},
        {"circle post of an unknown group by the requester", peer, for_group(unknown), {}, true},
    };
    std::uint64_t ts = 1'000'000;
    for (const auto& c : cases) {
        ts += 100'000;
        const auto id = store_post(c.author, ts, c.visibility, c.what);
        protocol::PullSyncRequestPayload req;
        req.follows = c.follows;
        // The posts of the cases before are held; this case's is not.
        req.since_ms = {{alice, ts - 30'000}, {peer, ts - 30'000}};
        const auto r = pull(req, peer);
        EXPECT_EQ(ids(r), c.sent ? std::vector<types::PostId>{id} : std::vector<types::PostId>{}) << c.what;
    }
}

TEST_F(PullServingTest, DeletedCandidatesAreLeftOutAndIntentsTravelWithThePost) {
    types::VisibilityIntent circle;
    circle.value = types::VisibilityIntent::Circle{"friends"};
    const auto with_intent = store_post(alice, 30, {}, "x", circle);
    const auto without = store_post(alice, 20);
    const auto deleted = store_post(alice, 10);
    with_db([&](storage::Storage& db) {
        EXPECT_EQ(db.store_delete(types::DeleteRecord{deleted, alice, 11, Bytes(64, 0)}),
                  storage::PostStore::DeleteStored::recorded);
    });
    protocol::PullSyncRequestPayload req;
    req.follows = {alice};
    const auto r = pull(req, peer);
    ASSERT_EQ(ids(r), (std::vector<types::PostId>{with_intent, without}));
    EXPECT_EQ(r.posts[0].intent, circle);
    EXPECT_FALSE(r.posts[1].intent.has_value());
    EXPECT_NE(protocol::encode_payload(r.posts[1]).find("\"intent\":null"), std::string::npos);
}

TEST_F(PullServingTest, APostReachableSeveralWaysIsSentOnce) {
    const auto group = group_with(bob);
    // Followed author, followed recipient and followed circle member at once.
    const auto enc = store_post(alice, 50, encrypted_to(bob));
    const auto grp = store_post(carol, 40, for_group(group));
    with_db([&](storage::Storage& db) { db.index_post_recipients(grp, for_group(group)); });
    protocol::PullSyncRequestPayload req;
    req.follows = {alice, bob, carol};
    EXPECT_EQ(ids(pull(req, peer)), (std::vector<types::PostId>{enc, grp}));
}

TEST_F(PullServingTest, TheDispatchAnswersWithOneReplyAndTheEndOfTheStream) {
    const auto a = store_post(alice, 10);
    protocol::PullSyncRequestPayload req;
    req.follows = {alice};
    const auto answer = ask(MessageType::PullSyncRequest, req, peer);
    EXPECT_EQ(answer.error, "");
    ASSERT_EQ(answer.type, MessageType::PullSyncResponse);
    EXPECT_TRUE(answer.ended_after_reply);
    EXPECT_EQ(ids(answer.as<protocol::PullSyncResponsePayload>()), (std::vector<types::PostId>{a}));
}

}  // namespace
}  // namespace nimbrel::handlers::test
