// The web handler's last way to a post it cannot redirect to or serve: ask
// the author hint, then the holders a content search through the mesh names.
// Connects and fetches run one after another; nothing is stored or logged
// here, and the caller bounds the whole by its own limit.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/web/calls.hpp"

namespace nimbrel::web {

// 1. A hint that is not all zero bytes is connected, and only when that
//    worked asked for the post; nothing or an error from it goes on.
// 2. A content search towards the hint (zero bytes included); its error is
//    this operation's error, finding nothing its answer.
// 3. The search's post holder (when it names one), then its found node, each
//    connected (the outcome ignored) and asked; the two are not compared.
// A returned post counts only when it carries the id asked for and its
// bytes hash to it; any other answer counts as nothing from that node.
boost::asio::awaitable<std::optional<protocol::SyncPost>> fetch_post_from_network(WebCalls& calls,
                                                                                   types::NodeId author_hint,
                                                                                   types::PostId post_id);

}  // namespace nimbrel::web
