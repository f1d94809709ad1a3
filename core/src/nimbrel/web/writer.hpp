// The web handler's response writer: one whole HTTP/1.1 answer (status,
// content type, body) on a connection that is closed after it. The head is
// written whole, then the body whole; a write that takes no byte is an
// error. A content type that is not printable ASCII goes out as
// "application/octet-stream", so no outside text can end a header line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "nimbrel/http/response.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/timeout.hpp"

namespace nimbrel::web {

// A client that takes nothing for this long loses its answer.
inline constexpr std::chrono::seconds kWriteLimit{30};

// "OK" for 200, "Not Found" for 404, "Error" for every other status.
std::string_view status_text(std::uint16_t status);

// "HTTP/1.1 <status> <text>\r\nContent-Type: <type>\r\nContent-Length: <n>
// \r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n", the type
// passed through http::safe_content_type.
std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_length);

// "HTTP/1.1 302 Found\r\nLocation: <url>\r\nConnection: close\r\n\r\n"; the
// url comes only from redirect_url (location.hpp).
std::string redirect_head(std::string_view url);

// Every byte of `bytes`, repeating partial writes; the first error, or
// io_error for a write that took no byte.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_fully(Stream& stream, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        boost::system::error_code ec;
        auto writing = stream.async_write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(writing);
        if (ec) co_return ec;
        if (n == 0) co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
        done += n;
    }
    co_return boost::system::error_code{};
}

// The head, then the body, within kWriteLimit on `clock` (timed_out past
// it). Success or the first error; callers drop it and close.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_http_response(Stream& stream, runtime::Clock& clock,
                                                                      std::uint16_t status,
                                                                      std::string_view content_type,
                                                                      std::span<const std::uint8_t> body) {
    const std::string head = response_head(status, content_type, body.size());
    auto both = [](Stream& s, std::span<const std::uint8_t> h,
                   std::span<const std::uint8_t> b) -> boost::asio::awaitable<boost::system::error_code> {
        auto heading = write_fully(s, h);
        const auto ec = co_await std::move(heading);
        if (ec) co_return ec;
        auto bodying = write_fully(s, b);
        co_return co_await std::move(bodying);
    };
    const std::span<const std::uint8_t> head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    auto limited = runtime::timeout(clock, kWriteLimit, both(stream, head_bytes, body));
    const auto outcome = co_await std::move(limited);
    if (!outcome) co_return boost::system::errc::make_error_code(boost::system::errc::timed_out);
    co_return *outcome;
}

// The same for a text body.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_http_response(Stream& stream, runtime::Clock& clock,
                                                                      std::uint16_t status,
                                                                      std::string_view content_type,
                                                                      std::string_view body) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto writing = write_http_response(stream, clock, status, content_type, bytes);
    co_return co_await std::move(writing);
}

// A redirect head on its own, within the same limit.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_redirect(Stream& stream, runtime::Clock& clock,
                                                                 std::string_view url) {
    const std::string head = redirect_head(url);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    auto limited = runtime::timeout(clock, kWriteLimit, write_fully(stream, bytes));
    const auto outcome = co_await std::move(limited);
    if (!outcome) co_return boost::system::errc::make_error_code(boost::system::errc::timed_out);
    co_return *outcome;
}

}  // namespace nimbrel::web
