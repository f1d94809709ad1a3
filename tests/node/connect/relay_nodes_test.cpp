// The relay stage between whole nodes on 127.0.0.x: a relay's refusal and
// the five-minute cooldown it leaves, a punch on loopback, and the session
// relay when the punch does not get through: the pipe carries the sync's
// pull, nothing is registered as the target's, and a relay that refuses the
// pipe fails the stage.
#include "connect_nodes_fixture.hpp"
#include "nimbrel/node/relay_stage.hpp"
#include "nimbrel/node/sync_with.hpp"

namespace nimbrel::node::test {
namespace {

class RelayNodesTest : public ConnectNodesTest {
protected:
    // Runs with virtual time standing still (real I/O only).
    std::string reach_now(TestNode& from, TestNode& target) {
        // An empty result means the target was reached, otherwise it is the error's text. How it
        // was reached is dropped.
        std::string error;
        bool done = false;
        asio::co_spawn(io, connect_by_node_id(from.node, target->node_id), [&](std::exception_ptr e, Reached) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    error = x.what();
                }
            }
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        // The handler still refers to `error` and `done`, so leaving with the task unfinished
        // would let it write to a dead stack frame.
        if (!done) std::abort();
        return error;
    }
    // Gives the time of the stored miss on the same millisecond scale as `clock->now_ms()`, or
    // none when the node has no row for the target.
    std::optional<std::uint64_t> miss_at(TestNode& a, TestNode& target) {
        return in_db(a, [&](storage::Storage& db) -> std::optional<std::uint64_t> {
            auto st = db.db().prepare("SELECT failed_at FROM relay_cooldowns WHERE target_id = ?1");
            st.bind(1, target->node_id);
            if (!st.step()) return std::nullopt;
            return st.u64(0);
        });
    }
    bool any_connection(TestNode& a, TestNode& b) {
        connection::ConnHandle h = a.net().conn_handle;
        return run(h.get_any_connection(b->node_id)).has_value();
    }
    // The manager and the peer are parameters, which the coroutine copies into its frame; captures
    // would live in the lambda object instead. The method is read while the lock is held, and none
    // means there is no session.
    std::optional<types::SessionReachMethod> session_method(TestNode& a, TestNode& b) {
        auto manager = a.net().conn_mgr;
        return run([](connection::ManagerHandle m, NodeId peer) -> asio::awaitable<std::optional<types::SessionReachMethod>> {
            auto locked = co_await m->lock();
            auto it = locked->sessions.find(peer);
            if (it == locked->sessions.end()) co_return std::nullopt;
            co_return it->second.reach_method;
        }(manager, b->node_id));
    }
    // The target's hex and " relay=" with the relay's hex are appended to count the attempts at
    // one relay; on its own the text counts every attempt.
    const std::string attempts = "Attempting relay introduction target=";
};

TEST_F(RelayNodesTest, ARefusalEndsTheStageAndItsMissQuietsTheNextFiveMinutes) {
    auto& a = add_node();
    auto& r1 = add_node();
    auto& r2 = add_node();
    auto& b = add_node();
    // A is linked to both relays, but neither is linked to B, so the introduction can only be
    // refused.
    link(a, r1);
    link(a, r2);
    set_route(a, b, {}, {}, {r1->node_id, r2->node_id});
    mark_unreachable(a, b);
    EXPECT_EQ(reach(a, b), cannot_resolve_message(b->node_id));
    // R1 does not know B: its refusal ends the loop before R2.
    EXPECT_EQ(log.count(attempts + hex(b) + " relay=" + hex(r1)), 1u);
    EXPECT_EQ(log.count(attempts + hex(b) + " relay=" + hex(r2)), 0u);
    EXPECT_EQ(log.count("Relay introduction rejected target=" + hex(b) + " reason="), 1u);
    const auto missed = miss_at(a, b);
    ASSERT_TRUE(missed);

    // `advance` takes a step, not a point in time, so the current time is subtracted. This lands
    // on the miss plus 299,999 ms, one millisecond inside the window of 300,000 ms.
    clock->advance(std::chrono::milliseconds(*missed + 299'999 - clock->now_ms()));
    // `reach_now` keeps virtual time still. Any time passing during the call could carry it over
    // the edge of the window that this step checks. The count of all attempts stays at one, so
    // neither relay was asked.
    EXPECT_EQ(reach_now(a, b), cannot_resolve_message(b->node_id));
    EXPECT_EQ(log.count(attempts), 1u);

    // Two more milliseconds make it 300,001 ms after the miss, just past the window, and R1 is
    // asked a second time. The exact edge of 300,000 ms is left untested.
    clock->advance(std::chrono::milliseconds(2));
    EXPECT_EQ(reach_now(a, b), cannot_resolve_message(b->node_id));
    EXPECT_EQ(log.count(attempts + hex(b) + " relay=" + hex(r1)), 2u);
}

TEST_F(RelayNodesTest, AnIntroductionPunchesThroughLoopbackToAHolepunchSession) {
    auto& a = add_node();
    auto& r = add_node();
    auto& b = add_node();
    link(b, r);
    link(a, r);
    b->start_accept_loop();
    mark_unreachable(a, b);
    EXPECT_EQ(reach(a, b), "");
    EXPECT_EQ(log.count("Connected via hole punch peer=" + hex(b)), 1u);
    // A punched connection counts as a session and not as a link, so the two checks differ on
    // purpose. The mark set above must be gone as well, and no miss may be left to hold back a
    // later introduction.
    EXPECT_FALSE(linked(a, b));
    EXPECT_TRUE(in_session(a, b));
    EXPECT_EQ(session_method(a, b), types::SessionReachMethod::Holepunch);
    EXPECT_FALSE(marked_unreachable(a, b));
    EXPECT_FALSE(miss_at(a, b));
}

TEST_F(RelayNodesTest, APunchThatDoesNotGetThroughSyncsThroughTheRelaysPipeAndRegistersNothing) {
    auto& a = add_node();
    auto& r = add_node();
    auto& b = add_node();
    link(b, r);
    link(a, r);
    // The post is stored at B alone, and A follows its author, before the sync starts. Finding it
    // at A afterwards, with "posts=1" in the log, shows that the pull really ran over the pipe.
    const auto post = store_post(b, b->default_posting_id, "through the pipe");
    in_db(a, [&](storage::Storage& db) { db.add_follow(b->default_posting_id); });
    mark_unreachable(a, b);
    // Only the punch is changed; the introduction and the pipe go through A's real calls and over
    // the relay R.
    ForwardingCalls calls(a.node);
    calls.punch_gets_through = false;
    EXPECT_EQ(outcome(sync_with(a.node, b->node_id, calls)), "");
    EXPECT_EQ(log.count("Hole punch failed, attempting session relay target=" + hex(b) + " relay=" + hex(r)), 1u);
    EXPECT_EQ(log.count("Connected via session relay peer=" + hex(b)), 1u);
    EXPECT_EQ(log.count("Sync complete peer=" + hex(b) + " posts=1 engagement_headers=0"), 1u);
    EXPECT_TRUE(has_post(a, post));
    // Nothing stands for B: no link, no session, no connection to it.
    EXPECT_FALSE(linked(a, b));
    EXPECT_FALSE(in_session(a, b));
    EXPECT_FALSE(any_connection(a, b));
    EXPECT_FALSE(miss_at(a, b));
}

TEST_F(RelayNodesTest, ARelayThatRefusesThePipeFailsTheStage) {
    auto& a = add_node();
    auto& r = add_node();
    auto& b = add_node();
    link(b, r);
    link(a, r);
    mark_unreachable(a, b);
    ForwardingCalls calls(a.node);
    calls.punch_gets_through = false;
    // R drops B between the introduction and the pipe.
    calls.before_pipe = [&]() -> asio::awaitable<void> {
        connection::ConnHandle h = r.net().conn_handle;
        auto dropping = h.disconnect_peer(b->node_id);
        co_await std::move(dropping);
    };
    // The stage reports failure as an empty result and not as an exception, so `outcome` is ""
    // here too. The flag tells "finished without reaching B" (false) from "never gave a result"
    // (none).
    std::optional<bool> got;
    EXPECT_EQ(outcome([](ConnectCalls& c, NodeId t) -> asio::awaitable<bool> {
                  auto staging = relay_stage(c, t);
                  auto reached = co_await std::move(staging);
                  co_return reached.has_value();
              }(calls, b->node_id),
                      &got),
              "");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(log.count("Session relay failed error=target not connected to relay"), 1u);
    EXPECT_FALSE(in_session(a, b));
    // B was introduced, yet the miss is still recorded, because the stage as a whole reached
    // nobody.
    EXPECT_TRUE(miss_at(a, b));
}

}  // namespace
}  // namespace nimbrel::node::test
