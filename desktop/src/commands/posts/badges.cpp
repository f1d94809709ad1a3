// Seen markers and the badge counts the page polls. The counts read every
// listed post once with what they need of it (author, time, whether the
// author is followed, the intent and visibility only where they can make a
// message), the personas, the engagement totals of all own posts together
// (only an own post's engagement counts) and the seen markers, on one
// connection in one read snapshot; only the last-read time is read per
// conversation partner. A read other than the listing that fails counts as
// its empty value.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "records/posts.hpp"
#include "commands/ids.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/seen_engagement.hpp"
#include "nimbrel/storage/convert.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/read_snapshot.hpp"
#include "nimbrel/types/intent.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;

namespace {

// The listing of all posts (special posts left out, newest first), with
// whether each author is followed (directly, or as the recorded persona of a
// followed node, as the store's feed reads it): the feed is that part of it.
constexpr const char* kListed =
    "SELECT p.id, p.author, p.timestamp_ms, p.visibility_intent, substr(p.visibility, 1, 14), "
    "(EXISTS(SELECT 1 FROM follows f WHERE f.node_id = p.author) OR EXISTS(SELECT 1 FROM followed_personas fp "
    "JOIN follows fo ON fo.node_id = fp.node_id WHERE fp.persona_id = p.author)) FROM posts p "
    "WHERE (p.visibility_intent IS NULL OR (p.visibility_intent != '\"Control\"' AND "
    "p.visibility_intent != '\"Profile\"' AND p.visibility_intent != '\"Announcement\"' AND "
    "p.visibility_intent != '\"GroupKeyDistribute\"')) ORDER BY p.timestamp_ms DESC, p.id DESC";
constexpr const char* kFullVisibility = "SELECT visibility FROM posts WHERE id = ?1";
// The engagement totals of the posts by the given authors (the own ones:
// only an own post's engagement is counted), one statement for each table.
std::string totals_of_posts_by(const char* table, std::size_t authors) {
    return std::string("SELECT e.post_id, COUNT(*) FROM posts p JOIN ") + table +
           " e ON e.post_id = p.id WHERE p.author IN (" + storage::numbered_placeholders(authors) +
           ") AND e.deleted_at IS NULL GROUP BY e.post_id";
}
constexpr const char* kSeen = "SELECT post_id, seen_react_count, seen_comment_count FROM seen_engagement";

struct Listed {
    types::PostId id{};
    types::NodeId author{};
    std::uint64_t timestamp_ms = 0;
    bool followed = false;
    bool direct_intent = false;
    bool maybe_encrypted = false;  // the stored visibility starts as the recipients' variant does
};

struct Seen {
    std::uint64_t reactions = 0;
    std::uint64_t comments = 0;
};

bool is_direct(const std::optional<std::string>& intent) {
    // Only a text naming the variant can read as it.
    if (!intent || intent->find("Direct") == std::string::npos) return false;
    try {
        return std::holds_alternative<types::VisibilityIntent::Direct>(
            json::read<types::VisibilityIntent>(*intent).value);
    } catch (const std::exception&) {
        return false;
    }
}

template <class T>
std::map<types::PostId, T> per_post(storage::Db& db, const std::string& sql, const std::vector<types::NodeId>& binds,
                                    T (*read)(const storage::Stmt&)) {
    std::map<types::PostId, T> out;
    try {
        auto st = db.prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
        while (st.step()) {
            if (st.type(0) != SQLITE_BLOB || st.blob_view(0).size() != 32) continue;
            try {
                out.emplace(storage::blob_to_postid(st.blob_view(0)), read(st));
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

std::uint64_t total_of(const storage::Stmt& st) { return st.u64(1); }

Seen seen_of(const storage::Stmt& st) {
    const std::int64_t r = st.int64(1);
    const std::int64_t c = st.int64(2);
    // A marker out of the 32-bit range does not read, so it counts as none.
    if (r < 0 || c < 0 || r > INT64_C(4294967295) || c > INT64_C(4294967295)) return {};
    return {static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(c)};
}

bool encrypted_to_list(storage::Db& db, const types::PostId& id) {
    try {
        auto st = db.prepare(kFullVisibility);
        st.bind(1, id);
        if (!st.step()) return false;
        const auto visibility = storage::read_visibility(st.text(0));
        return std::holds_alternative<types::PostVisibility::Encrypted>(visibility.value);
    } catch (const std::exception&) {
        return false;
    }
}

records::BadgeCountsDto count(storage::Storage& storage, std::uint64_t last_feed_view_ms) {
    auto& db = storage.db();
    std::vector<Listed> posts;
    {
        auto st = db.prepare(kListed);
        while (st.step()) {
            Listed p;
            p.id = storage::blob_to_postid(st.blob_view(0));
            p.author = storage::blob_to_nodeid(st.blob_view(1));
            p.timestamp_ms = st.u64(2);
            p.direct_intent = is_direct(st.opt_text(3));
            p.maybe_encrypted = st.opt_text(4).value_or("").starts_with("{\"Encrypted\"");
            p.followed = st.int64(5) != 0;
            posts.push_back(p);
        }
    }
    std::set<types::NodeId> own;
    try {
        for (auto& persona : storage.list_posting_identities()) {
            crypto::wipe(persona.secret_seed);
            own.insert(persona.node_id);
        }
    } catch (const std::exception&) {
        own.clear();
    }
    std::map<types::PostId, std::uint64_t> reactions, comments;
    if (!own.empty()) {
        const std::vector<types::NodeId> authors(own.begin(), own.end());
        reactions = per_post<std::uint64_t>(db, totals_of_posts_by("reactions", authors.size()), authors, &total_of);
        comments = per_post<std::uint64_t>(db, totals_of_posts_by("comments", authors.size()), authors, &total_of);
    }
    const auto seen = per_post<Seen>(db, kSeen, {}, &seen_of);
    auto value_in = [](const auto& map, const types::PostId& id) {
        auto it = map.find(id);
        return it == map.end() ? typename std::decay_t<decltype(map)>::mapped_type{} : it->second;
    };

    records::BadgeCountsDto out;
    std::set<types::NodeId> partners_met;
    for (const auto& p : posts) {
        const bool is_own = own.contains(p.author);
        if (p.followed && !is_own && p.timestamp_ms > last_feed_view_ms && !p.direct_intent) ++out.new_feed;
        if (is_own) {
            const std::uint64_t r = value_in(reactions, p.id);
            const std::uint64_t c = value_in(comments, p.id);
            const Seen s = value_in(seen, p.id);
            if (!p.direct_intent && r + c > 0 && (r > s.reactions || c > s.comments)) ++out.new_engagement;
            if (r > s.reactions) out.new_reacts += r - s.reactions;
            if (c > s.comments) out.new_comments += c - s.comments;
            continue;  // own messages are never unread
        }
        const bool message = p.direct_intent || (p.maybe_encrypted && encrypted_to_list(db, p.id));
        if (!message || !partners_met.insert(p.author).second) continue;
        std::uint64_t last_read = 0;
        try {
            last_read = storage.get_last_read_message(p.author);
        } catch (const std::exception&) {
            last_read = 0;
        }
        if (p.timestamp_ms > last_read) ++out.unread_messages;
    }
    return out;
}

asio::awaitable<records::BadgeCountsDto> get_badge_counts(NodeHandle& state, std::uint64_t last_feed_view_ms) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto borrowing = node->storage->get();
    auto db = co_await std::move(borrowing);
    // One snapshot: the counts agree with each other, and the file's read
    // locks are taken once for all the statements.
    co_return storage::in_read_snapshot(db->db(), [&] { return count(*db, last_feed_view_ms); });
}

asio::awaitable<void> mark_post_seen(NodeHandle& state, std::string post_id, std::uint32_t react_count,
                                     std::uint32_t comment_count) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto marking = node::mark_post_seen(*node, id, react_count, comment_count);
    co_await std::move(marking);
}

asio::awaitable<records::SeenEngagement> get_seen_engagement(NodeHandle& state, std::string post_id) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = hex_to_postid(post_id);
    auto reading = node::get_seen_engagement(*node, id);
    const auto seen = co_await std::move(reading);
    co_return records::SeenEngagement{seen.comments, seen.reactions};
}

const Linked bound_get_badge_counts("get_badge_counts", &get_badge_counts);
const Linked bound_mark_post_seen("mark_post_seen", &mark_post_seen);
const Linked bound_get_seen_engagement("get_seen_engagement", &get_seen_engagement);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts
