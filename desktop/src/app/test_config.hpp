// The loopback test configuration of the application (`--test-config
// <file>`, taken only together with `--automation`): a JSON object
//
//     {"bind": "127.0.0.7:47001", "services": {"pull_period_secs": 1}}
//
// "bind" is the address every node of the run binds and names as its own,
// an IPv4 loopback address (127.0.0.0/8) with a port; "services" (optional)
// holds service periods keyed as ServiceSettings' reader takes them. Every
// outside service is off: no local discovery, no UPnP, no STUN query (a
// fixed bind asks none), no built-in anchor, so nothing the app sends leaves
// 127.0.0.0/8.
#pragma once

#include <filesystem>
#include <string_view>

#include "nimbrel/node/node.hpp"
#include "nimbrel/node/service_settings.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::desktop::app {

struct TestConfig {
    types::SocketAddr bind;
    node::ServiceSettings services;
};

// Throws nimbrel::Error: the JSON reader's message, "test configuration
// must be a JSON object", "unknown test configuration key: <key>",
// "test configuration needs \"bind\"", "bind must be a loopback IPv4
// address with a port", or the service settings' reader's message.
TestConfig read_test_config(std::string_view json_text);
TestConfig read_test_config_file(const std::filesystem::path& file);

// The options every node of a test run opens with.
node::NodeOptions test_node_options(const TestConfig& config);

}  // namespace nimbrel::desktop::app
