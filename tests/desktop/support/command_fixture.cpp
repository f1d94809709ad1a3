// The fixture's node: the loopback settings of the other node tests (no
// discovery, no UPnP, STUN on a loopback port nothing answers), a key for
// sealing seeds of its own, and a fixed bind on 127.0.0.1 with a free port,
// since the node names its bind address, port included, as its own.
#include "support/command_fixture.hpp"

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "commands/binder.hpp"
#include "nimbrel/crypto/data_protection.hpp"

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
    node_ = run(node::Node::open_with_bind(run_time_.executor(), dir_ / "identity", free_loopback_address(), false,
                                           std::move(o)));
    node_state_ = std::make_shared<app::NodeHandle>(node_);
    dispatcher_ = std::make_unique<Dispatcher>(run_time_.executor());
    dispatcher_->managed().set(node_state_);
    dispatcher_->managed().set(std::make_shared<commands::BlockingPool>(2));
    if (options.bind_linked) unbound_ = commands::install_linked(*dispatcher_);
}

CommandFixture::~CommandFixture() {
    if (node_) {
        try {
            auto n = node_;
            run([](std::shared_ptr<node::Node> n) -> asio::awaitable<int> {
                auto closing = n->close();
                co_await std::move(closing);
                co_return 0;
            }(std::move(n)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "closing the fixture's node: " << e.what();
        }
    }
    // The pool and the dispatcher's values go before the run time stops.
    dispatcher_.reset();
    node_state_.reset();
    node_.reset();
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
