// Links made through an introducer: the punched connection kept as a
// session or made a mesh link, the target's refusal, and every failure
// with its text, between real nodes on 127.0.0.1.
#include "nimbrel/network/introduction.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

// Makes links by way of an introducer: `a` asks over its mesh link, the introducer's script
// answers with the target's address, and `a` punches to it. The result is then kept as a session
// or, when a mesh is asked for, put through the initial exchange with the target. Tests compare
// the error text, what a's manager holds for the target, and the counts kept by the handlers on
// the far side. The introducer must be linked and scripted before the call, since a session with
// it is not enough.
class IntroductionTest : public OutboundTest {
protected:
    // The ids are taken by value so that the suspended coroutine owns them. `from` is a reference
    // and has to outlive the task.
    asio::awaitable<void> via(OutNode& from, NodeId target, NodeId introducer, bool as_mesh) {
        co_await connect_via_introduction_inner(from.out, target, introducer, as_mesh);
    }
    // a linked to an introducer that accepts every introduction to `target`.
    OutNode& introducer_for(OutNode& a, OutNode& target) {
        auto& intro = add_node();
        mesh_link(a, intro);
        // The target is captured by reference and its address is read when the request arrives, so
        // the node must still exist then. The fixture keeps it until the test ends.
        intro.handler->script.introduce = [&target](const protocol::RelayIntroducePayload&) {
            return std::optional(accepted_at(target));
        };
        return intro;
    }
    // Throws std::out_of_range when the peer has no session, so callers first check that held()
    // gives 's'.
    types::SessionReachMethod reach(OutNode& at, const NodeId& peer) {
        return run([&]() -> asio::awaitable<types::SessionReachMethod> {
            auto m = co_await at.manager->lock();
            co_return m->sessions.at(peer).reach_method;
        }());
    }
};

TEST_F(IntroductionTest, WithoutAMeshThePunchedConnectionIsASessionAndNoHandshakeRuns) {
    auto& a = add_node();
    auto& target = add_node();
    auto& intro = introducer_for(a, target);
    // The mark is set first, and asserted, so that its absence at the end shows that the
    // successful punch cleared it. Without the assertion, a mark that was never set would pass as
    // well.
    a.handle->mark_unreachable(target.id);
    const bool marked =
        run([&]() -> asio::awaitable<bool> { co_return co_await a.handle->is_likely_unreachable(target.id); }());
    ASSERT_TRUE(marked);
    EXPECT_EQ(outcome([&]() -> asio::awaitable<void> {
                  co_await connect_via_introduction(a.out, target.id, intro.id);
              }()),
              "");
    EXPECT_EQ(held(a, target.id), 's');
    EXPECT_EQ(reach(a, target.id), types::SessionReachMethod::Holepunch);
    EXPECT_EQ(target.handler->seen.exchanges, 0);
    EXPECT_EQ(intro.handler->seen.introductions.at(0).ttl, 0);
    EXPECT_EQ(logged("Introduction accepted, hole punching (30s window) target=" + target.hex()).size(), 1u);
    const bool still_marked =
        run([&]() -> asio::awaitable<bool> { co_return co_await a.handle->is_likely_unreachable(target.id); }());
    EXPECT_FALSE(still_marked);
}

TEST_F(IntroductionTest, WithAMeshAnAcceptedHandshakeMakesAServedLocalLink) {
    auto& a = add_node();
    auto& target = add_node();
    auto& intro = introducer_for(a, target);
    EXPECT_EQ(outcome(via(a, target.id, intro.id, true)), "");
    EXPECT_EQ(held(a, target.id), 'm');
    EXPECT_EQ(target.handler->seen.exchanges, 1);
    // The new link's stream loop is running on a's side. The link to the introducer adds none,
    // because OutServices registers connections without starting a loop.
    EXPECT_EQ(a.mesh->running(), 1u);
    const auto rows = run([&]() -> asio::awaitable<std::vector<storage::MeshPeerRow>> {
        auto db = co_await a.pool->get();
        co_return db->list_mesh_peers();
    }());
    // Looked up by node id rather than by position, as the table may also hold a row for the
    // introducer.
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const storage::MeshPeerRow& r) { return r.node_id == target.id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->slot_kind, "local");
    EXPECT_EQ(row->priority, 0);
    // Linked now: a second call asks the introducer nothing.
    EXPECT_EQ(outcome(via(a, target.id, intro.id, true)), "");
    // The first call's request is still the only one, so the second returned successfully on the
    // strength of the existing link.
    EXPECT_EQ(intro.handler->seen.introductions.size(), 1u);
}

TEST_F(IntroductionTest, ATargetRefusingTheMeshStillLeavesASession) {
    auto& a = add_node();
    auto& target = add_node();
    auto& intro = introducer_for(a, target);
    target.handler->script.exchange = OutScript::Exchange::Refuse;
    // The reason "slots full" comes from OutHandler's Refuse branch, and "redirect=None" in the
    // log from leaving script.redirect unset. The call reports an error although the connection is
    // kept.
    EXPECT_EQ(outcome(via(a, target.id, intro.id, true)), "mesh refused: slots full");
    EXPECT_EQ(held(a, target.id), 's');
    EXPECT_EQ(reach(a, target.id), types::SessionReachMethod::Holepunch);
    EXPECT_EQ(logged("Mesh refused after hole punch, keeping as session peer=" + target.hex() + " redirect=None")
                  .size(),
              1u);
}

TEST_F(IntroductionTest, EachFailureHasItsText) {
    auto& a = add_node();
    auto& target = add_node();
    auto& intro = add_node();
    auto& session_only = add_node();
    mesh_link(a, intro);
    auto s = dial(a, session_only);
    run([&]() -> asio::awaitable<void> {
        co_await a.handle->add_session(session_only.id, s, types::SessionReachMethod::Direct, std::nullopt);
    }());

    // The introducer is linked and reachable here, so it is the target being a's own id that fails
    // the call.
    EXPECT_EQ(outcome(via(a, a.id, intro.id, false)), "cannot introduce to self");
    // A refusal without a reason.
    intro.handler->script.introduce = [](const protocol::RelayIntroducePayload&) {
        // A default payload is not accepted and has an empty reason, so the expected text ends
        // right after the colon and space.
        return std::optional(protocol::RelayIntroduceResultPayload{});
    };
    EXPECT_EQ(outcome(via(a, target.id, intro.id, false)), "introduction rejected: ");
    // An introducer held only as a session is no relay.
    EXPECT_EQ(outcome(via(a, target.id, session_only.id, false)), "introduction failed: relay peer not connected");
    EXPECT_EQ(session_only.handler->seen.introductions.size(), 0u);
    // Accepted, but no path to the target.
    intro.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) {
        return std::optional(accepted_at(target));
    };
    a.out.dialer = std::make_shared<NoRouteDialer>(clock);
    // The text speaks of 30 s, but no time passes on the virtual clock: NoRouteDialer leaves the
    // punch without a usable candidate and it gives up at once.
    EXPECT_EQ(outcome(via(a, target.id, intro.id, true)), "hole punch failed after 30s");
    EXPECT_EQ(held(a, target.id), '-');
    // An introducer that never answers.
    intro.handler->script.introduce = [](const protocol::RelayIntroducePayload&) {
        return std::optional<protocol::RelayIntroduceResultPayload>{};
    };
    // Read again at this point because the earlier calls in this test have set sleeps of their
    // own. An older value would be exceeded before the new task had started waiting.
    const auto before = clock->sleeps_started();
    auto started = start(via(a, target.id, intro.id, false));
    EXPECT_EQ(outcome_after(started, before, 15s), "introduction timed out");
}

}  // namespace
}  // namespace nimbrel::network::test
