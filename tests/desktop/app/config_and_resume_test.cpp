// The loopback test configuration's reader, and the resume's answer before
// and after the node handle exists.
#include "app/test_config.hpp"
#include "app/wake.hpp"
#include "app_fixture.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app::test {
namespace {

TEST(TestConfigTest, ReadsALoopbackBindAndServicePeriodsAndRefusesTheRest) {
    auto ok = read_test_config(R"({"bind": "127.0.0.7:47001", "services": {"pull_period_secs": 2}})");
    EXPECT_EQ(ok.bind.address().to_string(), "127.0.0.7");
    EXPECT_EQ(ok.bind.port(), 47001);
    EXPECT_EQ(ok.services.pull_period_secs, 2u);
    // A setting left out of "services" keeps its default from ServiceSettings; only the named one
    // changes.
    EXPECT_EQ(ok.services.diff_interval_secs, node::ServiceSettings{}.diff_interval_secs);
    EXPECT_FALSE(ok.services.default_anchor.has_value());

    struct Case {
        const char* text;
        const char* error;
    };
    // Each text is refused for one reason. "[::1]" is loopback too but not IPv4, and port 0 is
    // refused although it parses, because the configuration must name a fixed port.
    const std::vector<Case> refused = {
        {R"([])", "test configuration must be a JSON object"},
        {R"({})", "test configuration needs \"bind\""},
        {R"({"bind": "127.0.0.7:1", "anchor": "x"})", "unknown test configuration key: anchor"},
        {R"({"bind": "10.0.0.7:47001"})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": "0.0.0.0:47001"})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": "[::1]:47001"})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": "127.0.0.7:0"})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": "127.0.0.7"})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": 5})", "bind must be a loopback IPv4 address with a port"},
        {R"({"bind": "127.0.0.7:1", "services": {"nope": 1}})", "unknown service setting: nope"},
    };
    for (const auto& c : refused) {
        try {
            read_test_config(c.text);
            // Reached only if nothing was thrown. The message is compared in full below, which
            // EXPECT_THROW alone would not do.
            ADD_FAILURE() << c.text << " was taken";
        } catch (const nimbrel::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

TEST(TestConfigTest, EveryOutsideServiceIsOff) {
    TestConfig config;
    config.bind = free_loopback_address();
    auto options = test_node_options(config);
    EXPECT_FALSE(options.network.discovery.has_value());
    EXPECT_FALSE(options.network.upnp.enabled);
    // rfind with position 0 gives 0 only when the text starts with "127.", so this is a prefix
    // test. An empty server list passes too.
    for (const auto& server : options.network.stun.servers) EXPECT_EQ(server.rfind("127.", 0), 0u) << server;
}

class ResumeTest : public AppTest {};

TEST_F(ResumeTest, AResumeBeforeTheNodeHandleExistsStartsNothingAndAfterItChecks) {
    // Nothing has been registered with the dispatcher yet, so the resume finds no node handle and
    // must answer false without failing.
    EXPECT_FALSE(on_resume(dispatcher));
    start();
    EXPECT_TRUE(on_resume(dispatcher));
    // The node has no mesh link: the check writes nothing.
    EXPECT_EQ(run(wake_health_check(node_state())), 0u);
    EXPECT_TRUE(logged("Wake health check").empty());
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
