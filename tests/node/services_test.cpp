// The node's service settings and its one start list: periods clamped so
// that none is zero, the settings file of the test node read strictly, one
// set of services per node, nothing started on or left after a closed node.
#include "nimbrel/node/services.hpp"

#include "nimbrel/node/diagnostics.hpp"
#include "nimbrel/node/service_settings.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

// The settings tests need no node: they check the default values, what clamped() makes of extreme
// ones, and what read_service_settings accepts or refuses. A further test pins the list that
// service_order() returns. The remaining tests start services on fixture nodes with
// start_node_services and judge the effect by the number of running tasks, which is read from two
// sets, the node's own and its network front's. A baseline is taken only after settle() or
// drive_until() has let the started coroutines run.
TEST(ServiceSettingsTest, DefaultsAreTheRunningNodesPeriods) {
    const ServiceSettings s;
    EXPECT_EQ(s.pull_period_secs, 60u);
    EXPECT_EQ(s.pull_stale_age_ms, 14'400'000u);
    EXPECT_EQ(s.diff_interval_secs, 120u);
    EXPECT_EQ(s.full_state_span_secs, 14'400u);
    EXPECT_EQ(s.rebalance_period_secs, 600u);
    EXPECT_EQ(s.social_checkin_period_secs, 3600u);
    EXPECT_EQ(s.anchor_register_period_secs, 600u);
    EXPECT_EQ(s.bootstrap_check_delay_secs, 86'400u);
    EXPECT_EQ(s.replication_delay_secs, 120u);
    EXPECT_EQ(s.replication_period_secs, 600u);
    EXPECT_EQ(s.eviction_period_secs, 300u);
    // The accept loop is a callable that is empty by default; a later test supplies its own.
    EXPECT_FALSE(s.http_accept_loop);
    // The defaults pass the clamp unchanged.
    const ServiceSettings c = s.clamped();
    EXPECT_EQ(c.diff_interval_secs, 120u);
    EXPECT_EQ(c.pull_period_secs, 60u);
}

TEST(ServiceSettingsTest, ZeroPeriodsBecomeOneSecondAndTheDiffIntervalStaysInsideTheSpan) {
    ServiceSettings s;
    // Seven periods and two delays are set to zero. The periods must come back as 1, since a cycle
    // with no wait between passes would repeat without pause.
    s.pull_period_secs = 0;
    s.rebalance_period_secs = 0;
    s.social_checkin_period_secs = 0;
    s.anchor_register_period_secs = 0;
    s.bootstrap_check_period_secs = 0;
    s.replication_period_secs = 0;
    s.eviction_period_secs = 0;
    s.replication_delay_secs = 0;
    s.bootstrap_check_delay_secs = 0;
    const ServiceSettings c = s.clamped();
    EXPECT_EQ(c.pull_period_secs, 1u);
    EXPECT_EQ(c.rebalance_period_secs, 1u);
    EXPECT_EQ(c.social_checkin_period_secs, 1u);
    EXPECT_EQ(c.anchor_register_period_secs, 1u);
    EXPECT_EQ(c.bootstrap_check_period_secs, 1u);
    EXPECT_EQ(c.replication_period_secs, 1u);
    EXPECT_EQ(c.eviction_period_secs, 1u);
    // Delays may be zero: the first pass then runs at once.
    EXPECT_EQ(c.replication_delay_secs, 0u);
    EXPECT_EQ(c.bootstrap_check_delay_secs, 0u);

    struct Case {
        std::uint64_t interval, span, want_interval, want_span;
    };
    // The span is at least 1, and the interval lies between 1 and the span. So 14,401 against
    // 14,400 becomes 14,400, equality is left alone, and 7 against a span of 0 becomes 1 because
    // the span itself has risen to 1. The UINT64_MAX row shows that the largest value is cut to
    // the span and does not wrap.
    for (const Case& k : std::vector<Case>{{0, 14'400, 1, 14'400},
                                           {14'400, 14'400, 14'400, 14'400},
                                           {14'401, 14'400, 14'400, 14'400},
                                           {UINT64_MAX, 14'400, 14'400, 14'400},
                                           {7, 0, 1, 1}}) {
        ServiceSettings d;
        d.diff_interval_secs = k.interval;
        d.full_state_span_secs = k.span;
        const ServiceSettings dc = d.clamped();
        EXPECT_EQ(dc.diff_interval_secs, k.want_interval) << k.interval << "/" << k.span;
        EXPECT_EQ(dc.full_state_span_secs, k.want_span) << k.interval << "/" << k.span;
    }
}

TEST(ServiceSettingsTest, TheReaderTakesKnownKeysAndRefusesTheRest) {
    const ServiceSettings s = read_service_settings(R"({"pull_period_secs": 1, "diff_interval_secs": 2,
        "rebalance_period_secs": 3, "pull_stale_age_ms": 0})");
    EXPECT_EQ(s.pull_period_secs, 1u);
    EXPECT_EQ(s.diff_interval_secs, 2u);
    EXPECT_EQ(s.rebalance_period_secs, 3u);
    EXPECT_EQ(s.pull_stale_age_ms, 0u);
    // A key missing from the text keeps its default, and the empty object in the next check does
    // the same for the pull period.
    EXPECT_EQ(s.eviction_period_secs, 300u);
    EXPECT_EQ(read_service_settings("{}").pull_period_secs, 60u);

    // A misspelt key is refused by name, so a typing error cannot quietly leave a default in
    // force. Numbers are not converted: a negative, a fraction and a quoted digit all get the same
    // message.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"pull_period": 1})", "unknown service setting: pull_period"},
        {R"({"pull_period_secs": -1})", "service setting pull_period_secs must be an unsigned integer"},
        {R"({"pull_period_secs": 1.5})", "service setting pull_period_secs must be an unsigned integer"},
        {R"({"pull_period_secs": "1"})", "service setting pull_period_secs must be an unsigned integer"},
        {"[1]", "service settings must be a JSON object"},
    };
    for (const auto& [text, error] : bad) {
        try {
            read_service_settings(text);
            // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the
            // loop go on to the other rows.
            ADD_FAILURE() << text << " was read";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), error) << text;
        }
    }
    // Text that is not valid JSON is checked by exception type alone, not by its wording.
    EXPECT_THROW(read_service_settings("{"), Error);
}

TEST(ServiceOrderTest, TheServicesStartInTheirOrder) {
    // The whole vector is compared, so adding, removing, renaming or moving a service must be
    // matched here.
    EXPECT_EQ(service_order(),
              (std::vector<std::string>{"accept loop", "pull cycle", "diff cycle", "rebalance cycle", "growth loop",
                                        "recovery loop", "social checkin cycle", "anchor register cycle",
                                        "upnp renewal", "upnp tcp renewal", "http server",
                                        "bootstrap connectivity check", "replication cycle", "eviction cycle"}));
}

class ServicesTest : public NodesTest {};

TEST_F(ServicesTest, ASecondStartForTheSameNodeStartsNothing) {
    auto& a = add_node();
    run(start_node_services(a.node));
    settle(50ms);
    // These counts are the baseline for the second start; taken before the first set had settled,
    // they could differ for reasons unrelated to it.
    const std::size_t node_tasks = a->tasks->running();
    const std::size_t net_tasks = a->network->tasks().running();
    EXPECT_EQ(log.count("Node services already running"), 0u);

    run(start_node_services(a.node));
    settle(50ms);
    EXPECT_EQ(log.count("Node services already running"), 1u);
    // Equal counts in both sets show that the second call added no task, while the log line shows
    // that it noticed the first.
    EXPECT_EQ(a->tasks->running(), node_tasks);
    EXPECT_EQ(a->network->tasks().running(), net_tasks);
}

TEST_F(ServicesTest, TheServicesAcceptAPeerAndEndWithTheNode) {
    auto& a = add_node();
    auto& b = add_node();
    // Only a gets services. The peer b has none started and merely dials, so the link depends on
    // a's accept loop.
    run(start_node_services(a.node));
    // The accept loop runs: a peer links to the node.
    run(network::connect_to_peer(network::outbound_of(b.net()), a->node_id, a.dial_addr()));
    EXPECT_TRUE(drive_until([&] { return run(a->network->conn_handle.is_connected(b->node_id)); }));

    run(a->close());
    // Both sets must be empty, because services run in the node's set as well as in the network
    // front's.
    EXPECT_EQ(a->tasks->running(), 0u);
    EXPECT_EQ(a->network->tasks().running(), 0u);
    // Nothing starts on a closed node.
    auto& c = add_node();
    run(c->close());
    // The call must return normally on a closed node, since an exception from run() would fail the
    // test.
    run(start_node_services(c.node));
    EXPECT_EQ(c->tasks->running(), 0u);
    EXPECT_EQ(c->network->tasks().running(), 0u);
}

TEST_F(ServicesTest, TheCyclesRunFromTheListAndNothingRunsAfterClose) {
    auto& a = add_node();
    ServiceSettings s;
    // One-second periods let the cycles make several passes within the few seconds by which the
    // test moves the clock.
    s.pull_period_secs = 1;
    s.diff_interval_secs = 1;
    s.rebalance_period_secs = 1;
    int loops = 0;
    s.http_accept_loop = [&](std::uint16_t, std::shared_ptr<storage::StoragePool>, std::shared_ptr<blob::BlobStore>,
                             std::shared_ptr<runtime::Clock> c) -> asio::awaitable<void> {
        ++loops;
        for (;;) co_await c->sleep(std::chrono::hours(1));
    };
    run(start_node_services(a.node, s));
    // A nonzero stamp means that the rebalance cycle has made a pass, and loops at 1 means that
    // the HTTP loop was entered once.
    EXPECT_TRUE(drive_until([&] { return timer_state(*a.node).rebalance_last_ms != 0 && loops == 1; }));
    // The HTTP server takes the same port number as the node's bind address, on TCP.
    EXPECT_EQ(log.count("Starting HTTP server on TCP port " + std::to_string(a.bind.port())), 1u);
    advance(3s);
    // The stamp is read just before close() and serves as the reference for the check after it.
    const std::uint64_t stamped = timer_state(*a.node).rebalance_last_ms;
    EXPECT_GT(stamped, 0u);

    run(a->close());
    // Five seconds cover several one-second periods, so a rebalance cycle that outlived close()
    // would move the stamp.
    advance(5s);
    EXPECT_EQ(timer_state(*a.node).rebalance_last_ms, stamped);
    EXPECT_EQ(a->tasks->running(), 0u);
    EXPECT_EQ(a->network->tasks().running(), 0u);
    EXPECT_EQ(loops, 1);
}

}  // namespace
}  // namespace nimbrel::node::test
