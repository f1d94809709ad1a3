// The redirect stage of a post request: send the browser on to another
// holder of the post that can serve it. First the holders that publish an
// HTTP address and are linked to this node (a mesh link or a session), then,
// when the browser's address is known, the linked holders behind an
// endpoint-independent NAT, through their TCP punch towards the browser.
// Every URL comes from redirect_url; an address that does not pass it drops
// its holder. Never fails: an error only drops a candidate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/web/calls.hpp"

namespace nimbrel::storage {
class Storage;
}

namespace nimbrel::web {

// The candidates sorted by their stored peer rows (one pooled connection,
// given back before any question to the connection layer).
struct RedirectCandidates {
    // The holder and its stored HTTP address text, as stored.
    std::vector<std::pair<types::NodeId, std::string>> direct;
    std::vector<types::NodeId> punch;
};

RedirectCandidates sort_candidates(storage::Storage& db, const std::vector<types::NodeId>& candidates);

boost::asio::awaitable<std::optional<std::string>> try_redirect(const types::PostId& post_id,
                                                                std::vector<types::NodeId> candidates,
                                                                std::optional<std::string> browser,
                                                                const WebContext& context);

}  // namespace nimbrel::web
