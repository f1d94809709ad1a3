// Replication offers: the per-request budget for missing posts, the holder
// records, the process-wide permits and the per-peer bound, and the read
// limit that keeps silent requesters from holding the permits.
#include "nimbrel/handlers/replication_serving.hpp"

#include "handlers/serving_fixture.hpp"
#include "nimbrel/handlers/replication_permits.hpp"
#include "nimbrel/protocol/replication.hpp"

namespace nimbrel::handlers::test {
namespace {

// Sends replication offers through the node's dispatch and checks the accepted and rejected ids,
// the holder rows and the permit count. The permits live in one process-wide object, so the
// fixture resets them around each test. Time is virtual: a silent request keeps its permit until a
// test advances the clock by the read limit. Tests call settle first, so that the dispatches have
// reached their waiting point before permits are counted or time moves.
class ReplicationServingTest : public ServingTest {
protected:
    ReplicationServingTest() { ReplicationPermits::instance().reset(); }
    ~ReplicationServingTest() override { ReplicationPermits::instance().reset(); }

    // Ids made up from tag and index, with no post stored under them. A different tag per call
    // keeps the sets apart; the index is one byte, so n above 256 would repeat ids.
    static std::vector<types::PostId> missing_ids(int n, std::uint8_t tag) {
        std::vector<types::PostId> out;
        for (int i = 0; i < n; ++i) {
            types::PostId id{};
            id[0] = tag;
            id[1] = static_cast<std::uint8_t>(i);
            out.push_back(id);
        }
        return out;
    }

    // A requester that sends the type byte and then nothing.
    OpenRequest silent(const connection::NodeId& from) {
        // The stream is left unfinished on purpose: an end of stream would end the read at once,
        // and the time limit would never be reached.
        return open(Bytes{protocol::to_byte(MessageType::ReplicationRequest)}, from, false);
    }

    static Bytes offer(std::vector<types::PostId> ids) {
        return frame_of(MessageType::ReplicationRequest, protocol::ReplicationRequestPayload{std::move(ids), 1});
    }

    // Looks in the database and not at the reply, so a test can tell an id that was merely
    // answered from one that was recorded.
    bool holds(const types::PostId& id, const connection::NodeId& who) {
        bool found = false;
        with_db([&](storage::Storage& db) {
            for (const auto& h : db.get_file_holders(id)) found = found || h.peer == who;
        });
        return found;
    }
};

TEST_F(ReplicationServingTest, MissingPostsAreAcceptedWhileTheBudgetLastsAndHeldOnesAlways) {
    const auto missing = missing_ids(25, 1);
    const auto a = exchange(offer(missing), peer);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.type, MessageType::ReplicationResponse);
    EXPECT_TRUE(a.ended_after_reply);
    const auto r = a.as<protocol::ReplicationResponsePayload>();
    // The budget is 20 missing posts: indexes 0 to 19 are accepted and 20 to 24 rejected, both in
    // the order offered.
    EXPECT_EQ(r.accepted, std::vector<types::PostId>(missing.begin(), missing.begin() + 20));
    EXPECT_EQ(r.rejected, std::vector<types::PostId>(missing.begin() + 20, missing.end()));
    EXPECT_TRUE(holds(missing[0], peer));
    EXPECT_TRUE(holds(missing[19], peer));
    EXPECT_FALSE(holds(missing[20], peer));

    // Held posts cost nothing: 30 held ahead of 20 missing are all accepted.
    std::vector<types::PostId> ids;
    // The timestamp is part of the hashed post, so the 30 ids differ.
    for (int i = 0; i < 30; ++i) ids.push_back(store_post(id_of(1), 1000 + i));
    const auto more = missing_ids(20, 2);
    ids.insert(ids.end(), more.begin(), more.end());
    const auto all = exchange(offer(ids), id_of(8)).as<protocol::ReplicationResponsePayload>();
    // Had held posts used up the budget, 20 of these 50 would have been accepted.
    EXPECT_EQ(all.accepted, ids);
    EXPECT_TRUE(all.rejected.empty());
    EXPECT_TRUE(holds(ids[0], id_of(8)));
    EXPECT_EQ(ReplicationPermits::instance().available(), kReplicationPermits);
}

TEST_F(ReplicationServingTest, RepeatsAreAnsweredOnceAndIdsPastTenThousandRejectedUnread) {
    const auto held = store_post(id_of(1), 1000);
    // Ten thousand copies of one held id: one answer, one holder row.
    const auto copies = exchange(offer(std::vector<types::PostId>(10'000, held)), peer);
    ASSERT_EQ(copies.error, "");
    const auto once = copies.as<protocol::ReplicationResponsePayload>();
    EXPECT_EQ(once.accepted, std::vector<types::PostId>{held});
    EXPECT_TRUE(once.rejected.empty());
    EXPECT_TRUE(holds(held, peer));

    // 10,001 distinct ids, the held one last: it is past the bound.
    std::vector<types::PostId> ids;
    for (int i = 0; i < 10'000; ++i) {
        types::PostId id{};
        id[0] = 9;
        // The index is spread over two bytes to keep all ids distinct: 300 gives 1 and 44.
        id[1] = static_cast<std::uint8_t>(i >> 8);
        id[2] = static_cast<std::uint8_t>(i);
        ids.push_back(id);
    }
    // Index 10,000, the first one past the bound.
    ids.push_back(held);
    const auto r = exchange(offer(ids), id_of(9)).as<protocol::ReplicationResponsePayload>();
    EXPECT_EQ(r.accepted, std::vector<types::PostId>(ids.begin(), ids.begin() + 20));
    // 10,001 less 20 leaves 9,981 rejected. ASSERT also makes sure back() has an element to
    // return.
    ASSERT_EQ(r.rejected.size(), ids.size() - 20);
    // A held id is normally accepted whatever the budget, so its rejection shows that it was never
    // looked up.
    EXPECT_EQ(r.rejected.back(), held);
    EXPECT_FALSE(holds(held, id_of(9)));
}

TEST_F(ReplicationServingTest, AFourthRequestWaitsUnreadUntilAPermitComesBack) {
    // Three requesters that open their stream and say nothing.
    std::vector<OpenRequest> mute;
    // Three different peers, because a second request from the same peer would be refused and take
    // no permit.
    for (int i = 0; i < 3; ++i) mute.push_back(silent(id_of(20 + i)));
    settle();
    EXPECT_EQ(ReplicationPermits::instance().available(), 0u);

    // A complete, finished frame, so the missing permit is the one thing holding it back.
    auto fourth = open(offer(missing_ids(2, 3)), id_of(30));
    settle();
    EXPECT_FALSE(fourth.handled->done);
    EXPECT_EQ(ReplicationPermits::instance().waiters(), 1u);

    // The read limit ends the silent ones and gives their permits back.
    clock->advance(kReplicationReadLimit);
    for (auto& m : mute) {
        const auto a = collect(m);
        EXPECT_EQ(a.error, "replication request read timed out (30s)");
        EXPECT_FALSE(a.type.has_value());
    }
    // The fourth succeeds although the whole read limit passed while it waited: time spent
    // queueing for a permit does not count against its own read.
    const auto answered = collect(fourth);
    EXPECT_EQ(answered.error, "");
    EXPECT_EQ(answered.as<protocol::ReplicationResponsePayload>().accepted.size(), 2u);
    EXPECT_EQ(ReplicationPermits::instance().available(), kReplicationPermits);
}

TEST_F(ReplicationServingTest, APeerHasOneRequestInFlight) {
    auto first = silent(peer);
    settle();
    // Refused at once and not queued, although two permits are still free.
    const auto second = exchange(offer(missing_ids(1, 4)), peer);
    EXPECT_EQ(second.error, "replication request already in flight");
    EXPECT_FALSE(second.type.has_value());
    // Another peer is not held up by it.
    EXPECT_EQ(exchange(offer(missing_ids(1, 5)), id_of(9)).error, "");

    clock->advance(kReplicationReadLimit);
    EXPECT_EQ(collect(first).error, "replication request read timed out (30s)");
    // The timeout clears the peer's in-flight mark as well as the permit, so the same peer is
    // served again.
    EXPECT_EQ(exchange(offer(missing_ids(1, 6)), peer).error, "");
}

TEST_F(ReplicationServingTest, AnUnreadableOfferGivesItsPermitBack) {
    // The declared length matches the five bytes sent, so the frame is read whole and fails in
    // decoding, not by timing out.
    const auto a = exchange(raw_frame(MessageType::ReplicationRequest, 5, "nope!"), peer);
    EXPECT_NE(a.error, "");
    EXPECT_FALSE(a.type.has_value());
    EXPECT_EQ(ReplicationPermits::instance().available(), kReplicationPermits);
    // The same peer gets through, so the failure also released its in-flight mark.
    EXPECT_EQ(exchange(offer(missing_ids(1, 7)), peer).error, "");
}

}  // namespace
}  // namespace nimbrel::handlers::test
