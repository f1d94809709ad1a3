// The two answers the public HTTP server writes, byte for byte: a 200 with
// its body (kept alive for the next request) and a 302 to another holder
// (closed after). Each is written whole or not at all, within a time limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/runtime/clock.hpp"

namespace nimbrel::http {

// "HTTP/1.1 <status> <OK|Error>", Content-Type, Content-Length,
// "Access-Control-Allow-Origin: *", "Connection: keep-alive", CR LF ends.
std::string response_head(int status, std::string_view content_type, std::size_t body_length);
// "HTTP/1.1 302 Found", Location, "Content-Length: 0", "Connection: close".
std::string redirect_head(std::string_view url);

// `mime_type` when every byte is printable ASCII (0x20-0x7E), else
// "application/octet-stream": an attachment's type is the author's text
// and must not end a header line.
std::string_view safe_content_type(std::string_view mime_type);

// True when the head and body were written completely within `limit`. The
// body must stay alive until the write is over; the texts are copied.
boost::asio::awaitable<bool> write_http_response(boost::asio::ip::tcp::socket& socket, runtime::Clock& clock,
                                                 runtime::Clock::Duration limit, int status, std::string content_type,
                                                 std::span<const std::uint8_t> body);
boost::asio::awaitable<bool> write_redirect(boost::asio::ip::tcp::socket& socket, runtime::Clock& clock,
                                            runtime::Clock::Duration limit, std::string url);

}  // namespace nimbrel::http
