// A "/p/" request of the web handler: the redirect stage first, always, then
// this node's own copy when it is public, then the post fetched through the
// peer network within 15 s (stored, and shown when public), else the
// unavailable page with status 200. At most one answer on the stream. A
// pooled database connection is held only for the lookup, the candidates'
// sorting and storing a fetched post, never across a network step.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrel/web/calls.hpp"

namespace nimbrel::web {

inline constexpr std::chrono::seconds kNetworkFetchLimit{15};

// `path` is the whole path, starting with "/p/"; `browser` the browser's
// address (header.hpp).
boost::asio::awaitable<void> serve_post(boost::asio::ip::tcp::socket& socket, std::string_view path,
                                        std::optional<std::string> browser, const WebContext& context);

}  // namespace nimbrel::web
