// Fixture for the web handler over real TCP on loopback: the public HTTP
// server's fixture (database, blob store, raw clients, virtual clock), the
// handler's accept loop in the test's task set, recorded calls in place of
// the node's network, and the "web" logger's lines.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/server_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/web/handler.hpp"
#include "nimbrel/web/writer.hpp"
#include "web/recording_calls.hpp"

namespace nimbrel::web::test {

using http::test::RawClient;

// The lines one logger writes while the capture lives, at every level.
class WebLog {
public:
    WebLog() {
        auto logger = util::logger("web");
        level_ = logger->level();
        logger->sinks().push_back(sink_);
        logger->set_level(spdlog::level::trace);
    }
    ~WebLog() {
        auto logger = util::logger("web");
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(level_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& line : sink_->last_formatted()) out.push_back(line);
        return out;
    }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    spdlog::level::level_enum level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
};

class WebTest : public http::test::ServerTest {
protected:
    std::shared_ptr<RecordingWebCalls> calls = std::make_shared<RecordingWebCalls>(*clock, std::map<types::NodeId, std::string>{});
    WebLog log;

    WebContext web_context() { return WebContext{pool, blobs, clock, calls}; }

    void start_web() {
        auto listener = open_web_listener(io.get_executor(), 0);
        port = listener.local_endpoint().port();
        ASSERT_TRUE(tasks->spawn(serve_web(std::move(listener), web_context())));
        settle();
    }

    // Sends the request from 127.0.0.1 and drives the handler until it
    // closed the connection; everything it wrote.
    std::string ask(const std::string& request) {
        auto client = connect_from("127.0.0.1");
        client->send(request);
        EXPECT_TRUE(await_eof(*client)) << "the handler did not close: " << request;
        return client->received;
    }

    // Sends the request, waits until the handler made the call `step`
    // (real I/O over), then moves virtual time by `by`; what came back.
    std::string ask_then_advance(const std::string& request, const std::string& step,
                                 runtime::Clock::Duration by) {
        auto client = connect_from("127.0.0.1");
        client->send(request);
        EXPECT_TRUE(drive_until([&] {
            return std::find(calls->calls.begin(), calls->calls.end(), step) != calls->calls.end();
        })) << step;
        quiet();
        client->poll();
        EXPECT_FALSE(client->eof) << "closed before its limit";
        clock->advance(by);
        EXPECT_TRUE(await_eof(*client));
        return client->received;
    }

    static std::string ok(std::string_view type, std::string_view body) {
        return response_head(200, type, body.size()) + std::string(body);
    }
    static std::string redirect(const std::string& url) {
        return "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nConnection: close\r\n\r\n";
    }
};

}  // namespace nimbrel::web::test
