// Reading the loopback test configuration.
#include "app/test_config.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app {

// Turns JSON text, given directly or read from a file, into a checked bind address and service
// settings, then derives node options from them. Parse errors are rethrown as Error, so callers
// handle one type. The key check comes before any value is read, so a misspelt key is reported
// instead of being ignored.
TestConfig read_test_config(std::string_view json_text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    if (!j.is_object()) throw Error("test configuration must be a JSON object");
    for (const auto& item : j.items()) {
        if (item.key() != "bind" && item.key() != "services") {
            throw Error("unknown test configuration key: " + item.key());
        }
    }
    if (!j.contains("bind")) throw Error("test configuration needs \"bind\"");
    const auto& bind = j["bind"];
    std::optional<types::SocketAddr> addr;
    // A "bind" that is not a string leaves `addr` empty and fails the same check as a wrong
    // address.
    if (bind.is_string()) addr = util::parse_socket_address(bind.get<std::string>());
    const bool loopback_v4 = addr && addr->address().is_v4() && addr->address().to_v4().to_bytes()[0] == 127;
    if (!loopback_v4 || addr->port() == 0) throw Error("bind must be a loopback IPv4 address with a port");
    TestConfig config;
    config.bind = *addr;
    if (j.contains("services")) config.services = node::read_service_settings(j["services"].dump());
    // Done after the services are read, so an anchor set by that section is dropped too.
    config.services.default_anchor.reset();  // no built-in anchor, whatever the build carries
    return config;
}

TestConfig read_test_config_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in.is_open()) throw Error("cannot read the test configuration " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    return read_test_config(text.str());
}

node::NodeOptions test_node_options(const TestConfig& config) {
    node::NodeOptions options;
    options.network.discovery.reset();
    options.network.upnp.enabled = false;
    // A fixed bind address skips STUN; these would only be asked otherwise.
    options.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    // The advertised list holds just the bind address, written back as text.
    options.network.advertised_addresses = std::vector<std::string>{util::socket_address_text(config.bind)};
    return options;
}

}  // namespace nimbrel::desktop::app
