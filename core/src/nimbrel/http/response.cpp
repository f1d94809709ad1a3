#include "nimbrel/http/response.hpp"

#include <array>
#include <exception>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"

namespace nimbrel::http {

namespace asio = boost::asio;

namespace {

// False on a write error or when time ran out; the caller's own
// cancellation propagates. Most answers fit in the socket's send buffer and
// go out at once without a timer; only what is left waits, within `limit`.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, runtime::Clock& clock, runtime::Clock::Duration limit,
                                std::array<asio::const_buffer, 2> buffers) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return false;
    // One gathered send for head and body, so they leave as one segment.
    std::size_t first = 0;  // buffers before this one are written
    while (first < buffers.size()) {
        const std::size_t n = socket.write_some(std::span(buffers.data() + first, buffers.size() - first), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) co_return false;
        std::size_t left = n;
        while (first < buffers.size() && left >= buffers[first].size()) {
            left -= buffers[first].size();
            ++first;
        }
        if (first < buffers.size()) buffers[first] += left;
    }
    if (first == buffers.size()) co_return true;
    try {
        const std::array<asio::const_buffer, 2> rest{buffers[first], first == 0 ? buffers[1] : asio::const_buffer()};
        auto writing = asio::async_write(socket, rest, asio::use_awaitable);
        auto limited = runtime::timeout(clock, limit, std::move(writing));
        auto written = co_await std::move(limited);
        co_return written.has_value();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return false;
    }
}

}  // namespace

std::string response_head(int status, std::string_view content_type, std::size_t body_length) {
    std::string head = "HTTP/1.1 ";
    head += std::to_string(status);
    head += status == 200 ? " OK\r\n" : " Error\r\n";
    head += "Content-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(body_length);
    head += "\r\nAccess-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";
    return head;
}

std::string redirect_head(std::string_view url) {
    std::string head = "HTTP/1.1 302 Found\r\nLocation: ";
    head += url;
    head += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return head;
}

std::string_view safe_content_type(std::string_view mime_type) {
    for (const char c : mime_type) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) return "application/octet-stream";
    }
    return mime_type;
}

asio::awaitable<bool> write_http_response(asio::ip::tcp::socket& socket, runtime::Clock& clock,
                                          runtime::Clock::Duration limit, int status, std::string content_type,
                                          std::span<const std::uint8_t> body) {
    const std::string head = response_head(status, content_type, body.size());
    auto writing = write_all(socket, clock, limit, {asio::buffer(head), asio::buffer(body.data(), body.size())});
    co_return co_await std::move(writing);
}

asio::awaitable<bool> write_redirect(asio::ip::tcp::socket& socket, runtime::Clock& clock,
                                     runtime::Clock::Duration limit, std::string url) {
    const std::string head = redirect_head(url);
    auto writing = write_all(socket, clock, limit, {asio::buffer(head), asio::const_buffer()});
    co_return co_await std::move(writing);
}

}  // namespace nimbrel::http
