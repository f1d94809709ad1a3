// The application's start on a temporary data folder: a run time, a
// dispatcher, and the start options of the loopback test configuration (a
// fixed bind on 127.0.0.1 with a free port, every outside service off, a
// sealing key in the folder). Log lines of the desktop, identity and node
// targets are kept for the tests to read. Teardown closes whatever node the
// registered identity manager runs.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "app/start.hpp"
#include "app/test_config.hpp"
#include "commands/injected.hpp"
#include "dispatcher.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/log.hpp"
#include "run_time.hpp"

namespace nimbrel::desktop::app::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline types::SocketAddr free_loopback_address() {
    asio::io_context probe;
    // Port 0 makes the system pick an unused port. The socket closes when the function returns, so
    // the caller can bind the address itself.
    asio::ip::udp::socket socket(probe, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return socket.local_endpoint();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read at once. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, with no error.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns one randomly named folder under the system's temporary path, from construction to
// destruction.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("nimbrel-app-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class AppTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the dispatcher goes before the run time whose
    // executor it was given, and the folder goes last, when neither is left to use its files.
    TempFolder temp;
    RunTime run_time{4};
    Dispatcher dispatcher{run_time.executor()};
    // The ring holds the newest 4096 lines. In a test that logs more, logged() no longer finds the
    // oldest.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);

    fs::path data_dir() const { return temp.path() / "nimbrel-data"; }

    void SetUp() override {
        for (const char* target : {"desktop", "identity", "node"}) {
            auto logger = util::logger(target);
            logger->sinks().push_back(sink);
            // Debug lines are let through so that tests can look for them as well.
            logger->set_level(spdlog::level::debug);
        }
    }

    void TearDown() override {
        // The state is null when the test never got as far as registering an identity manager, and
        // then there is nothing to close.
        if (auto ids = dispatcher.managed().get<commands::IdentityState>()) {
            // The state is passed as a parameter, not captured: parameters are copied into the
            // coroutine's frame, while captures stay in the lambda object.
            run([](std::shared_ptr<commands::IdentityState> state) -> asio::awaitable<int> {
                auto locking = state->lock();
                // The lock stays in the frame until the coroutine ends, so it is held for the
                // whole of the close.
                auto locked = co_await std::move(locking);
                auto closing = locked->close();
                co_await std::move(closing);
                co_return 0;
            }(ids));
        }
        for (const char* target : {"desktop", "identity", "node"}) {
            auto& sinks = util::logger(target)->sinks();
            // Removes this fixture's own sink by pointer and leaves the others. Left in place, it
            // would go on collecting the lines of later tests.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
    }

    StartOptions start_options() {
        TestConfig config;
        config.bind = free_loopback_address();
        StartOptions options;
        options.node_options = test_node_options(config);
        // The sealing key's folder lies beside data_dir() and not in it, so tests that list or
        // wipe the data folder do not meet it.
        options.node_options.data_protection = crypto::DataProtection::in_folder(temp.path() / "protection");
        // The same address goes into the node options and the start options; a second call to
        // free_loopback_address() could give a different port.
        options.bind = config.bind;
        return options;
    }

    std::shared_ptr<node::Node> start(Bootstrap bootstrap = {}) {
        StartOptions options = start_options();
        options.bootstrap = std::move(bootstrap);
        return start_application(dispatcher, data_dir(), std::move(options));
    }

    std::shared_ptr<NodeHandle> node_state() { return dispatcher.managed().get<NodeHandle>(); }
    std::shared_ptr<commands::IdentityState> identities() { return dispatcher.managed().get<commands::IdentityState>(); }

    // The manager's running node, under its lock.
    std::shared_ptr<node::Node> manager_node() {
        return run([](std::shared_ptr<commands::IdentityState> state) -> asio::awaitable<std::shared_ptr<node::Node>> {
            auto locking = state->lock();
            auto locked = co_await std::move(locking);
            co_return locked->node();
        }(identities()));
    }

    // Needs start() first, as the handle is dereferenced. The temporary pointer lives until run()
    // returns, so the reference holds while the task runs.
    std::shared_ptr<node::Node> current_node() { return run(get_node(*node_state())); }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the task has finished on the run time, and get()
        // rethrows whatever the task threw. Call it from the test's thread: a run time thread
        // waiting here would be lost to the tasks it waits for.
        return asio::co_spawn(run_time.executor(), std::move(task), asio::use_future).get();
    }

    // Matches against the formatted line, so a search can also hit the prefix that the formatter
    // puts before the message.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    // Waits (in real time, up to `limit`) until `done` holds.
    template <class Pred>
    bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The steady clock keeps the limit right even if the system time is changed meanwhile.
        auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the limit, so it is tried at least once even with a limit
        // of zero, and once more after the last sleep. It runs on the caller's thread.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

}  // namespace nimbrel::desktop::app::test
