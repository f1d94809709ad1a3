/*
 * Answers a request for a post by the first way that works: a redirect to a holder, the public
 * copy stored here, a fetch through the network, and last the unavailable screen. serve_post runs
 * these in order, starting from the candidates and the stored post that look_up gathers in one
 * visit to storage. Storage errors on the way count as nothing found, so they narrow the choices
 * without ending the request. A fetched post is stored before it is answered, and its page is
 * shown only if it is public.
 */
#include "nimbrel/web/post.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "nimbrel/http/page.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/web/network_fetch.hpp"
#include "nimbrel/web/path.hpp"
#include "nimbrel/web/redirect.hpp"
#include "nimbrel/web/unavailable.hpp"
#include "nimbrel/web/writer.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto log() { return util::logger("web"); }

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// What the lookup found.
struct Lookup {
    // In the order they are offered for a redirect: the author hint first, then the recorded
    // holders, without duplicates.
    std::vector<types::NodeId> candidates;
    // Set only for a stored post that is public; author_name has a meaning only together with it.
    std::optional<types::Post> public_post;
    std::string author_name;
};

// Gives an empty name when there is no profile or the read fails, so a missing name never costs
// the reader the page.
std::string author_name_of(storage::Storage& db, const types::NodeId& author) {
    try {
        if (auto profile = db.get_profile(author)) return std::move(profile->display_name);
    } catch (const std::exception&) {
    }
    return {};
}

Lookup look_up(storage::Storage& db, const types::PostId& post_id, const std::optional<types::NodeId>& hint) {
    Lookup out;
    if (hint) out.candidates.push_back(*hint);
    // Holders and post are read in separate try blocks, so a failure in the first still leaves the
    // stored post to be found. Holders added before an error are kept.
    try {
        for (const auto& holder : db.get_file_holders(post_id)) {
            if (std::find(out.candidates.begin(), out.candidates.end(), holder.peer) == out.candidates.end()) {
                out.candidates.push_back(holder.peer);
            }
        }
    } catch (const std::exception&) {
    }
    try {
        auto stored = db.get_post_with_visibility(post_id);
        // A stored post that is not public is treated as not found, and serve_post goes on to the
        // network if no redirect comes about.
        if (stored && stored->second.is_public()) {
            // The name has to be looked up before the next line moves the post away, since the
            // author id is read from it.
            out.author_name = author_name_of(db, stored->first.author);
            out.public_post = std::move(stored->first);
        }
    } catch (const std::exception&) {
    }
    return out;
}

asio::awaitable<void> answer_page(tcp::socket& socket, const WebContext& context, const types::Post& post,
                                  const types::PostId& post_id, std::string_view author_name) {
    // The writer gets a view of this string, so it stays in the frame until the write has been
    // awaited.
    const std::string page = http::render_post_html(post, post_id, author_name);
    auto writing = write_http_response(socket, *context.clock, 200, kHtml, std::string_view(page));
    co_await std::move(writing);
}

asio::awaitable<void> answer_unavailable(tcp::socket& socket, const WebContext& context) {
    auto writing = write_http_response(socket, *context.clock, 200, kHtml, std::string_view(render_unavailable_screen()));
    co_await std::move(writing);
}

// Stores what came back and answers its page when it is public.
asio::awaitable<void> answer_fetched(tcp::socket& socket, const WebContext& context, const protocol::SyncPost& got) {
    std::string author_name;
    const bool is_public = got.visibility.is_public();
    {
        // The inner block destroys the storage handle before anything is written to the socket, so
        // a slow browser does not keep it in use.
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        try {
            // Posts that are not public are stored as well. A failed store is ignored because the
            // answer is made from the post in memory.
            db->store_post_with_visibility(got.id, got.post, got.visibility);
        } catch (const std::exception&) {
        }
        if (is_public) author_name = author_name_of(*db, got.post.author);
    }
    if (!is_public) {
        auto answering = answer_unavailable(socket, context);
        co_await std::move(answering);
        co_return;
    }
    auto answering = answer_page(socket, context, got.post, got.id, author_name);
    co_await std::move(answering);
}

// The network fallback under its limit; logs how it ended.
asio::awaitable<std::optional<protocol::SyncPost>> fetch_within_limit(const WebContext& context,
                                                                      const types::NodeId& hint,
                                                                      const types::PostId& post_id) {
    try {
        auto fetching = fetch_post_from_network(*context.calls, hint, post_id);
        auto limited = runtime::timeout(*context.clock, kNetworkFetchLimit, std::move(fetching));
        auto outcome = co_await std::move(limited);
        // Two optionals are nested here: the outer one is empty when time ran out, the inner one
        // when the search ended without the post. The outer must be tested first, as the next
        // check reads through it.
        if (!outcome) {
            log()->warn("Web: network search timed out (15s)");
            co_return std::nullopt;
        }
        if (!*outcome) log()->debug("Web: post not found via network search");
        co_return std::move(*outcome);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->warn("Web: network search failed: {}", e.what());
        co_return std::nullopt;
    }
}

}  // namespace

asio::awaitable<void> serve_post(tcp::socket& socket, std::string_view path, std::optional<std::string> browser,
                                 const WebContext& context) {
    const auto read = read_post_path(path);
    if (const auto* refusal = std::get_if<PostPathRefusal>(&read)) {
        if (*refusal == PostPathRefusal::not_found) {
            auto writing = write_http_response(socket, *context.clock, 404, "text/plain", std::string_view("Not found"));
            co_await std::move(writing);
        }
        co_return;
    }
    // Refers into read, which lives in this frame and so stays valid over the awaits below.
    const PostPath& request = std::get<PostPath>(read);
    const std::string sent_hex(request.sent_hex);
    Lookup found;
    {
        auto getting = context.storage->get();
        auto db = co_await std::move(getting);
        // The lookup's results are copied out so that the storage handle is gone before the
        // redirect attempt, which may wait on other nodes.
        found = look_up(*db, request.post_id, request.author_hint);
    }

    // Tried even when the post is stored here: the local copy is used only if no candidate yields
    // a URL.
    auto redirecting = try_redirect(request.post_id, found.candidates, std::move(browser), context);
    const auto url = co_await std::move(redirecting);
    if (url) {
        auto writing = write_redirect(socket, *context.clock, *url);
        co_await std::move(writing);
        // Logged after the write, so a write that throws leaves no line claiming a redirect.
        log()->info("Web: redirected post {} to {}", sent_hex, *url);
        co_return;
    }
    if (found.public_post) {
        auto answering = answer_page(socket, context, *found.public_post, request.post_id, found.author_name);
        co_await std::move(answering);
        co_return;
    }

    log()->info("Web: proxying post {} via QUIC (no redirect candidate found)", sent_hex);
    // Without a hint the id is all zero bytes, which fetch_post_from_network takes as a sign to
    // skip the direct attempt and start with the content search.
    const types::NodeId hint = request.author_hint.value_or(types::NodeId{});
    auto fetching = fetch_within_limit(context, hint, request.post_id);
    const auto got = co_await std::move(fetching);
    if (got) {
        auto answering = answer_fetched(socket, context, *got);
        co_await std::move(answering);
        co_return;
    }
    auto answering = answer_unavailable(socket, context);
    co_await std::move(answering);
}

}  // namespace nimbrel::web
