// The TCP punch towards a browser, inside a network namespace of the test's
// own: the SYN leaves the node's HTTP port while the HTTP listener holds
// it, over IPv4 and IPv6; a silent browser is waited for 500 ms on the
// node's clock; a port held without address reuse answers false with the
// bind failure and the port in the log.
#include <gtest/gtest.h>

#include <string>

#include "handlers_peer/peer_fixture.hpp"
#include "http/netns.hpp"
#include "nimbrel/http/server.hpp"

namespace nimbrel::handlers::peer_test {
namespace {

using http::test::Netns;

class Punch : public CaseTest {
protected:
    Netns ns;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    const types::PostId post_id = id_of(40);

    void SetUp() override {
        bool skip = false;
        const std::string why = ns.up(skip);
        if (skip) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        ASSERT_EQ(ns.exec("ip addr add 198.51.100.7/32 dev lo"), 0);
        ASSERT_EQ(ns.exec("ip -6 addr add 2001:db8::7/128 dev lo nodad"), 0);
        types::Post post;
        post.author = id_of(3);
        post.content = "public";
        with_db([&](storage::Storage& db) {
            db.store_post_with_visibility(post_id, post, types::PostVisibility{types::PostVisibility::Public{}});
        });
        auto logger = util::logger("handlers");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }

    void TearDown() override {
        auto& sinks = util::logger("handlers")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    bool logged(const std::string& line) {
        for (const auto& l : sink->last_formatted()) {
            if (l.find(line) != std::string::npos) return true;
        }
        return false;
    }

    // A manager whose endpoint holds a UDP port, marked as serving HTTP.
    ManagerHandle http_node(transport::Endpoint endpoint) {
        auto m = make();
        with_manager(m, [&](ConnectionManager& cm) {
            cm.endpoint = endpoint;
            cm.http_capable = true;
            cm.http_addr = "198.51.100.1:4433";
        });
        return m;
    }

    bool punch(const ManagerHandle& m, const std::string& browser_ip) {
        auto reply = call(m, id_of(9), MessageType::TcpPunchRequest,
                          protocol::TcpPunchRequestPayload{browser_ip, post_id}, handle_tcp_punch_request, nullptr,
                          true);
        EXPECT_EQ(reply.type, MessageType::TcpPunchResult);
        return reply.as<protocol::TcpPunchResultPayload>().success;
    }

    // A punch started and left for the test to drive: its case and the
    // reader of its reply.
    struct Started {
        std::shared_ptr<connection::test::Outcome> handled;
        std::shared_ptr<connection::test::Outcome> replied;
        std::shared_ptr<Reply> reply = std::make_shared<Reply>();
    };
    Started start_punch(const ManagerHandle& m, const std::string& browser_ip) {
        Started s;
        auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor());
        RequestCall request{{m, id_of(9), {}},
                            std::move(ours),
                            MessageType::TcpPunchRequest,
                            body_of_payload(protocol::TcpPunchRequestPayload{browser_ip, post_id})};
        s.handled = spawn(handle_tcp_punch_request(std::move(request)));
        s.replied = spawn([](std::shared_ptr<Reply> out, std::unique_ptr<protocol::RecvStream> recv)
                              -> asio::awaitable<void> { *out = co_await read_reply(*recv); }(s.reply,
                                                                                             std::move(theirs.recv)));
        return s;
    }

    void close(transport::Endpoint endpoint) {
        auto closing = spawn([](transport::Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(endpoint));
        EXPECT_TRUE(drive_until([&] { return closing->done; }));
    }
};

TEST_F(Punch, TheSynLeavesTheHttpPortWhileTheListenerHoldsIt) {
    ns.in([&] {
        auto endpoint = transport::Endpoint::bind(io.get_executor(), tt::loopback_config());
        const auto port = endpoint.bound_sockets().front().port();
        auto listener = http::open_listener(io.get_executor(), port);
        auto m = http_node(endpoint);
        for (const char* browser : {"198.51.100.7", "2001:db8::7"}) {
            const auto address = asio::ip::make_address(browser);
            asio::ip::tcp::acceptor at_browser(io, {address, 80});
            at_browser.non_blocking(true);
            ASSERT_TRUE(punch(m, browser)) << browser;
            asio::ip::tcp::socket seen(io);
            boost::system::error_code ec;
            at_browser.accept(seen, ec);
            ASSERT_FALSE(ec) << browser << ": no connection reached the browser's port 80: " << ec.message();
            EXPECT_EQ(seen.remote_endpoint().port(), port) << browser;
            EXPECT_TRUE(logged("TCP punch SYN sent browser_ip=" + std::string(browser) +
                               " port=" + std::to_string(port)))
                << browser;
        }
        // The HTTP listener still holds its port.
        EXPECT_TRUE(listener.is_open());
        EXPECT_EQ(listener.local_endpoint().port(), port);
        close(endpoint);
    });
}

TEST_F(Punch, ABrowserThatRefusesOrStaysSilentStillAnswersTrue) {
    ns.in([&] {
        // Nothing listens at the browser's port 80 (refused), or its SYNs are dropped (silent).
        const std::string rules =
            "nft -f - <<'EOF'\n"
            "table inet browsers {\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    ip6 daddr 2001:db8::7 tcp dport 80 counter drop comment \"silent\"\n"
            "  }\n"
            "}\n"
            "EOF";
        if (ns.exec(rules) != 0) GTEST_SKIP() << "nft is not usable here";
        auto endpoint = transport::Endpoint::bind(io.get_executor(), tt::loopback_config());
        const auto port = endpoint.bound_sockets().front().port();
        auto listener = http::open_listener(io.get_executor(), port);
        auto m = http_node(endpoint);
        EXPECT_TRUE(punch(m, "198.51.100.7"));
        EXPECT_TRUE(logged("TCP punch SYN sent browser_ip=198.51.100.7 port=" + std::to_string(port)));

        // The silent browser: once the SYN has left, the attempt waits on
        // the node's clock, unanswered at 499 ms and answered at 500 ms,
        // with no real time spent waiting.
        auto silent = start_punch(m, "2001:db8::7");
        ASSERT_TRUE(drive_until([&] { return ns.counter("silent") > 0; })) << "no SYN left";
        settle();
        clock->advance(499ms);
        EXPECT_FALSE(silent.replied->done);
        EXPECT_FALSE(logged("TCP punch SYN sent browser_ip=2001:db8::7"));
        clock->advance(1ms);
        EXPECT_TRUE(silent.handled->done);
        EXPECT_EQ(silent.handled->message(), "");
        ASSERT_TRUE(silent.replied->done);
        ASSERT_EQ(silent.reply->type, MessageType::TcpPunchResult);
        EXPECT_TRUE(silent.reply->as<protocol::TcpPunchResultPayload>().success);
        EXPECT_TRUE(logged("TCP punch SYN sent browser_ip=2001:db8::7 port=" + std::to_string(port)));
        close(endpoint);
    });
}

TEST_F(Punch, APortHeldWithoutReuseAnswersFalseWithTheBindLine) {
    ns.in([&] {
        auto endpoint = transport::Endpoint::bind(io.get_executor(), tt::loopback_config());
        const auto port = endpoint.bound_sockets().front().port();
        asio::ip::tcp::socket plain(io);
        plain.open(asio::ip::tcp::v4());
        plain.bind({asio::ip::address_v4::any(), port});
        auto m = http_node(endpoint);
        EXPECT_FALSE(punch(m, "198.51.100.7"));
        EXPECT_TRUE(logged("TCP punch: failed to bind port " + std::to_string(port) + ": Address already in use"));
        EXPECT_FALSE(logged("TCP punch SYN sent"));
        close(endpoint);
    });
}

}  // namespace
}  // namespace nimbrel::handlers::peer_test
