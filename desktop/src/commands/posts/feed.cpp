// The listings of stored posts (the followed authors' feed and all posts,
// whole or by page) and the deletion of an own post. A listing reads the
// posts and, when one is a group post, the group seeds on one connection,
// lets it go, reads the own keys when a post is encrypted to recipients,
// opens what they open and builds the page's records. Pages continue after
// a cursor of (time, post id) when the page sends both; a time alone keeps
// the older rule of "strictly older than that time".
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "commands/posts/post_records.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/node/post_delete.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;

namespace {

enum class Source { feed, all_posts };

constexpr std::uint64_t kDefaultLimit = 20;
// The largest page whose one extra row still fits the database's row count.
constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;

struct Page {
    std::optional<storage::FeedCursor> before;
    std::int64_t rows = 0;  // limit + 1
};

template <class Kind>
bool any_of_kind(const std::vector<storage::PostListItem>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const auto& row) { return std::holds_alternative<Kind>(row.visibility.value); });
}

asio::awaitable<std::vector<ListedPost>> decrypted_listing(node::Node& node, Source source,
                                                           std::optional<Page> page) {
    std::vector<storage::PostListItem> rows;
    node::GroupSeedMap seeds;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        if (source == Source::feed) rows = page ? db->get_feed_page(page->before, page->rows) : db->get_feed();
        else rows = page ? db->list_posts_page(page->before, page->rows) : db->list_posts_reverse_chron();
        // The group seeds open group posts alone: read only for a listing with one.
        if (any_of_kind<types::PostVisibility::GroupEncrypted>(rows)) {
            try {
                seeds = db->get_all_group_seeds_map();
            } catch (const std::exception&) {
                seeds.clear();
            }
        }
    }
    // Every own key opens posts encrypted to recipients: the personas and,
    // for what is addressed to the network id, the network key. Read only for
    // a listing with such a post; a failure leaves the listing unopened.
    std::vector<types::PostingIdentity> identities;
    if (any_of_kind<types::PostVisibility::Encrypted>(rows)) {
        try {
            auto listing = node::own_openers(node);
            identities = node::as_identities(co_await std::move(listing));
        } catch (const std::exception&) {
            identities.clear();
        }
    }
    auto listed = node::decrypt_posts(std::move(rows), seeds, identities);
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    for (auto& entry : seeds) crypto::wipe(entry.second.first);
    co_return listed;
}

// With `before_id` the page continues after (time, id); without it, after
// every post of that time.
std::optional<storage::FeedCursor> cursor_of(std::optional<std::uint64_t> before_ms,
                                             const std::optional<types::PostId>& before_id) {
    if (!before_ms) return std::nullopt;
    constexpr auto kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    storage::FeedCursor cursor;
    if (*before_ms > kMaxTime) {
        // Later than any stored time: every post is older.
        cursor.timestamp_ms = kMaxTime;
        cursor.post_id.fill(0xff);
        return cursor;
    }
    cursor.timestamp_ms = *before_ms;
    if (before_id) cursor.post_id = *before_id;
    else cursor.post_id.fill(0);  // no id sorts below the zero id
    return cursor;
}

asio::awaitable<records::FeedPageDto> page_of(NodeHandle& state, Source source, std::optional<std::uint64_t> before_ms,
                                              std::optional<std::uint64_t> limit_arg,
                                              std::optional<std::string> before_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    std::optional<types::PostId> cursor_id;
    if (before_id) cursor_id = parse_node_id(*before_id);
    const std::uint64_t limit = std::min(limit_arg.value_or(kDefaultLimit), kMaxLimit);
    const Page page{cursor_of(before_ms, cursor_id), static_cast<std::int64_t>(limit + 1)};
    auto listing = decrypted_listing(*node, source, page);
    auto listed = co_await std::move(listing);

    records::FeedPageDto out;
    out.has_more = listed.size() > limit;
    if (listed.size() > limit) listed.resize(static_cast<std::size_t>(limit));
    if (!listed.empty()) {
        out.oldest_ms = listed.back().post.timestamp_ms;
        out.oldest_id = listed.back().id;
    }
    auto building = post_to_dto_batch(*node, listed);
    out.posts = co_await std::move(building);
    co_return out;
}

asio::awaitable<std::vector<records::PostDto>> whole_list(NodeHandle& state, Source source) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto listing = decrypted_listing(*node, source, std::nullopt);
    auto listed = co_await std::move(listing);
    auto building = post_to_dto_all(*node, listed);
    co_return co_await std::move(building);
}

asio::awaitable<records::FeedPageDto> get_feed_page(NodeHandle& state, std::optional<std::uint64_t> before_ms,
                                                    std::optional<std::uint64_t> limit,
                                                    std::optional<std::string> before_id) {
    auto paging = page_of(state, Source::feed, before_ms, limit, std::move(before_id));
    co_return co_await std::move(paging);
}

asio::awaitable<records::FeedPageDto> get_all_posts_page(NodeHandle& state, std::optional<std::uint64_t> before_ms,
                                                         std::optional<std::uint64_t> limit,
                                                         std::optional<std::string> before_id) {
    auto paging = page_of(state, Source::all_posts, before_ms, limit, std::move(before_id));
    co_return co_await std::move(paging);
}

asio::awaitable<std::vector<records::PostDto>> get_feed(NodeHandle& state) {
    auto listing = whole_list(state, Source::feed);
    co_return co_await std::move(listing);
}

asio::awaitable<std::vector<records::PostDto>> get_all_posts(NodeHandle& state) {
    auto listing = whole_list(state, Source::all_posts);
    co_return co_await std::move(listing);
}

asio::awaitable<void> delete_post(NodeHandle& state, std::string post_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto post_id = parse_node_id(post_id_hex);
    auto deleting = node::delete_post(*node, post_id);
    co_await std::move(deleting);
}

const Linked bound_get_feed_page("get_feed_page", &get_feed_page);
const Linked bound_get_all_posts_page("get_all_posts_page", &get_all_posts_page);
const Linked bound_get_feed("get_feed", &get_feed);
const Linked bound_get_all_posts("get_all_posts", &get_all_posts);
const Linked bound_delete_post("delete_post", &delete_post);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts
