// The application's asynchronous run time: one io_context run by a pool of
// worker threads. Commands and background work run here, never on the
// window's thread.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace nimbrel::desktop {

class RunTime {
public:
    // max(4, hardware threads) workers when `threads` is 0.
    explicit RunTime(std::size_t threads = 0);
    ~RunTime();
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;

    [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() { return io_; }

    // Stops the workers and waits for them; pending tasks are dropped.
    void stop();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace nimbrel::desktop
