// Test harness for the run-time kit: one io_context driven by the test's
// thread and a VirtualClock over it, plus a spawn helper that records how
// each coroutine ended.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "nimbrel/runtime/virtual_clock.hpp"

namespace nimbrel::runtime::test {

// How a spawned coroutine ended: still running, returned, or threw.
struct Outcome {
    bool done = false;
    std::exception_ptr error;

    bool ok() const { return done && !error; }
    bool aborted() const {
        if (!done || !error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            return e.code() == boost::asio::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }
    std::string message() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

class Harness : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(io);

    // Spawns `task` on the io_context (not run until the clock drives it).
    std::shared_ptr<Outcome> spawn(boost::asio::awaitable<void> task) {
        auto outcome = std::make_shared<Outcome>();
        boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
            outcome->done = true;
            outcome->error = e;
        });
        return outcome;
    }

    void settle() { clock->run_until_idle(); }
};

}  // namespace nimbrel::runtime::test
