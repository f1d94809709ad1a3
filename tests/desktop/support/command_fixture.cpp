// The fixture's nodes: the loopback settings of the other node tests (no
// discovery, no UPnP, STUN on a loopback port nothing answers), a key for
// sealing seeds of its own, and a fixed bind on 127.0.0.1 with a free port,
// since a node names its bind address, port included, as its own. Every node
// the manager opens (a switch's too) gets the same.
#include "support/command_fixture.hpp"

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "commands/binder.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/identity/manager.hpp"

namespace nimbrel::desktop::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("nimbrel-commands-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

types::SocketAddr free_loopback_address() {
    asio::io_context probe;
    asio::ip::udp::socket socket(probe, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint();
}

}  // namespace

CommandFixture::CommandFixture() : CommandFixture(Options{}) {}

CommandFixture::CommandFixture(Options options) : run_time_(options.threads), dir_(fresh_dir()) {
    node::NodeOptions o;
    o.data_protection = crypto::DataProtection::in_folder(dir_ / "protection");
    o.clock = options.clock;
    o.network.discovery.reset();
    o.network.upnp.enabled = false;
    o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    o.network.stun.query_timeout = std::chrono::milliseconds(100);
    auto started = run(identity::start_identity(run_time_.executor(), data_dir(), std::move(o), free_loopback_address()));
    node_ = std::move(started.node);
    manager_ = std::move(started.manager);
    node_state_ = std::make_shared<app::NodeHandle>(node_);
    identities_ = std::make_shared<commands::IdentityState>(manager_);
    dispatcher_ = std::make_unique<Dispatcher>(run_time_.executor());
    dispatcher_->managed().set(node_state_);
    dispatcher_->managed().set(identities_);
    dispatcher_->managed().set(std::make_shared<commands::BlockingPool>(2));
    if (options.bind_linked) unbound_ = commands::install_linked(*dispatcher_);
}

CommandFixture::~CommandFixture() {
    // The manager closes whichever node runs now, whole.
    try {
        run([](identity::IdentityManager* manager) -> asio::awaitable<int> {
            auto closing = manager->close();
            co_await std::move(closing);
            co_return 0;
        }(manager_.get()));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "closing the fixture's node: " << e.what();
    }
    // The pool and the dispatcher's values go before the run time stops.
    dispatcher_.reset();
    identities_.reset();
    node_state_.reset();
    node_.reset();
    manager_.reset();
    run_time_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void CommandFixture::install(commands::Binder& binder) { unbound_ = binder.install(*dispatcher_); }

Answer CommandFixture::call(std::string name, Json args) {
    return dispatcher_->call(std::move(name), std::move(args)).get();
}

Json CommandFixture::ok(std::string name, Json args) {
    const std::string shown = name;
    Answer answer = call(std::move(name), std::move(args));
    if (!answer.ok) ADD_FAILURE() << shown << " failed: " << answer.error_text();
    return answer.value;
}

std::string CommandFixture::error(std::string name, Json args) {
    const std::string shown = name;
    Answer answer = call(std::move(name), std::move(args));
    if (answer.ok) {
        ADD_FAILURE() << shown << " succeeded with " << answer.value.dump();
        return {};
    }
    return answer.error_text();
}

}  // namespace nimbrel::desktop::testing
