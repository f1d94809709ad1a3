/*
 * Tries peers one at a time until one returns a post that proves to be the one asked for.
 * fetch_post_from_network goes first to the author hint and then to what the content search found,
 * using try_connect and ask for each peer. Those two helpers turn a peer's failure into false or
 * nothing so that the next peer gets its turn, but let a cancellation through, since swallowing it
 * would keep the walk going.
 */
#include "nimbrel/web/network_fetch.hpp"

#include <exception>
#include <vector>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/runtime/cancel.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;

namespace {

bool all_zero(const types::NodeId& id) {
    for (const auto b : id) {
        if (b != 0) return false;
    }
    return true;
}

// True when connected; a failure is dropped, a cancellation is not.
asio::awaitable<bool> try_connect(WebCalls& calls, types::NodeId peer) {
    try {
        auto connecting = calls.connect(peer);
        co_await std::move(connecting);
        co_return true;
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        co_return false;
    }
}

// The post from `holder` when it is the one asked for; nothing otherwise.
asio::awaitable<std::optional<protocol::SyncPost>> ask(WebCalls& calls, types::NodeId holder,
                                                       types::PostId post_id) {
    std::optional<protocol::SyncPost> got;
    try {
        auto fetching = calls.post_fetch(holder, post_id);
        got = co_await std::move(fetching);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        co_return std::nullopt;
    }
    // The id field is only the peer's statement, so the id is also computed again from the post
    // itself.
    if (!got || got->id != post_id || content::compute_post_id(got->post) != post_id) co_return std::nullopt;
    co_return got;
}

}  // namespace

asio::awaitable<std::optional<protocol::SyncPost>> fetch_post_from_network(WebCalls& calls, types::NodeId author_hint,
                                                                           types::PostId post_id) {
    if (!all_zero(author_hint)) {
        auto connecting = try_connect(calls, author_hint);
        const bool connected = co_await std::move(connecting);
        // The hint is asked only after a successful connect, unlike the candidates below, which
        // are asked even when the connect failed.
        if (connected) {
            auto asking = ask(calls, author_hint, post_id);
            auto got = co_await std::move(asking);
            if (got) co_return got;
        }
    }
    auto searching = calls.content_search(author_hint, post_id);
    const auto found = co_await std::move(searching);
    if (!found) co_return std::nullopt;
    std::vector<types::NodeId> candidates;
    // Holds one or two entries, the named post holder first. If both are the same node, it is
    // tried twice.
    if (found->post_holder) candidates.push_back(*found->post_holder);
    candidates.push_back(found->node_id);
    for (const auto& candidate : candidates) {
        auto connecting = try_connect(calls, candidate);
        co_await std::move(connecting);
        auto asking = ask(calls, candidate, post_id);
        auto got = co_await std::move(asking);
        if (got) co_return got;
    }
    co_return std::nullopt;
}

}  // namespace nimbrel::web
