// Serving a pull: which stored posts go to the requester, which of our own
// it already holds come back as visibility updates, and in what order.
#include "nimbrel/handlers/pull_serving.hpp"

#include <algorithm>

#include "handlers/serving_fixture.hpp"
#include "nimbrel/protocol/sync.hpp"

namespace nimbrel::handlers::test {
namespace {

using types::PostVisibility;

// Tests call the pull handler directly through pull(), or go through ask() when the dispatch, the
// reply on the stream or an error text matters.
class PullServingTest : public ServingTest {
protected:
    connection::NodeId alice = id_of(1);
    connection::NodeId bob = id_of(2);
    connection::NodeId carol = id_of(3);

    protocol::PullSyncResponsePayload pull(const protocol::PullSyncRequestPayload& request,
                                           const connection::NodeId& from) {
        protocol::PullSyncResponsePayload out;
        // The closure is a temporary that lives to the end of this full expression, so run() has
        // to finish the coroutine before it returns; out is read right after.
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

    // The wrapped key names the one reader. Its 60 bytes are filler, as the tests turn on who the
    // reader is.
    static PostVisibility encrypted_to(const connection::NodeId& reader) {
        return PostVisibility{PostVisibility::Encrypted{{types::WrappedKey{reader, Bytes(60, 1)}}}};
    }
    // The 1 matches the epoch that group_with stores.
    static PostVisibility for_group(const types::GroupId& group) {
        return PostVisibility{PostVisibility::GroupEncrypted{group, 1, Bytes(60, 2)}};
    }

    // A circle group whose key we hold, with `member` in its circle.
    types::GroupId group_with(const connection::NodeId& member) {
        // The group id and circle name are fixed, so a test calls this once. Posts of group 0x33
        // then reach their readers through the record's circle_name and the members of that
        // circle.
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

// The requester's own posts go out whatever their visibility: own1 is encrypted to carol only and
// is still sent. Answers run newest first, so the post at 200 comes before the one at 100.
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
    // A post is held when its time plus 60,000 is no later than the sync time. With s at 1,000,000
    // a post at 940,000 is held and one at 940,001 is sent.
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
    // A cutoff of 59,000 - 60,000 in unsigned arithmetic would wrap to a huge time and hold all
    // three of alice's posts; the answer must carry them all. The have ids left in req still
    // change nothing.
    EXPECT_EQ(pull(req, peer).posts.size(), 3u);
}

// Entries for one author are not merged by largest or smallest time. With 0 last, nothing is held
// and both posts are sent; with 1,000,000,000 last, the cutoff is 999,940,000 and both are held.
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
    // Without sync times the have ids decide what is held. Our two listed posts return as updates,
    // alice's appears in neither list, and the unlisted own post is sent whole.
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
    // The cutoff is 940,000, so the post that was missing in the first request is now held as well
    // and all three come back as updates, newest first.
    const auto s = pull(since, peer);
    EXPECT_TRUE(s.posts.empty());
    EXPECT_EQ(update_ids(s), (std::vector<types::PostId>{own_new, own_unheld, own_old}));
}

// Following an author opens only their public posts here; encrypted and circle posts need a
// followed recipient or circle member, and the requester's own posts need no follow at all.
TEST_F(PullServingTest, WhoMayReceiveAPost) {
    const auto group = group_with(carol);
    // No group record is stored for this id, so its members cannot be looked up.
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
        // Cases share one database, so times are spaced to keep earlier posts out of the answer.
        // In the second case ts is 1,200,000 and the sync time 1,170,000: the cutoff 1,110,000
        // holds the first post at 1,100,000 but not the new one.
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

// Following us counts as following the default persona as an author, but not as a circle member,
// and it opens neither the second persona nor a relayed author. The post encrypted to the
// requester is sent with peer, its recipient, in the follow list.
TEST_F(PullServingTest, FollowingTheNetworkIdFollowsTheDefaultPersonasPublicPostsOnly) {
    // Our default persona and a second one; alice is an author we relay.
    const auto persona = id_of(20);
    const auto second = id_of(21);
    with_db([&](storage::Storage& db) {
        for (const auto& id : {persona, second}) {
            types::PostingIdentity p;
            p.node_id = id;
            p.secret_seed.fill(static_cast<std::uint8_t>(id[0]));
            p.display_name = "persona";
            db.upsert_posting_identity(p);
        }
        db.set_default_posting_id(persona);
    });
    // The default persona is the circle's only member, so the last case would be sent if following
    // us also counted as following the persona there.
    const auto group = group_with(persona);
    struct Case {
        const char* what;
        connection::NodeId author;
        PostVisibility visibility;
        std::vector<connection::NodeId> follows;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"default persona, public, network id followed", persona, {}, {us}, true},
        {"default persona, public, nothing followed", persona, {}, {}, false},
        {"default persona, public, another id followed", persona, {}, {alice}, false},
        {"second persona, public, network id followed", second, {}, {us}, false},
        {"second persona, public, itself followed", second, {}, {second}, true},
        {"relayed author followed beside the network id", alice, {}, {us, alice}, true},
        {"relayed author not followed", alice, {}, {us}, false},
        {"default persona, encrypted to someone else", persona, encrypted_to(carol), {us}, false},
        {"default persona, encrypted to the requester", persona, encrypted_to(peer), {us, peer}, true},
        {"circle post of the default persona's circle, network id followed", persona, for_group(group), {us},
         false},
    };
    std::uint64_t ts = 1'000'000;
    for (const auto& c : cases) {
        // Same spacing as in WhoMayReceiveAPost, here with a sync time for each of the three
        // authors in the table, since each may have an earlier post.
        ts += 100'000;
        const auto id = store_post(c.author, ts, c.visibility, c.what);
        protocol::PullSyncRequestPayload req;
        req.follows = c.follows;
        // The posts of the cases before are held; this case's is not.
        for (const auto& author : {persona, second, alice}) req.since_ms.emplace_back(author, ts - 30'000);
        const auto r = pull(req, peer);
        EXPECT_EQ(ids(r), c.sent ? std::vector<types::PostId>{id} : std::vector<types::PostId>{}) << c.what;
    }
}

// Held posts of the network id and of the default persona both count as our own, although the
// request follows only us.
TEST_F(PullServingTest, EveryOwnIdsHeldPostsComeBackAsVisibilityUpdates) {
    const auto persona = id_of(20);
    with_db([&](storage::Storage& db) {
        types::PostingIdentity p;
        p.node_id = persona;
        p.secret_seed.fill(5);
        db.upsert_posting_identity(p);
        db.set_default_posting_id(persona);
    });
    const auto by_persona = store_post(persona, 100);
    const auto by_network_id = store_post(us, 200);
    protocol::PullSyncRequestPayload req;
    req.follows = {us};
    req.since_ms = {{persona, 1'000'000}, {us, 1'000'000}};
    const auto r = pull(req, peer);
    EXPECT_TRUE(r.posts.empty());
    // ASSERT, since the checks below index the updates. The order is by post time across both
    // authors, 200 before 100.
    ASSERT_EQ(update_ids(r), (std::vector<types::PostId>{by_network_id, by_persona}));
    // Each update names its post's own author.
    EXPECT_EQ(r.visibility_updates[0].author, us);
    EXPECT_EQ(r.visibility_updates[1].author, persona);
}

TEST_F(PullServingTest, DeletedCandidatesAreLeftOutAndIntentsTravelWithThePost) {
    types::VisibilityIntent circle;
    circle.value = types::VisibilityIntent::Circle{"friends"};
    const auto with_intent = store_post(alice, 30, {}, "x", circle);
    const auto without = store_post(alice, 20);
    const auto deleted = store_post(alice, 10);
    with_db([&](storage::Storage& db) {
        // alice is followed and the request lists nothing as held, so the delete is what keeps the
        // post at 10 out of the answer.
        EXPECT_EQ(db.store_delete(types::DeleteRecord{deleted, alice, 11, Bytes(64, 0)}),
                  storage::PostStore::DeleteStored::recorded);
    });
    protocol::PullSyncRequestPayload req;
    req.follows = {alice};
    const auto r = pull(req, peer);
    ASSERT_EQ(ids(r), (std::vector<types::PostId>{with_intent, without}));
    EXPECT_EQ(r.posts[0].intent, circle);
    EXPECT_FALSE(r.posts[1].intent.has_value());
    // A post without an intent still carries the field on the wire, as null, instead of leaving it
    // out.
    EXPECT_NE(protocol::encode_payload(r.posts[1]).find("\"intent\":null"), std::string::npos);
}

TEST_F(PullServingTest, APostReachableSeveralWaysIsSentOnce) {
    const auto group = group_with(bob);
    // Followed author, followed recipient and followed circle member at once.
    const auto enc = store_post(alice, 50, encrypted_to(bob));
    const auto grp = store_post(carol, 40, for_group(group));
    // Indexing the circle post's recipients gives grp a further way to match beside its followed
    // author and circle member, so a missing duplicate check would show as a repeated id.
    with_db([&](storage::Storage& db) { db.index_post_recipients(grp, for_group(group)); });
    protocol::PullSyncRequestPayload req;
    req.follows = {alice, bob, carol};
    EXPECT_EQ(ids(pull(req, peer)), (std::vector<types::PostId>{enc, grp}));
}

TEST_F(PullServingTest, ALongFollowListGetsTheAnswerOfTheShortOne) {
    // Past a few hundred ids the posts are read in one pass; what is sent
    // must not change with the way they are read.
    const auto group = group_with(carol);
    const auto own_held = store_post(us, 100, encrypted_to(bob));
    store_post(us, 200);
    const auto alices = store_post(alice, 300);
    // Far past the sync time of 1,000,000 used below, so one of alice's posts is held by time and
    // the other is not.
    store_post(alice, 2'000'000);
    store_post(carol, 400, encrypted_to(bob));
    store_post(bob, 500, encrypted_to(carol));
    store_post(id_of(40), 600, for_group(group));
    store_post(id_of(41), 700);
    store_post(peer, 800);
    // The requests cover nothing held, held ids, and sync times for some of the authors. In the
    // second, own_held returns as an update while alices appears in neither list.
    std::vector<protocol::PullSyncRequestPayload> requests(4);
    requests[0].follows = {alice};
    requests[1].follows = {us, alice, bob};
    requests[1].have_post_ids = {own_held, alices};
    requests[2].follows = {us, carol};
    requests[2].since_ms = {{us, 1'000'000}, {alice, 1'000'000}};
    requests[3].follows = {bob, carol, alice};
    requests[3].since_ms = {{alice, 1'000'000}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto short_answer = pull(requests[i], peer);
        auto padded = requests[i];
        // The padding ids are neither authors, recipients nor circle members of the posts stored
        // here, so 300 more follows must leave the answer as it is.
        for (int n = 0; n < 300; ++n) padded.follows.push_back(id_of(1000 + n));
        const auto long_answer = pull(padded, peer);
        // Two empty answers would be equal too, so the short one must hold something for the
        // comparison to mean anything.
        EXPECT_FALSE(short_answer.posts.empty() && short_answer.visibility_updates.empty()) << i;
        EXPECT_EQ(long_answer, short_answer) << i;
    }
}

TEST_F(PullServingTest, ListsOfMoreThanTenThousandIdsAreRefusedUnanswered) {
    const auto a = store_post(alice, 10);
    std::vector<connection::NodeId> many;
    for (int n = 0; n < 10'000; ++n) many.push_back(id_of(100'000 + n));
    struct Case {
        const char* what;
        protocol::PullSyncRequestPayload request;
        std::string error;
    };
    std::vector<Case> cases;
    {
        protocol::PullSyncRequestPayload at_cap;
        at_cap.follows = many;
        // Replacing the last id keeps the list at exactly 10,000 and gives the accepted request
        // one post to return.
        at_cap.follows.back() = alice;
        cases.push_back({"10,000 follows", at_cap, ""});
        auto past = at_cap;
        past.follows.push_back(bob);
        cases.push_back({"10,001 follows", past, "pull request too large: 10001 follows (max 10000)"});
        // The three lists are limited one by one: here follows holds a single id and only since_ms
        // is past the cap.
        protocol::PullSyncRequestPayload since;
        since.follows = {alice};
        for (const auto& id : many) since.since_ms.emplace_back(id, 1);
        since.since_ms.emplace_back(bob, 1);
        cases.push_back({"10,001 sync times", since, "pull request too large: 10001 since_ms (max 10000)"});
        protocol::PullSyncRequestPayload have;
        have.follows = {alice};
        for (const auto& id : many) have.have_post_ids.push_back(types::PostId(id));
        have.have_post_ids.push_back(types::PostId(bob));
        cases.push_back({"10,001 held ids", have, "pull request too large: 10001 have_post_ids (max 10000)"});
    }
    for (const auto& c : cases) {
        const auto answer = ask(MessageType::PullSyncRequest, c.request, peer);
        EXPECT_EQ(answer.error, c.error) << c.what;
        if (c.error.empty()) {
            ASSERT_EQ(answer.type, MessageType::PullSyncResponse) << c.what;
            EXPECT_EQ(ids(answer.as<protocol::PullSyncResponsePayload>()), (std::vector<types::PostId>{a}));
        } else {
            // No message type came back, so the refusal comes before a reply is started.
            EXPECT_FALSE(answer.type.has_value()) << c.what;
        }
    }
}

TEST_F(PullServingTest, TheDispatchAnswersWithOneReplyAndTheEndOfTheStream) {
    const auto a = store_post(alice, 10);
    protocol::PullSyncRequestPayload req;
    req.follows = {alice};
    const auto answer = ask(MessageType::PullSyncRequest, req, peer);
    EXPECT_EQ(answer.error, "");
    ASSERT_EQ(answer.type, MessageType::PullSyncResponse);
    // Nothing but the end of the stream may follow the reply.
    EXPECT_TRUE(answer.ended_after_reply);
    EXPECT_EQ(ids(answer.as<protocol::PullSyncResponsePayload>()), (std::vector<types::PostId>{a}));
}

}  // namespace
}  // namespace nimbrel::handlers::test
