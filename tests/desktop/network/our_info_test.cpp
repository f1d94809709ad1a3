// get_our_info and get_activity_log through the command table.
#include <algorithm>

#include "network/network_fixture.hpp"

namespace nimbrel::desktop::testing {
namespace {

// Runs two query commands on a live node and checks the JSON they answer. The address test first
// plants an observed external address in the connection manager, so that the answer has something
// to list besides the loopback bind. The log test writes straight into the node's activity log and
// then reads it back through the command, walking from the newest entry to the oldest.
class OurInfo : public NetworkCommandsTest {
protected:
    void set_observed(const std::string& text) {
        // The address is set while the manager's lock is held; the coroutine keeps it in m until
        // it returns.
        f.run([&]() -> boost::asio::awaitable<int> {
            auto locking = net().conn_mgr->lock();
            auto m = co_await std::move(locking);
            m->observed_external_addr.set(util::parse_socket_address(text));
            co_return 0;
        }());
    }
};

TEST_F(OurInfo, AFixedBindNodeIsAServerThroughout) {
    set_observed("198.51.100.7:40000");
    const Json got = f.ok("get_our_info");
    EXPECT_EQ(got["nodeId"], hex(node().node_id));
    EXPECT_EQ(got["natType"], "public");
    EXPECT_EQ(got["deviceRole"], "Available");
    EXPECT_EQ(got["upnp"], false);
    EXPECT_EQ(got["httpCapable"], true);
    // The loopback bind itself is no usable address; the observed one stands first.
    ASSERT_FALSE(got["addresses"].empty());
    EXPECT_EQ(got["addresses"][0], Json::parse(R"({"addr":"198.51.100.7:40000","family":"IPv4","status":"Server"})"));
    for (const auto& a : got["addresses"]) {
        EXPECT_EQ(a["status"], "Server") << a.dump();
        // rfind with start 0 can match only at the very beginning, so it gives 0 for a loopback
        // address and npos for any other.
        EXPECT_NE(a["addr"].get<std::string>().rfind("127.", 0), 0u) << a.dump();
    }
}

TEST_F(OurInfo, TheActivityLogGivesItsLast200EventsOldestFirst) {
    const Json before = f.ok("get_activity_log");
    EXPECT_EQ(before["rebalanceLastMs"], 0);
    EXPECT_EQ(before["rebalanceIntervalSecs"], 600);
    EXPECT_EQ(before["anchorRegisterIntervalSecs"], 600);

    const NodeId peer = transport::SecretKey::generate().public_key();
    for (int i = 0; i < 250; ++i) {
        // Odd events are Relay warnings with a peer, even ones Growth infos without, so a shifted
        // or mixed-up entry shows in its fields too.
        node().activity_log->log(i % 2 ? activity::ActivityLevel::Warn : activity::ActivityLevel::Info,
                                 i % 2 ? activity::ActivityCategory::Relay : activity::ActivityCategory::Growth,
                                 "event " + std::to_string(i), i % 2 ? std::optional<NodeId>(peer) : std::nullopt);
    }
    const Json got = f.ok("get_activity_log");
    const Json& events = got["events"];
    ASSERT_EQ(events.size(), 200u);
    // The node may log events of its own meanwhile; ours come last, in order, without gaps.
    ASSERT_EQ(events.back()["message"], "event 249");
    int expect = 249;
    // The counter steps down only on our own events; a foreign entry is passed over, while a lost
    // one makes the next message differ.
    for (auto it = events.rbegin(); it != events.rend() && expect >= 0; ++it) {
        if ((*it)["message"].get<std::string>().rfind("event ", 0) != 0) continue;
        EXPECT_EQ((*it)["message"], "event " + std::to_string(expect));
        const bool odd = expect % 2;
        EXPECT_EQ((*it)["level"], odd ? "warn" : "info");
        EXPECT_EQ((*it)["category"], odd ? "relay" : "growth");
        EXPECT_EQ((*it)["peerId"], odd ? Json(hex(peer)) : Json(nullptr));
        --expect;
    }
    // With 200 entries all ours the counter ends at 249 - 200 = 49; three foreign ones in the
    // window would leave it at 52.
    EXPECT_GE(expect, 49);  // event 49 and before were dropped by the log
    EXPECT_EQ(got["rebalanceLastMs"], 0);
}

}  // namespace
}  // namespace nimbrel::desktop::testing
