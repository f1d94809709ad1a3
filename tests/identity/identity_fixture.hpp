// A data folder in a temporary folder, the node options every manager of a
// test uses (a test data-protection key, the virtual clock, nothing outside
// loopback), a fixed bind address on 127.0.0.x, and a driver that runs the
// manager's coroutines on the test's io_context. Log lines of the identity
// target are kept for the checks of what was (not) logged. Teardown closes
// every manager's node.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sodium.h>

#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/identity/staged_folder.hpp"
#include "nimbrel/types/identity_meta.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::identity::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The message of what `fn` threw, "" when it returned.
inline std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("nimbrel-identity-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A free UDP port of a loopback address: bound and let go at once.
inline types::SocketAddr free_loopback(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint();
}

// An identity folder written the way the manager writes one, with a key of
// the test's choosing.
struct MadeIdentity {
    types::NodeId id{};
    crypto::Seed seed{};
    std::string hex() const { return types::id_to_hex(id); }
    fs::path folder(const fs::path& base) const { return identity_dir(base, id); }
};

inline MadeIdentity make_identity(const fs::path& base, const std::string& name, std::uint64_t created_at,
                                  std::uint64_t last_used_at) {
    crypto::require_sodium();
    MadeIdentity made;
    randombytes_buf(made.seed.data(), made.seed.size());
    made.id = crypto::public_key_from_seed(made.seed);
    write_new_identity_folder(base, made.hex(), made.seed,
                              types::write_identity_meta({name, created_at, last_used_at},
                                                         types::MetaKeyOrder::Manager));
    return made;
}

class IdentityTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    TempFolder temp;
    std::shared_ptr<crypto::DataProtection> protection = crypto::DataProtection::in_folder(temp.path() / "protection");
    types::SocketAddr bind = free_loopback("127.0.0." + std::to_string(2 + std::random_device{}() % 200));
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    // Every manager a test made, closed at teardown.
    std::vector<std::unique_ptr<IdentityManager>> managers;

    void SetUp() override {
        auto logger = util::logger("identity");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::trace);
    }

    void TearDown() override {
        for (auto& m : managers) run(m->close());
        drop_sink();
    }

    void drop_sink() {
        auto& sinks = util::logger("identity")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    // Forgets the log lines kept so far.
    void reset_log() {
        drop_sink();
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
        util::logger("identity")->sinks().push_back(sink);
    }

    fs::path base() const { return temp.path() / "nimbrel-data"; }

    node::NodeOptions options() const {
        node::NodeOptions o;
        o.data_protection = protection;
        o.clock = clock;
        o.network.discovery.reset();
        o.network.upnp.enabled = false;
        o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        return o;
    }

    IdentityManager& open_manager() {
        managers.push_back(run(IdentityManager::open(io.get_executor(), base(), bind, false, options())));
        return *managers.back();
    }

    struct Started {
        std::shared_ptr<node::Node> node;
        IdentityManager& manager;
    };
    Started start() {
        auto started = run(start_identity(io.get_executor(), base(), options(), bind));
        managers.push_back(std::move(started.manager));
        return {std::move(started.node), *managers.back()};
    }

    // The manager's or start sequence's error, for the failure rows.
    template <class T>
    std::string error_of(asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Identity log lines written so far that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    // Runs the io_context until `done` (a hang guard, not a time limit of
    // the behaviour: a loaded machine only makes it slower).
    template <class Pred>
    void drive_until(Pred done) {
        const auto until = std::chrono::steady_clock::now() + 300s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the test's task never finished");
            io.restart();
            io.run_for(2ms);
            clock->run_until_idle();
        }
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            if (!e) value = std::move(v);
            done = true;
        });
        drive_until([&] { return done; });
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(asio::awaitable<void> task) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        drive_until([&] { return done; });
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace nimbrel::identity::test
