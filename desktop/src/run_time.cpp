// Worker pool of the run time; an exception escaping a task is logged and the
// worker goes on, so one faulty task cannot take a thread away.
#include "run_time.hpp"

#include <algorithm>
#include <exception>

#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop {

RunTime::RunTime(std::size_t threads) : work_(boost::asio::make_work_guard(io_)) {
    if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    util::logger("desktop")->error("task failed outside its command: {}", e.what());
                }
            }
        });
    }
}

RunTime::~RunTime() { stop(); }

void RunTime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

}  // namespace nimbrel::desktop
