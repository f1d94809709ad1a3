// What the profile, people and circle command tests share beside the stored
// posts of the post tests: the wall-clock time, a module's log lines, a mesh link
// between two command fixtures on loopback, a wait for what a peer does on
// its own, and counts of stored rows by SQL.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/util/log.hpp"
#include "posts/post_fixture.hpp"

namespace nimbrel::desktop::testing::people {

using posts::hex;
using posts::with_db;

// Wall-clock ms since the epoch.
inline std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The lines one module logs while the capture lives, at every level.
class LogLines {
public:
    explicit LogLines(const std::string& module) : logger_(util::logger(module)), level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogLines() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // The lines so far that contain `text`.
    std::vector<std::string> with(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
};

// A mesh link from -> to, `to` accepting.
inline void link(CommandFixture& from, CommandFixture& to) {
    to.node()->start_accept_loop();
    transport::EndpointAddr addr;
    addr.node_id = to.node()->node_id;
    addr.direct_addresses.insert(*to.node()->network->bind_addr);
    from.run(network::connect_to_peer(network::outbound_of(*from.node()->network), to.node()->node_id, addr));
}

// Polls `done` until it holds or 10 s of real time pass.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The first column of the first row of `sql` (no parameters).
inline std::int64_t count(CommandFixture& f, const std::string& sql) {
    return with_db(f, [&](storage::Storage& db) {
        auto st = db.db().prepare(sql);
        st.step();
        return st.int64(0);
    });
}

inline void exec(CommandFixture& f, const std::string& sql) {
    with_db(f, [&](storage::Storage& db) {
        db.db().exec(sql);
        return 0;
    });
}

}  // namespace nimbrel::desktop::testing::people
