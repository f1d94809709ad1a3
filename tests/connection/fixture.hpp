// Test fixture for the connection layer: one io_context driven by the test's
// thread through a VirtualClock, a real database in a temporary folder on the
// same clock, and a manager built over both.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/pool.hpp"
#include "storage/temp_db.hpp"

namespace nimbrel::connection::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline NodeId id_of(int n) {
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(n >> 8);
    id[1] = static_cast<std::uint8_t>(n);
    id[31] = 1;
    return id;
}

inline SocketAddr addr(const char* ip, unsigned short port) {
    return SocketAddr(asio::ip::make_address(ip), port);
}

struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::string message() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

class ConnectionTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<activity::ActivityLog> activity_log = std::make_shared<activity::ActivityLog>(clock);

    ConnectionTest() {
        auto options = temp.options();
        options.clock = storage::clock_fn(clock);
        pool = storage::StoragePool::open(temp.path(), options);
    }

    ConnectionManager::Config config(bool low_resource = false) {
        ConnectionManager::Config c;
        c.storage = pool;
        c.our_node_id = id_of(0xFFF);
        c.network_key_id = c.our_node_id;
        c.low_resource = low_resource;
        c.activity_log = activity_log;
        c.nat_type = NatType::Easy;
        c.nat_mapping = NatMapping::Edm;
        c.clock = clock;
        return c;
    }

    ManagerHandle make(bool low_resource = false) { return make_manager(config(low_resource)); }

    // Runs `task` on the io_context until it has nothing ready to do.
    std::shared_ptr<Outcome> spawn(asio::awaitable<void> task) {
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
            outcome->done = true;
            outcome->error = e;
        });
        return outcome;
    }
    void settle() { clock->run_until_idle(); }
    void run(asio::awaitable<void> task) {
        auto outcome = spawn(std::move(task));
        settle();
        ASSERT_TRUE(outcome->done);
        if (outcome->error) std::rethrow_exception(outcome->error);
    }
    // For work that completes on other threads (real sockets): drives the
    // io_context until `done` holds, for at most `limit` of real time.
    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            io.restart();
            io.run_for(5ms);
            settle();
        }
        return true;
    }
};

}  // namespace nimbrel::connection::test
