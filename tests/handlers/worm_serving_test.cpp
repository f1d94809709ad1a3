// Worm queries on the request stream: a new query is searched for and
// answered by a task of its own; a copy of it within 30 s, from any peer,
// gets the empty answer at once.
#include "handlers/serving_fixture.hpp"
#include "nimbrel/protocol/worm.hpp"

namespace nimbrel::handlers::test {
namespace {

class WormServingTest : public ServingTest {
protected:
    protocol::WormResponsePayload query(const protocol::WormQueryPayload& q, const connection::NodeId& from) {
        const auto a = ask(MessageType::WormQuery, q, from);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.type, MessageType::WormResponse);
        EXPECT_TRUE(a.ended_after_reply);
        return a.as<protocol::WormResponsePayload>();
    }
};

TEST_F(WormServingTest, ARepeatedWormIdIsAnsweredEmptyUntilThirtySecondsHavePassed) {
    const auto post = store_post(id_of(1), 10);
    protocol::WormQueryPayload q;
    q.worm_id.fill(0x61);
    q.target = id_of(99);
    q.post_id = post;

    const auto first = query(q, peer);
    EXPECT_EQ(first.post_holder, us);
    EXPECT_EQ(first.reporter, us);

    // A copy from another peer is still a repeat.
    clock->advance(std::chrono::milliseconds(29'999));
    EXPECT_EQ(query(q, id_of(8)), protocol::WormResponsePayload::empty(q.worm_id));

    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(query(q, id_of(8)).post_holder, us);
}

TEST_F(WormServingTest, AnUnreadableQueryFailsItsStreamWithoutAnAnswer) {
    const auto a = exchange(raw_frame(MessageType::WormQuery, 2, "{}"), peer);
    EXPECT_NE(a.error, "");
    EXPECT_FALSE(a.type.has_value());
}

}  // namespace
}  // namespace nimbrel::handlers::test
