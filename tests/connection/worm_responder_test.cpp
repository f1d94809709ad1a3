// The worm responder on a node R of a small mesh on 127.0.0.1, asked by Q:
// the answer forms, the single forward only while ttl > 0 and one at a time
// per asker, the empty answer for a worm id repeated within 30,000 ms, the
// bounded lists, and the wide referral.
#include <gtest/gtest.h>

#include "connection/worm_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "storage/ids.hpp"

namespace nimbrel::connection::test {
namespace {

class WormResponderTest : public WormMesh {
protected:
    WormNode& q = add_node();
    WormNode& r = add_node();
    WormNode& p1 = add_node();
    WormNode& p2 = add_node();

    void SetUp() override {
        link(q, r);
        link(r, p1);
        link(r, p2, PeerSlotKind::Wide, PeerSlotKind::Local);
    }

    protocol::WormQueryPayload query(const NodeId& target, std::uint8_t ttl,
                                     protocol::RequestId id = protocol::random_request_id()) {
        protocol::WormQueryPayload query;
        query.worm_id = id;
        query.target = target;
        query.ttl = ttl;
        query.visited = {q.id()};
        return query;
    }

    protocol::WormResponsePayload ask(protocol::WormQueryPayload query) {
        auto conn = q.m().connections.at(r.id()).conn;
        return pool.run(send_worm_query_raw(conn, std::move(query)));
    }

    std::optional<WideReferral> p2_referral() { return WideReferral{p2.id(), p2.addr_text()}; }

    // A query from Q whose answer the test collects later.
    std::future<protocol::WormResponsePayload> ask_later(protocol::WormQueryPayload query) {
        auto conn = q.m().connections.at(r.id()).conn;
        return asio::co_spawn(pool.io, send_worm_query_raw(std::move(conn), std::move(query)), asio::use_future);
    }

    // The answer of a query whose forward waits on a silent peer: the clock
    // is moved by the forward's limit until the answer comes (a step taken
    // before the forward set its limit moves nothing it waits on).
    protocol::WormResponsePayload end_forward(std::future<protocol::WormResponsePayload> pending) {
        for (int i = 0; i < 20 && pending.wait_for(0s) != std::future_status::ready; ++i) {
            clock->advance(kWormForwardLimit);
            pending.wait_for(100ms);
        }
        if (pending.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the forward never ended";
            std::abort();
        }
        return pending.get();
    }
};

TEST_F(WormResponderTest, ForwardsOnceWithTtlZeroOnlyWhileTtlIsAboveZero) {
    const NodeId target = valid_id();
    auto nothing_known = ask(query(target, 0));
    EXPECT_FALSE(nothing_known.found);
    EXPECT_EQ(nothing_known.reporter, std::nullopt);
    EXPECT_EQ(nothing_known.wide_referral, p2_referral());
    EXPECT_TRUE(p1.seen().empty());
    EXPECT_TRUE(p2.seen().empty());

    auto q1 = query(target, 1);
    q1.visited = {q.id(), p1.id()};
    auto forwarded = ask(q1);
    EXPECT_FALSE(forwarded.found);
    EXPECT_EQ(forwarded.worm_id, q1.worm_id);
    EXPECT_EQ(forwarded.wide_referral, p2_referral());
    EXPECT_TRUE(p1.seen().empty()) << "a visited node is not asked";
    EXPECT_TRUE(q.seen().empty()) << "the asker is not asked";
    ASSERT_EQ(p2.seen().size(), 1u);
    auto copy = q1;
    copy.ttl = 0;
    EXPECT_EQ(p2.seen().front(), copy);
}

TEST_F(WormResponderTest, WormIdRepeatedWithinThirtySecondsGetsTheEmptyAnswer) {
    const NodeId target = p1.id();  // R could answer it
    const auto id = protocol::random_request_id();
    auto first = ask(query(target, 1, id));
    EXPECT_TRUE(first.found);
    auto again = ask(query(target, 1, id));
    EXPECT_EQ(again, protocol::WormResponsePayload::empty(id));
    clock->advance(29'999ms);
    EXPECT_EQ(ask(query(target, 1, id)), protocol::WormResponsePayload::empty(id));
    clock->advance(30'000ms);
    EXPECT_TRUE(ask(query(target, 1, id)).found);

    // A repeat of a forwarded query, as another path brings it, is not forwarded again.
    const auto fid = protocol::random_request_id();
    ask(query(valid_id(), 1, fid));
    EXPECT_EQ(p1.seen().size(), 1u);
    ask(query(valid_id(), 1, fid));
    EXPECT_EQ(p1.seen().size(), 1u);
}

TEST_F(WormResponderTest, AnswersFromWhatThisNodeHolds) {
    types::Post post;
    post.author = p1.id();
    post.content = "held";
    const auto held = content::compute_post_id(post);
    const auto recorded = storage::testing::post(1);
    const auto blob_post = storage::testing::post(2);
    const auto blob = storage::testing::blob(3);
    const NodeId holder = valid_id(), other_holder = valid_id();
    with_db(r, [&](storage::Storage& db) {
        db.store_post_with_visibility(held, post, {});
        db.touch_file_holder(held, other_holder, {}, storage::HolderDirection::Received);
        db.touch_file_holder(recorded, other_holder, {}, storage::HolderDirection::Received);
    });
    clock->advance(1s);  // the later exchange is the more recent holder
    with_db(r, [&](storage::Storage& db) {
        db.touch_file_holder(recorded, holder, {}, storage::HolderDirection::Received);
        db.touch_file_holder(blob_post, holder, {}, storage::HolderDirection::Received);
        db.record_blob(blob, blob_post, p1.id(), 10, "image/png", 1);
    });
    struct Case {
        const char* name;
        NodeId target;
        std::optional<types::PostId> post_id;
        std::optional<types::BlobId> blob_id;
        bool found;
        std::optional<NodeId> found_id;
        std::vector<std::string> addresses;
        std::optional<NodeId> post_holder, blob_holder;
    };
    const NodeId nobody = valid_id();
    std::vector<Case> cases = {
        {"a stored post: this node, whoever else holds it", nobody, held, {}, false, {}, {}, r.id(), {}},
        {"recorded holders: the latest", nobody, recorded, {}, false, {}, {}, holder, {}},
        {"a blob not on disk: its post's first holder", nobody, {}, blob, false, {}, {}, {}, holder},
        {"a mesh peer as target, with the stored post", p1.id(), held, {}, true, p1.id(), {p1.addr_text()}, r.id(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto qy = query(c.target, 1);
        qy.post_id = c.post_id;
        qy.blob_id = c.blob_id;
        auto answer = ask(qy);
        EXPECT_EQ(answer.found, c.found);
        EXPECT_EQ(answer.found_id, c.found_id);
        EXPECT_EQ(answer.addresses, c.addresses);
        EXPECT_EQ(answer.reporter, r.id());
        EXPECT_EQ(answer.post_holder, c.post_holder);
        EXPECT_EQ(answer.blob_holder, c.blob_holder);
        EXPECT_EQ(answer.wide_referral, p2_referral());
    }
    EXPECT_TRUE(p1.seen().empty() && p2.seen().empty()) << "what is known here is answered without a forward";
}

TEST_F(WormResponderTest, NeedlePeerInTheMeshIsLocatedAndOnlyWidePeersAreRecommended) {
    auto qy = query(valid_id(), 0);
    qy.needle_peers = {valid_id(), p1.id()};
    auto answer = ask(qy);
    EXPECT_TRUE(answer.found);
    EXPECT_EQ(answer.found_id, p1.id());
    EXPECT_EQ(answer.addresses, std::vector<std::string>{p1.addr_text()});
    // The only wide peer loses its address: no referral, though P1 has one.
    with_db(r, [&](storage::Storage& db) { db.upsert_peer(p2.id(), {}, std::nullopt); });
    EXPECT_EQ(ask(query(valid_id(), 0)).wide_referral, std::nullopt);
}

TEST_F(WormResponderTest, OversizedNeedleAndVisitedListsAreCutWhenTheQueryIsRead) {
    // A mesh peer past the tenth needle is never looked up, and a forwarded
    // copy carries the bounded lists only.
    auto qy = query(valid_id(), 0);
    for (int i = 0; i < 500; ++i) qy.needle_peers.push_back(valid_id());
    qy.needle_peers[kMaxQueryNeedles] = p1.id();
    EXPECT_FALSE(ask(qy).found);
    qy.needle_peers[kMaxQueryNeedles - 1] = p1.id();
    qy.worm_id = protocol::random_request_id();  // a query id seen once is not answered again
    EXPECT_EQ(ask(qy).found_id, p1.id());

    auto wide = query(valid_id(), 1);
    for (int i = 0; i < 500; ++i) wide.needle_peers.push_back(valid_id());
    for (int i = 0; i < 100; ++i) wide.visited.push_back(valid_id());
    wide.visited.push_back(p1.id());  // past the bound: P1 is asked after all
    ask(wide);
    ASSERT_EQ(p2.seen().size(), 1u);
    EXPECT_EQ(p2.seen().front().needle_peers.size(), kMaxQueryNeedles);
    EXPECT_EQ(p2.seen().front().visited.size(), kMaxQueryVisited);
    ASSERT_EQ(p1.seen().size(), 1u);
    EXPECT_EQ(p1.seen().front(), p2.seen().front());
}

// One forward per asker: while an asker's forwarded query waits on a silent
// peer, its next queries are answered at once from what R knows, never
// forwarded and never queued behind the first; once the first has its
// answer, the asker may have a query forwarded again. A forward to the
// silent P1 ends only by its limit, which only the test's clock moves.
TEST_F(WormResponderTest, AnAskerHoldsOneForwardAtATime) {
    p1.silent = true;
    auto first = ask_later(query(valid_id(), 1));
    {
        SCOPED_TRACE("the first query is forwarded to P1 and P2");
        wait_for([&] { return p1.seen().size() == 1 && p2.seen().size() == 1; });
    }
    for (int i = 0; i < 3; ++i) {
        auto answer = ask(query(valid_id(), 1));
        EXPECT_FALSE(answer.found);
        EXPECT_EQ(answer.wide_referral, p2_referral());
    }
    EXPECT_EQ(p2.seen().size(), 1u);
    EXPECT_EQ(p1.seen().size(), 1u);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first forward ended before its limit";
    auto answered = end_forward(std::move(first));
    EXPECT_FALSE(answered.found);
    EXPECT_EQ(answered.wide_referral, p2_referral());

    // Its answer in hand, the asker's next query is forwarded again.
    auto again = ask_later(query(valid_id(), 1));
    {
        SCOPED_TRACE("the query after the answer is forwarded");
        wait_for([&] { return p1.seen().size() == 2 && p2.seen().size() == 2; });
    }
    EXPECT_FALSE(end_forward(std::move(again)).found);
}

}  // namespace
}  // namespace nimbrel::connection::test
