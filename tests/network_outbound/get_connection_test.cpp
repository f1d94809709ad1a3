// The connection for one request, step by step, between real nodes on
// 127.0.0.1: existing links, the direct dial and its marks, and the relay
// introductions with their hole punches.
#include "nimbrel/network/get_connection.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

// Drives get_connection from one node and checks the error text it ends with, the connection left
// in `got`, and what the manager, database, log and remote handlers recorded. A test first seeds
// what the cascade can find: a mesh link, a session, a stored address or a neighbour report. It
// then runs get() to its end on the virtual clock. Where a time limit is under test, the task is
// started separately and the clock is advanced by hand once a sleep is pending. `got` is assigned
// on success alone, so it has meaning only after an empty outcome.
class GetConnectionTest : public OutboundTest {
protected:
    transport::Connection got;
    asio::awaitable<void> get(OutNode& from, NodeId target) { got = co_await get_connection(from.out, target); }

    std::string no_path(const NodeId& target) {
        return "cannot reach peer " + types::id_to_hex(target) + " (no direct path and no relay candidates)";
    }
    // `n` counts the relays that were tried and failed: 3 where three linked neighbours report the
    // target, 1 where a single relay stays silent.
    std::string exhausted(const NodeId& target, int n) {
        return "cannot reach peer " + types::id_to_hex(target) + " (direct unreachable, " + std::to_string(n) +
               " relay candidates exhausted)";
    }
    bool marked(OutNode& at, const NodeId& peer) {
        return run([&]() -> asio::awaitable<bool> { co_return co_await at.handle->is_likely_unreachable(peer); }());
    }
};

TEST_F(GetConnectionTest, AMeshLinkIsReturnedAsItIsAndASessionAfterItsRefresh) {
    auto& a = add_node();
    auto& b = add_node();
    auto& c = add_node();
    auto link = mesh_link(a, b);
    auto session = dial(a, c);
    run([&]() -> asio::awaitable<void> {
        co_await a.handle->add_session(c.id, session, types::SessionReachMethod::Direct, std::nullopt);
    }());
    // Virtual time must move between add_session and the lookup. Otherwise a stamp written by
    // add_session could equal now_ms() and the last_active_ms check would pass without a refresh.
    clock->advance(5s);

    EXPECT_EQ(outcome(get(a, b.id)), "");
    EXPECT_EQ(got.stable_id(), link.stable_id());
    EXPECT_EQ(outcome(get(a, c.id)), "");
    EXPECT_EQ(got.stable_id(), session.stable_id());
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        EXPECT_EQ(m->sessions.at(c.id).last_active_ms, clock->now_ms());
    }());
    // The set-up accounts for both: mesh_link dials b once and dial() reaches c once. A fresh dial
    // by either get() would raise the sum to 3.
    EXPECT_EQ(b.handler->seen.inbound + c.handler->seen.inbound, 2);  // nothing new dialled
}

TEST_F(GetConnectionTest, ADirectDialIsReturnedAndRecordedNowhere) {
    auto& a = add_node();
    auto& b = add_node();
    store_address(a, b.id, b.addr());
    EXPECT_EQ(outcome(get(a, b.id)), "");
    EXPECT_EQ(got.remote_node_id(), b.id);
    EXPECT_EQ(held(a, b.id), '-');
    // A connection for one request opens no InitialExchange stream, so the far handler counts none
    // even though it accepted the connection.
    EXPECT_EQ(b.handler->seen.exchanges, 0);
    // Nothing was kept, so the next call dials again.
    EXPECT_EQ(outcome(get(a, b.id)), "");
    EXPECT_EQ(b.handler->seen.inbound, 2);
}

TEST_F(GetConnectionTest, AFailedDialMarksThePeerAndTheNextCallSkipsTheDial) {
    auto& a = add_node();
    auto& b = add_node();
    auto& other = add_node();
    // b's id at another node's address: the handshake fails on the key.
    store_address(a, b.id, other.addr());
    EXPECT_EQ(outcome(get(a, b.id)), no_path(b.id));
    // The match is by substring and stops at "error=", which leaves the wording of the transport's
    // own error free.
    EXPECT_EQ(logged("Direct ephemeral connect failed, trying relay peer=" + b.hex() + " error=").size(), 1u);
    EXPECT_TRUE(marked(a, b.id));
    // Marked: no dial at all, the same answer at once.
    const int dials = other.handler->seen.inbound;
    EXPECT_EQ(outcome(get(a, b.id)), no_path(b.id));
    // This shorter prefix covers both the "failed" and the "timed out" line, so a count still at 1
    // shows that the second call wrote neither.
    EXPECT_EQ(logged("Direct ephemeral connect").size(), 1u);
    EXPECT_EQ(other.handler->seen.inbound, dials);
}

TEST_F(GetConnectionTest, ADialToASilentAddressEndsAfterFiveSeconds) {
    auto& a = add_node();
    auto& b = add_node();
    SilentSocket silent(net.io);
    store_address(a, b.id, silent.addr());
    // Taken before the task starts, so a higher count later shows that a sleep has been set.
    // Advancing the clock before that would not count towards the dial's limit.
    const auto before = clock->sleeps_started();
    auto s = start(get(a, b.id));
    ASSERT_TRUE(drive_until([&] { return s->done || clock->sleeps_started() > before; }));
    ASSERT_FALSE(s->done);
    clock->advance(4900ms);
    // This wait is expected to run out: it gives the task one second of real time to end wrongly
    // at 4.9 s of virtual time. Its result is ignored because the next line checks `done`.
    drive_until([&] { return s->done; }, 1s);
    EXPECT_FALSE(s->done) << "the dial ended before its 5 s";
    // 4900 ms + 100 ms reaches the limit of 5000 ms exactly.
    clock->advance(100ms);
    ASSERT_TRUE(drive_until([&] { return s->done; }));
    EXPECT_EQ(s->error, no_path(b.id));
    EXPECT_EQ(logged("Direct ephemeral connect timed out, trying relay peer=" + b.hex()).size(), 1u);
    EXPECT_TRUE(marked(a, b.id));
}

TEST_F(GetConnectionTest, EachRelayFailsInItsOwnWayAndAllAreTried) {
    auto& a = add_node();
    auto& rejecting = add_node();
    auto& confused = add_node();
    auto& punching = add_node();
    // The target is the last node added, which is what nodes.back() finds in the scripts below.
    // Adding another node after this one would make them point at the wrong address.
    const NodeId target = add_node().id;
    // A relay needs both halves here: a mesh link to carry the request and a report in a's
    // database that names the target as its neighbour.
    for (OutNode* r : {&rejecting, &confused, &punching}) {
        mesh_link(a, *r);
        reports(a, *r, target);
    }
    rejecting.handler->script.introduce = [](const protocol::RelayIntroducePayload& req) {
        return std::optional(protocol::RelayIntroduceResultPayload::refusal(req.intro_id, "target not found"));
    };
    // Accepts, but in a frame of another type.
    confused.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) {
        return std::optional(accepted_at(nodes.back()));
    };
    // The body is still a well-formed acceptance, so what makes this relay fail is the frame type
    // alone, as the expected log text shows.
    confused.handler->script.introduce_type = MessageType::AnchorReferralResponse;
    punching.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) {
        auto r = accepted_at(nodes.back());
        // A claim that differs from the stored default. If it were saved before a connection
        // proved it, the profile check below would find Open instead of Unknown.
        r.nat_filtering = "open";
        return std::optional(r);
    };
    a.out.dialer = std::make_shared<NoRouteDialer>(clock);
    run([&]() -> asio::awaitable<void> {
        auto db = co_await a.pool->get();
        db->add_peer(target);
    }());

    EXPECT_EQ(outcome(get(a, target)), exhausted(target, 3));

    const auto t = types::id_to_hex(target);
    // One line for each relay asked, whatever the way it then fails. The three checks that follow
    // tell the ways apart.
    EXPECT_EQ(logged("get_connection: trying relay introduction target=" + t).size(), 3u);
    EXPECT_EQ(logged("Relay intro rejected, trying next relay target=" + t + " relay=" + rejecting.hex() +
                     " reason=target not found")
                  .size(),
              1u);
    EXPECT_EQ(logged("Relay intro failed, trying next relay relay=" + confused.hex() +
                     " error=expected RelayIntroduceResult, got AnchorReferralResponse")
                  .size(),
              1u);
    EXPECT_EQ(logged("Relay intro accepted but hole punch failed (all addrs) target=" + t + " relay=" +
                     punching.hex())
                  .size(),
              1u);
    // What the relay said of the target was never proved by a connection.
    EXPECT_EQ(stored_profile(a, target), (types::NatProfile{types::NatMapping::Unknown, types::NatFiltering::Unknown}));
    // Each request carried the candidate's ttl and our own NAT texts.
    const auto& req = rejecting.handler->seen.introductions.at(0);
    EXPECT_EQ(req.requester, a.id);
    EXPECT_EQ(req.target, target);
    EXPECT_EQ(req.ttl, 0);
    // OutNode configures the mapping as Eim and sets no filtering, which gives "eim" here and
    // "unknown" on the next line.
    EXPECT_EQ(req.nat_mapping, "eim");
    EXPECT_EQ(req.nat_filtering, "unknown");
    EXPECT_TRUE(req.requester_addresses.empty());  // loopback only
    // Two relays asked for the same target in one call receive different introduction ids.
    EXPECT_NE(req.intro_id, punching.handler->seen.introductions.at(0).intro_id);
}

TEST_F(GetConnectionTest, ASilentRelayIsLeftAfterFifteenSeconds) {
    auto& a = add_node();
    auto& relay = add_node();
    const NodeId target = add_node().id;
    mesh_link(a, relay);
    reports(a, relay, target);
    const auto before = clock->sleeps_started();
    auto s = start(get(a, target));
    // Waits until the relay has recorded the request. Its default script has no answer, so its
    // handler then sleeps for 24 h, and advancing 15 s ends the caller's wait but not the
    // handler's.
    ASSERT_TRUE(drive_until([&] { return s->done || !relay.handler->seen.introductions.empty(); }));
    EXPECT_EQ(outcome_after(s, before, 15s), exhausted(target, 1));
    EXPECT_EQ(logged("Relay intro timed out, trying next relay relay=" + relay.hex()).size(), 1u);
}

TEST_F(GetConnectionTest, AnAcceptedIntroductionPunchesToTheTargetAndKeepsASession) {
    auto& a = add_node();
    auto& relay = add_node();
    auto& target = add_node();
    mesh_link(a, relay);
    reports(a, relay, target.id);
    relay.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) {
        auto r = accepted_at(target);
        r.nat_mapping = "EIM";  // not the exact word: unknown
        r.nat_filtering = "open";
        return std::optional(r);
    };
    // Known to exist, with no address to dial.
    run([&]() -> asio::awaitable<void> {
        auto db = co_await a.pool->get();
        db->add_peer(target.id);
    }());
    EXPECT_EQ(outcome(get(a, target.id)), "");
    EXPECT_EQ(got.remote_node_id(), target.id);
    EXPECT_EQ(held(a, target.id), 's');
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        EXPECT_EQ(m->sessions.at(target.id).reach_method, types::SessionReachMethod::Holepunch);
    }());
    EXPECT_EQ(logged("get_connection: connected via hole punch peer=" + target.hex()).size(), 1u);
    EXPECT_EQ(stored_profile(a, target.id), (types::NatProfile{types::NatMapping::Unknown, types::NatFiltering::Open}));
    // The punched connection is kept as a session without a mesh handshake, so the target sees no
    // InitialExchange.
    EXPECT_EQ(target.handler->seen.exchanges, 0);
    // The next call finds the session.
    const auto first = got.stable_id();
    EXPECT_EQ(outcome(get(a, target.id)), "");
    EXPECT_EQ(got.stable_id(), first);
    // Still one introduction after two calls: the second was answered from the session and did not
    // go back to the relay.
    EXPECT_EQ(relay.handler->seen.introductions.size(), 1u);
}

TEST_F(GetConnectionTest, ATargetThatTurnsUpDuringTheIntroductionIsUsedWithoutAPunch) {
    auto& a = add_node();
    auto& relay = add_node();
    auto& target = add_node();
    mesh_link(a, relay);
    reports(a, relay, target.id);
    // Connected but not yet registered: a's manager knows nothing of this connection until the
    // relay's hook adds it. The call therefore gets as far as asking the relay.
    auto meanwhile = dial(a, target);
    relay.handler->script.introduce = [&](const protocol::RelayIntroducePayload&) {
        return std::optional(accepted_at(target));
    };
    // The target reaches us while the relay is deciding.
    relay.handler->script.before_introduce_reply = [&]() -> asio::awaitable<void> {
        co_await a.handle->add_session(target.id, meanwhile, types::SessionReachMethod::Direct, std::nullopt);
    };
    EXPECT_EQ(outcome(get(a, target.id)), "");
    EXPECT_EQ(got.stable_id(), meanwhile.stable_id());
    EXPECT_EQ(logged("Peer connected during relay intro — using existing peer=" + target.hex()).size(), 1u);
    // The one inbound connection is the test's own dial above; a punch would have added a second.
    EXPECT_EQ(target.handler->seen.inbound, 1);  // no punch
}

TEST_F(GetConnectionTest, WithTheActorGoneTheCascadeEndsWithNoPath) {
    auto& a = add_node();
    auto& b = add_node();
    // A usable address is stored on purpose. With a working actor this call would dial b and
    // succeed, so the failure below comes from the missing actor.
    store_address(a, b.id, b.addr());
    *a.handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
    EXPECT_EQ(outcome(get(a, b.id)), no_path(b.id));
    EXPECT_EQ(b.handler->seen.inbound, 0);  // no address known without the actor: no dial
}

}  // namespace
}  // namespace nimbrel::network::test
