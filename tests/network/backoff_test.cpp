// The accept back-off: the wait table, the per-address entries and their
// expiry, and the loop refusing an address whose handshakes keep failing
// (wrong protocol, no certificate) on the virtual clock.
#include "net_fixture.hpp"

namespace nimbrel::network::test {
namespace {

TEST(AcceptBackoff, WaitTable) {
    const std::pair<std::uint32_t, int> cases[] = {{0, 0},  {1, 0},  {2, 0},   {3, 1},   {4, 2},    {5, 4},
                                                   {6, 8},  {7, 16}, {8, 32},  {9, 64},  {10, 128}, {11, 256},
                                                   {12, 256}, {40, 256}, {UINT32_MAX, 256}};
    for (auto [failures, secs] : cases) EXPECT_EQ(accept_backoff(failures).count(), secs) << failures;
}

TEST(AcceptBackoff, EntriesCountRefuseAndExpire) {
    FailedAccepts failed;
    const auto ip = asio::ip::make_address("127.0.0.9");
    const auto other = asio::ip::make_address("127.0.0.10");
    const runtime::Clock::Instant t0{};
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(failed.record_failure(ip, t0), static_cast<std::uint32_t>(i));
    EXPECT_FALSE(failed.in_backoff(ip, t0));
    EXPECT_EQ(failed.record_failure(ip, t0), 3u);
    EXPECT_TRUE(failed.in_backoff(ip, t0));
    EXPECT_TRUE(failed.in_backoff(ip, t0 + 999ms));  // whole seconds only
    EXPECT_FALSE(failed.in_backoff(ip, t0 + 1s));
    EXPECT_FALSE(failed.in_backoff(other, t0));

    const auto t1 = t0 + 5s;
    EXPECT_EQ(failed.record_failure(ip, t1), 4u);
    EXPECT_TRUE(failed.in_backoff(ip, t1 + 1999ms));
    EXPECT_FALSE(failed.in_backoff(ip, t1 + 2s));

    // Expiry: 300 whole seconds after the last failure.
    failed.record_failure(other, t1 + 100s);
    failed.prune(t1 + 299s);
    EXPECT_EQ(failed.size(), 2u);
    failed.prune(t1 + 300s);
    EXPECT_FALSE(failed.get(ip));
    EXPECT_TRUE(failed.get(other));
    EXPECT_FALSE(failed.in_backoff(ip, t1 + 300s));

    failed.clear(other);
    EXPECT_EQ(failed.size(), 0u);
}

class AcceptLoopTest : public NetworkTest {
protected:
    std::shared_ptr<FailedAccepts> failed = std::make_shared<FailedAccepts>();
    const std::string client_ip = "127.0.0.200";

    transport::Endpoint client(bool certificate = true) {
        auto config = tt::loopback_config();
        config.bind = {transport::UdpEndpoint(asio::ip::make_address(client_ip), 0)};
        config.present_certificate = certificate;
        config.handshake_timeout = 5s;
        auto ep = transport::Endpoint::bind(transport_pool.io.get_executor(), std::move(config));
        clients.push_back(ep);
        return ep;
    }

    // One dial; true when it connected.
    bool attempt(transport::Endpoint ep, const NetNode& to, std::string alpn = transport::kAlpn) {
        return run([](transport::Endpoint e, transport::EndpointAddr t, std::string a) -> asio::awaitable<bool> {
            try {
                auto conn = co_await e.connect(std::move(t), a);
                conn.close(0, "bye");
                co_return true;
            } catch (const std::exception&) {
                co_return false;
            }
        }(std::move(ep), to.dial_addr(), std::move(alpn)));
    }

    std::uint32_t failures() {
        auto entry = failed->get(asio::ip::make_address(client_ip));
        return entry ? entry->failures : 0;
    }

    void TearDown() override {
        for (auto& c : clients)
            transport_pool.run([](transport::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(c));
        NetworkTest::TearDown();
    }

    std::vector<transport::Endpoint> clients;
};

TEST_F(AcceptLoopTest, FailingHandshakesAreRefusedForTheirWait) {
    auto& a = add_node();
    ASSERT_TRUE(a.net->spawn(run_accept_loop(a.net, failed)));
    auto wrong = client();
    auto anonymous = client(false);
    auto good = client();

    // Three failed handshakes: each counted and warned about.
    for (std::uint32_t i = 1; i <= 3; ++i) {
        EXPECT_FALSE(attempt(i == 2 ? anonymous : wrong, a, i == 2 ? transport::kAlpn : "wrong/1"));
        ASSERT_TRUE(drive_until([&] { return failures() == i; })) << i;
    }
    EXPECT_EQ(logged("Failed to accept connection").size(), 3u);
    EXPECT_EQ(logged("failures=3").size(), 1u);

    // Inside the wait even a good client is refused, and nothing is counted.
    EXPECT_FALSE(attempt(good, a));
    settle(100ms);
    EXPECT_EQ(failures(), 3u);
    clock->advance(999ms);
    EXPECT_FALSE(attempt(good, a));

    // After 1 s the next attempt is admitted; its failure is the fourth,
    // which is counted but not logged, and the wait is now 2 s.
    clock->advance(1ms);
    EXPECT_FALSE(attempt(wrong, a, "wrong/1"));
    ASSERT_TRUE(drive_until([&] { return failures() == 4; }));
    settle(50ms);
    EXPECT_EQ(logged("Failed to accept connection").size(), 3u);
    clock->advance(1s);
    EXPECT_FALSE(attempt(good, a));
    settle(50ms);
    EXPECT_EQ(failures(), 4u);

    // Past the wait a good handshake is admitted and clears the entry.
    clock->advance(1s);
    EXPECT_TRUE(attempt(good, a));
    ASSERT_TRUE(drive_until([&] { return !failed->get(asio::ip::make_address(client_ip)); }));
    EXPECT_FALSE(attempt(wrong, a, "wrong/1"));
    ASSERT_TRUE(drive_until([&] { return failures() == 1; }));
    EXPECT_EQ(logged("Failed to accept connection").size(), 4u);
}

TEST_F(AcceptLoopTest, EntriesExpireAfterFiveMinutes) {
    auto& a = add_node();
    ASSERT_TRUE(a.net->spawn(run_accept_loop(a.net, failed)));
    auto wrong = client();
    for (std::uint32_t i = 1; i <= 3; ++i) {
        EXPECT_FALSE(attempt(wrong, a, "wrong/1"));
        ASSERT_TRUE(drive_until([&] { return failures() == i; }));
    }
    // The prune runs every 60 s: the entry is gone by 360 s after the last failure.
    clock->advance(299s);
    EXPECT_EQ(failures(), 3u);
    clock->advance(61s);
    EXPECT_EQ(failed->size(), 0u);
    auto good = client();
    EXPECT_TRUE(attempt(good, a));
}

}  // namespace
}  // namespace nimbrel::network::test
