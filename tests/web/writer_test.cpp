// The response writer over a scripted stream: partial writes are repeated
// until head and body are whole, a write that takes no byte and a write
// error stop it; and the unavailable page against its golden file.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/web/unavailable.hpp"
#include "nimbrel/web/writer.hpp"
#include "support/golden_file.hpp"

namespace nimbrel::web {
namespace {

namespace asio = boost::asio;

// Takes at most the next scripted count of bytes per write (all when the
// script is used up), or fails with the scripted error.
class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;
    explicit ScriptedStream(executor_type executor) : executor_(std::move(executor)) {}
    executor_type get_executor() const { return executor_; }

    struct Step {
        std::size_t most = 0;
        boost::system::error_code error;
    };
    std::deque<Step> script;
    std::string written;
    int writes = 0;

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                ++writes;
                boost::system::error_code ec;
                std::size_t n = asio::buffer_size(buffers);
                if (!script.empty()) {
                    ec = script.front().error;
                    n = ec ? 0 : std::min(n, script.front().most);
                    script.pop_front();
                }
                std::string chunk(n, '\0');
                asio::buffer_copy(asio::buffer(chunk), buffers);
                written += chunk;
                asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token);
    }

private:
    executor_type executor_;
};

class Writer : public ::testing::Test {
protected:
    asio::io_context io;
    runtime::VirtualClock clock{io};
    ScriptedStream stream{io.get_executor()};

    boost::system::error_code write(std::uint16_t status, std::string_view type, std::string_view body) {
        std::optional<boost::system::error_code> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto writing = write_http_response(stream, clock, status, type, body);
                out = co_await std::move(writing);
            },
            asio::detached);
        clock.run_until_idle();
        EXPECT_TRUE(out.has_value()) << "the write did not finish";
        return out.value_or(boost::system::error_code{});
    }
};

TEST_F(Writer, RepeatsPartialWritesUntilHeadAndBodyAreWhole) {
    const std::string body = "Blob not found";
    stream.script = {{1, {}}, {5, {}}, {100, {}}, {3, {}}};
    EXPECT_FALSE(write(404, "text/plain", body));
    EXPECT_EQ(stream.written, response_head(404, "text/plain", body.size()) + body);
    // The head goes out before the first byte of the body is offered.
    EXPECT_GE(stream.writes, 5);
}

TEST_F(Writer, AWriteThatTakesNoByteOrFailsEndsIt) {
    const std::string head = response_head(200, "image/png", 4);
    stream.script = {{10, {}}, {0, {}}, {100, {}}};
    const auto zero = write(200, "image/png", "abcd");
    EXPECT_EQ(zero, boost::system::errc::io_error);
    EXPECT_EQ(stream.written, head.substr(0, 10));
    EXPECT_EQ(stream.writes, 2);

    stream.written.clear();
    stream.writes = 0;
    stream.script = {{head.size(), {}}, {0, asio::error::broken_pipe}, {100, {}}};
    EXPECT_EQ(write(200, "image/png", "abcd"), asio::error::broken_pipe);
    EXPECT_EQ(stream.written, head);
    EXPECT_EQ(stream.writes, 2);
}

TEST(UnavailablePage, MatchesItsGoldenFile) {
    const std::string expected = nimbrel::test::golden_file(__FILE__, "unavailable_page.html");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(render_unavailable_page("https://site.test/get"), expected);
    // The build's own page differs only in its link.
    const std::string& built = render_unavailable_screen();
    EXPECT_EQ(built.find("https://site.test/get"), std::string::npos);
    EXPECT_NE(built.find("<title>Nimbrel</title>"), std::string::npos);
    EXPECT_NE(built.find("\xe2\xac\xa1"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::web
