// The actor and its handle on the virtual clock: failure values when no
// answer can come, the queue of 256 under notifications and requests,
// requests abandoned by their callers, the routing-diff snapshot and the
// anchor probe's own failure text.
#include "fake_services.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/conn_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace nimbrel::connection::test {
namespace {

// The fixture keeps its own share of the manager, so a test can look at the state behind the actor
// and count who else holds it. Requests go in through a handle, and the virtual clock moves when a
// test advances it.
class ActorTest : public ConnectionTest {
protected:
    ManagerHandle manager = make();
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();

    // The returned handle and its copies keep the actor running. Once the last of them is gone the
    // actor ends, so a test holds one for as long as it has requests to make.
    ConnHandle start() { return start_connection_actor(io.get_executor(), manager, services, clock); }

    // Reads the manager directly (the actor must be idle).
    template <class F>
    void inspect(F f) {
        // This is plain code, not a coroutine, so it tries the lock instead of waiting for it. A
        // failed ASSERT_TRUE leaves just this function: f is skipped and the calling test goes on.
        auto locked = manager->try_lock();
        ASSERT_TRUE(locked);
        f(**locked);
    }

    // For requests that finish without the clock moving. The failure comes back as its text, and
    // success as an empty text, which the registration test below compares with.
    std::string error_of(asio::awaitable<void> task) {
        auto outcome = spawn(std::move(task));
        settle();
        EXPECT_TRUE(outcome->done);
        return outcome->message();
    }
};

TEST_F(ActorTest, WithTheActorGoneEveryRequestReturnsItsFailureValueAtOnce) {
    // The receiving half is moved into the block below and destroyed at its brace. The handle is
    // then left with a queue that nobody will read, as after an actor has ended.
    auto channel = runtime::make_channel<ConnCommand>(kCommandQueueCapacity);
    { auto gone = std::move(channel.second); }
    ConnHandle handle(std::move(channel.first));
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await handle.is_connected(id_of(1)));
        EXPECT_EQ(co_await handle.connection_count(), 0u);
        EXPECT_FALSE((co_await handle.get_connection(id_of(1))).has_value());
        EXPECT_EQ(co_await handle.our_node_id(), NodeId{});
        EXPECT_EQ(co_await handle.nat_type(), NatType::Unknown);
        // The failure profile is not unknown in both parts: the mapping falls back to Eim and just
        // the filtering is Unknown, although nat_type itself answers Unknown.
        EXPECT_EQ(co_await handle.our_nat_profile(), (NatProfile{NatMapping::Eim, NatFiltering::Unknown}));
        EXPECT_TRUE((co_await handle.connected_peers()).empty());
        auto snapshot = co_await handle.get_diff_data();
        EXPECT_EQ(snapshot.seq, 0u);
        EXPECT_TRUE(snapshot.n1_added.empty());
        EXPECT_FALSE(co_await handle.endpoint());
        // Neither these two requests nor the two notifications after them have a value to return,
        // so a missing actor goes unnoticed: the coroutine must reach its end without an
        // exception.
        co_await handle.register_connection(id_of(1), {}, PeerSlotKind::Local, {});
        co_await handle.set_growth_tx({});
        handle.mark_unreachable(id_of(1));
        handle.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Growth, "nobody");
    }());
    // These three report the missing actor as an exception rather than a default value. Their
    // closures are temporaries, and error_of settles each coroutine before the closure is
    // destroyed.
    for (auto result : {error_of([&]() -> asio::awaitable<void> { co_await handle.resolve_address(id_of(1)); }()),
                        error_of([&]() -> asio::awaitable<void> { co_await handle.rebalance_slots(); }()),
                        error_of([&]() -> asio::awaitable<void> { co_await handle.initiate_anchor_probe(); }())}) {
        EXPECT_EQ(result, "actor dropped");
    }
}

TEST_F(ActorTest, ARunningActorAnswersAndPassesErrorsThrough) {
    auto handle = start();
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await handle.accept_connection(id_of(1), {}, addr("::ffff:10.1.2.3", 4433)));
        // A session is not a connection: id_of(2) is found by has_session and
        // is_connected_or_session, while is_connected denies it and the connection count stays at
        // 1.
        co_await handle.add_session(id_of(2), {}, SessionReachMethod::Holepunch, std::nullopt);
        EXPECT_TRUE(co_await handle.is_connected(id_of(1)));
        EXPECT_FALSE(co_await handle.is_connected(id_of(2)));
        EXPECT_TRUE(co_await handle.has_session(id_of(2)));
        EXPECT_TRUE(co_await handle.is_connected_or_session(id_of(2)));
        EXPECT_EQ(co_await handle.connection_count(), 1u);
        EXPECT_EQ(co_await handle.available_local_slots(), 70u);
        EXPECT_EQ(co_await handle.our_node_id(), id_of(0xFFF));
        EXPECT_EQ(co_await handle.our_nat_profile(), (NatProfile{NatMapping::Edm, NatFiltering::Unknown}));
        handle.set_nat_filtering(NatFiltering::Open);
        EXPECT_EQ(co_await handle.nat_filtering(), NatFiltering::Open);
        auto info = co_await handle.connection_info();
        EXPECT_EQ(info, (std::vector<ConnectionInfo>{{id_of(1), PeerSlotKind::Local, clock->now_ms()}}));
        // The answer is an optional around a pointer to a counter, so the optional is tested
        // before the load. The clock has not moved since the accept, which allows an exact
        // comparison.
        auto counter = co_await handle.get_peer_last_activity(id_of(1));
        EXPECT_TRUE(counter && (*counter)->load() == clock->now_ms());
        co_await handle.register_connection(id_of(3), {}, PeerSlotKind::Preferred, {});
        // The count is 1 after three peers were added: accept_connection and add_session do not go
        // through the registration service, register_connection does.
        EXPECT_EQ(services->registered, 1);
        EXPECT_EQ((co_await handle.pull_from_peer(id_of(3))), (PullSyncStats{3, 1}));
        co_await handle.disconnect_peer(id_of(3));
        EXPECT_FALSE(co_await handle.is_connected(id_of(3)));
        // The mark is queued without an answer. The question after it stands behind it in the same
        // queue, so the mark is in place when the question is served.
        handle.mark_unreachable(id_of(4));
        EXPECT_TRUE(co_await handle.is_likely_unreachable(id_of(4)));
        // Questions for the slot upkeep and relay code reach it through the
        // actor: a node that is no anchor advertises nothing, and with no
        // neighbour reports there is no relay and no N2 candidate.
        EXPECT_FALSE((co_await handle.build_anchor_advertised_addr()).has_value());
        EXPECT_TRUE((co_await handle.find_relays_for(id_of(9))).empty());
        EXPECT_TRUE((co_await handle.score_n2_candidates()).empty());
        EXPECT_FALSE((co_await handle.pick_random_redirect_peer(id_of(9))).has_value());
    }());
    // With an actor running, the text is that of the failed operation itself and no longer "actor
    // dropped".
    EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await handle.resolve_address(id_of(1)); }()), "no route");
    EXPECT_EQ(error_of([&]() -> asio::awaitable<void> { co_await handle.initiate_anchor_probe(); }()),
              "No probe data available");
    inspect([&](ConnectionManager& m) {
        EXPECT_EQ(m.connections.at(id_of(1)).remote_addr, addr("10.1.2.3", 4433));
        EXPECT_EQ(m.probe_failures, 0);  // no probe ran
    });
    // The upkeep pass runs through the actor: the entry with no live
    // connection is dropped, and the pass answers.
    run([&]() -> asio::awaitable<void> {
        co_await handle.rebalance_slots();
        EXPECT_FALSE(co_await handle.is_connected(id_of(1)));
    }());
}

// A registration cut off by its limit did not complete: its requester is
// told, so that it can withdraw the link, instead of taking it for served.
TEST_F(ActorTest, ARegistrationCutOffByItsLimitAnswersItsFailure) {
    auto clock_ref = clock;
    // An hour is far beyond the limit of 10 s, so when the clock moves by 10 s the limit falls due
    // and the hook is still asleep.
    services->after_register = [clock_ref]() -> asio::awaitable<void> { co_await clock_ref->sleep(std::chrono::hours(1)); };
    auto handle = start();
    // The handle is the coroutine's own copy: the lambda is gone once spawned.
    auto registering = spawn([](auto h) -> asio::awaitable<void> {
        co_await h.register_connection(id_of(3), {}, PeerSlotKind::Local, {});
    }(handle));
    settle();
    EXPECT_FALSE(registering->done);
    clock->advance(10s);
    settle();
    ASSERT_TRUE(registering->done);
    EXPECT_EQ(registering->message(), "register_connection timed out (10s)");
    // Without this the next registration would sleep in the hook as well and run into the same
    // limit.
    services->after_register = nullptr;
    // A registration that completes is served as before.
    EXPECT_EQ(error_of(handle.register_connection(id_of(4), {}, PeerSlotKind::Local, {})), "");
}

TEST_F(ActorTest, AFullQueueDropsNotificationsAndHoldsRequestsUntilThereIsRoom) {
    auto channel = runtime::make_channel<ConnCommand>(kCommandQueueCapacity);
    ConnHandle handle(std::move(channel.first));
    // Nothing reads the queue yet, so these notifications take up its whole capacity. The mark and
    // the log line after them find no room and are lost, while the request further down suspends
    // until a place is free.
    for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) handle.notify_growth();
    handle.mark_unreachable(id_of(1));
    handle.log_activity(activity::ActivityLevel::Warn, activity::ActivityCategory::Growth, "lost");
    std::optional<bool> answer;
    // The lambda outlives the spawn: its captures are read after it returns.
    auto ask = [&]() -> asio::awaitable<void> { answer = co_await handle.is_connected(id_of(1)); };
    auto asking = spawn(ask());
    settle();
    EXPECT_FALSE(asking->done);
    // The actor starts on a full queue. As it takes commands out, the waiting request gets its
    // place and then its answer.
    ConnectionActor::spawn(io.get_executor(), manager, std::move(channel.second), services, clock);
    settle();
    ASSERT_TRUE(asking->done);
    // An optional equals false just when it holds false, so this also shows that an answer was
    // written.
    EXPECT_EQ(answer, false);
    // The lost mark was not kept aside for later: had it been delivered, it would have come before
    // the request and be seen here.
    inspect([&](ConnectionManager& m) { EXPECT_EQ(m.unreachable.count(id_of(1)), 0u); });
    EXPECT_EQ(activity_log->size(), 0u);
}

TEST_F(ActorTest, ARequestAbandonedAfterQueueingStillChangesTheManager) {
    auto channel = runtime::make_channel<ConnCommand>(kCommandQueueCapacity);
    ConnHandle handle(std::move(channel.first));
    asio::cancellation_signal cancel;
    auto outcome = std::make_shared<Outcome>();
    // Spawned directly, since the cancellation slot has to be bound to the completion handler.
    // With no actor running, the command lies in the queue and the caller waits for its answer.
    asio::co_spawn(io, handle.add_session(id_of(7), {}, SessionReachMethod::Relayed, std::nullopt),
                   asio::bind_cancellation_slot(cancel.slot(), [outcome](std::exception_ptr e) {
                       outcome->done = true;
                       outcome->error = e;
                   }));
    settle();
    ASSERT_FALSE(outcome->done);
    // An asio coroutine started by co_spawn reacts by default to terminal cancellation alone; a
    // weaker type would leave the caller waiting.
    cancel.emit(asio::cancellation_type::terminal);
    settle();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->error);
    // The caller has already failed when the actor starts. Its command is still in the channel and
    // is carried out, so a cancelled request may not be taken for one without effect.
    ConnectionActor::spawn(io.get_executor(), manager, std::move(channel.second), services, clock);
    settle();
    inspect([&](ConnectionManager& m) { EXPECT_TRUE(m.has_session(id_of(7))); });
}

TEST_F(ActorTest, ClosingTheLastHandleEndsTheActor) {
    {
        auto handle = start();
        auto copy = handle;
        run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await copy.connection_count(), 0u); }());
        EXPECT_GT(manager.use_count(), 1);
    }
    // Both handles died at the brace, but the actor has to run once more to notice the closed
    // queue and give up its share of the manager.
    settle();
    EXPECT_EQ(manager.use_count(), 1);  // the actor let its share go
}

TEST_F(ActorTest, DiffSnapshotsCountFromZeroAndReportOnlyChanges) {
    auto handle = start();
    run([&]() -> asio::awaitable<void> {
        {
            auto db = co_await pool->get();
            types::SocialRouteEntry online;
            // No status is set here, and the default one counts towards N1 in the first snapshot.
            // The copy marked Disconnected, id_of(21), is left out.
            online.node_id = id_of(20);
            db->upsert_social_route(online);
            types::SocialRouteEntry away = online;
            away.node_id = id_of(21);
            away.status = types::SocialStatus::Disconnected;
            db->upsert_social_route(away);
            db->add_peer_n1(id_of(1), {id_of(30), id_of(31)});
        }
        co_await handle.accept_connection(id_of(1), {}, std::nullopt);
        co_await handle.add_session(id_of(2), {}, SessionReachMethod::Direct, std::nullopt);
        handle.add_sticky_n1(id_of(40), 1000);
        auto first = co_await handle.get_diff_data();
        EXPECT_EQ(first.seq, 0u);
        EXPECT_EQ(first.node_id, id_of(0xFFF));
        // N1 is joined from three sources: the connection id_of(1), the social route id_of(20) and
        // the sticky id_of(40). The session with id_of(2) adds nothing. What id_of(1) reported as
        // its own N1 appears as our N2.
        EXPECT_EQ(first.n1_added, (std::vector<NodeId>{id_of(1), id_of(20), id_of(40)}));
        EXPECT_EQ(first.n2_added, (std::vector<NodeId>{id_of(30), id_of(31)}));
        EXPECT_TRUE(first.n1_removed.empty());
        EXPECT_TRUE(first.connections.size() == 1 && first.connections[0].first == id_of(1));
        // The number rises with each snapshot even when nothing changed, and the lists hold the
        // difference from the snapshot before, not the whole state.
        auto second = co_await handle.get_diff_data();
        EXPECT_EQ(second.seq, 1u);
        EXPECT_TRUE(second.n1_added.empty() && second.n1_removed.empty() && second.n2_added.empty() &&
                    second.n2_removed.empty());
    }());
    // The lifetime given was 1000 ms and the clock moves by exactly that, so an id whose end has
    // just been reached already counts as expired.
    clock->advance(1000ms);  // the sticky id's lifetime ends
    run([&]() -> asio::awaitable<void> {
        auto third = co_await handle.get_diff_data();
        EXPECT_EQ(third.seq, 2u);
        EXPECT_TRUE(third.n1_added.empty());
        EXPECT_EQ(third.n1_removed, (std::vector<NodeId>{id_of(40)}));
    }());
    // The expired entry is erased from the manager's map too, not merely left out of the snapshot.
    inspect([&](ConnectionManager& m) { EXPECT_EQ(m.sticky_n1.count(id_of(40)), 0u); });
}

TEST_F(ActorTest, StickyLifetimeStartsWhenTheActorServesTheCommand) {
    auto channel = runtime::make_channel<ConnCommand>(kCommandQueueCapacity);
    ConnHandle handle(std::move(channel.first));
    // 86,400,000 ms is one day. The command waits 5 s in the queue, and the stored end must still
    // be a full day after the moment of serving, not 5 s short of it.
    handle.add_sticky_n1(id_of(9), 86'400'000);
    clock->advance(5s);
    ConnectionActor::spawn(io.get_executor(), manager, std::move(channel.second), services, clock);
    settle();
    inspect([&](ConnectionManager& m) { EXPECT_EQ(m.sticky_n1.at(id_of(9)), clock->now_ms() + 86'400'000); });
}

TEST_F(ActorTest, AFailedProbeIsCountedAndReportedAsTheProbesAnswer) {
    services->probe_data = [] { return AnchorProbeData{}; };
    services->run_probe = [](AnchorProbeData) -> asio::awaitable<AnchorProbeOutcome> {
        co_return AnchorProbeOutcome{false, std::nullopt, false};
    };
    auto handle = start();
    // A probe that ran and failed is an ordinary false and raises probe_failures. Having no probe
    // data, as in the test further up, is an exception and leaves the count at 0.
    run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await handle.initiate_anchor_probe()); }());
    inspect([&](ConnectionManager& m) { EXPECT_EQ(m.probe_failures, 1); });
}

TEST_F(ActorTest, SharedCellsAreSeenByEveryCopy) {
    auto handle = start();
    auto copy = handle;
    // These calls need no co_await: a value set through one handle is there for its copy at once,
    // without the io context running in between.
    EXPECT_FALSE(copy.device_role().has_value());
    handle.set_device_role(types::DeviceRole::Persistent);
    EXPECT_EQ(copy.device_role(), types::DeviceRole::Persistent);
    handle.set_http_info(true, std::nullopt);
    EXPECT_TRUE(copy.is_http_capable());
    // The flag and the address are separate: a node can be capable of HTTP and have no address to
    // give.
    EXPECT_FALSE(copy.http_addr().has_value());
    handle.set_http_info(true, "203.0.113.7:4433");
    EXPECT_EQ(copy.http_addr(), "203.0.113.7:4433");
}

}  // namespace
}  // namespace nimbrel::connection::test
