// The fixture's start: the application's own (app::start_application) on
// the loopback test configuration (app::test_node_options: no discovery, no
// UPnP, no STUN query, no anchor), with a key for sealing seeds of its own
// and a fixed bind on 127.0.0.1 with a free port, since a node names its
// bind address, port included, as its own. The start runs the identity
// manager's start sequence, spawns the background start and registers
// `nodeState` and `idState`, as the application's start does; its bootstrap
// lasts as long as the node, so the node is the application's while it
// bootstraps: commands answered, no background service running (a test
// that needs them calls app::start_services). Every node the manager opens
// (a switch's too) gets the same options.
#include "support/command_fixture.hpp"

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "app/node_services.hpp"
#include "app/start.hpp"
#include "app/test_config.hpp"
#include "commands/binder.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/util/error.hpp"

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
    // The services read the process's service settings; a default anchor
    // there would be dialled by them.
    if (app::service_settings().default_anchor) throw Error("the command fixture runs without a default anchor");
    app::TestConfig config;
    config.bind = free_loopback_address();
    app::StartOptions start;
    start.node_options = app::test_node_options(config);
    start.node_options.data_protection = crypto::DataProtection::in_folder(dir_ / "protection");
    start.node_options.clock = options.clock;
    start.bind = config.bind;
    // Held until the node closes; then the services' start finds it closed
    // and starts nothing.
    start.bootstrap = [](std::shared_ptr<node::Node> n, fs::path) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!n->tasks->stopped()) {
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    // What the application sets up before its start: the dispatcher, the
    // blocking pool and the linked bodies.
    dispatcher_ = std::make_unique<Dispatcher>(run_time_.executor());
    dispatcher_->managed().set(std::make_shared<commands::BlockingPool>(2));
    if (options.bind_linked) unbound_ = commands::install_linked(*dispatcher_);
    node_ = app::start_application(*dispatcher_, data_dir(), std::move(start));
    node_state_ = dispatcher_->managed().get<app::NodeHandle>();
    identities_ = dispatcher_->managed().get<commands::IdentityState>();
    manager_ = run([](std::shared_ptr<commands::IdentityState> ids) -> asio::awaitable<identity::IdentityManager*> {
        auto locking = ids->lock();
        auto locked = co_await std::move(locking);
        co_return &locked.manager();
    }(identities_));
}

CommandFixture::~CommandFixture() {
    // The manager closes whichever node runs now, whole.
    try {
        run([](identity::IdentityManager* manager) -> asio::awaitable<int> {
            auto closing = manager->close();
            co_await std::move(closing);
            co_return 0;
        }(manager_));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "closing the fixture's node: " << e.what();
    }
    // The pool and the dispatcher's values go before the run time stops.
    dispatcher_.reset();
    identities_.reset();
    node_state_.reset();
    node_.reset();
    manager_ = nullptr;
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
