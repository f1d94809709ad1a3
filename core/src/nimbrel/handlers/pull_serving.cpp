/*
 * Works out the answer to a peer's pull request in two passes over storage. A request with an
 * overlong list is refused before storage is touched. The first pass loads the groups and this
 * node's own ids, which the later tests rely on, then walks the posts that could matter and sorts
 * them into two lists: posts to send, and own posts already held whose visibility is reported. The
 * second pass orders both lists, leaves out deleted posts and moves the rest into the response.
 */
#include "nimbrel/handlers/pull_serving.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/handlers/visibility_rule.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/pull_queries.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;

namespace {

using types::NodeId;

bool newer_first(const storage::PostListItem& a, const storage::PostListItem& b) {
    if (a.post.timestamp_ms != b.post.timestamp_ms) return a.post.timestamp_ms > b.post.timestamp_ms;
    return a.id > b.id;
}

std::optional<types::VisibilityIntent> read_intent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return json::read<types::VisibilityIntent>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Above this many authors, the posts are read in one pass, not per author.
constexpr std::size_t kPerIdQueryLimit = 256;

void refuse_oversized_lists(const protocol::PullSyncRequestPayload& request) {
    auto check = [](std::size_t n, const char* what) {
        if (n > kMaxPullListLength) {
            throw Error(fmt::format("pull request too large: {} {} (max {})", n, what, kMaxPullListLength));
        }
    };
    check(request.follows.size(), "follows");
    check(request.since_ms.size(), "since_ms");
    check(request.have_post_ids.size(), "have_post_ids");
}

// The working sets of one request and the two lists being built.
class PullWalk {
public:
    PullWalk(const NodeId& our_id, const NodeId& requester, const protocol::PullSyncRequestPayload& request)
        : our_id_(our_id), requester_(requester) {
        follows_.insert(request.follows.begin(), request.follows.end());
        have_.insert(request.have_post_ids.begin(), request.have_post_ids.end());
        // A later pair for the same author wins.
        for (const auto& [author, time] : request.since_ms) since_[author] = time;
        authors_ = follows_;
        // The requester joins authors_ alone; follows_ keeps just what the request listed, since
        // the reader and group tests use that set.
        authors_.insert(requester_);
    }

    // Fills the two lists and runs once, before answer(). Groups, own ids and the default persona
    // must be loaded first, because consider() and the choice of queries depend on them.
    void read(storage::Storage& db) {
        try {
            groups_ = db.get_all_group_members();
        } catch (const std::exception&) {
            groups_.clear();
        }
        read_own_ids(db);
        auto take = [this](storage::PulledPost&& row) { consider(std::move(row)); };
        // Posts of authors not listed reach the requester only as a reader.
        auto take_other = [this](storage::PulledPost&& row) {
            // The author queries already cover these, so taking them here would list a post twice.
            if (authors_.count(row.item.post.author)) return;
            // A post may turn up for several followed readers and again in the group walk; its
            // first row is the one used.
            if (!seen_other_.insert(row.item.id).second) return;
            consider(std::move(row));
        };
        // authors_ includes the requester and perhaps the default persona, so 256 followed ids can
        // already cross this limit.
        if (authors_.size() > kPerIdQueryLimit) {
            // One pass each over the posts and the reader index costs less
            // than two indexed queries for every one of many ids.
            storage::visit_posts_by_any_author(
                db.db(), [this](const NodeId& author) { return authors_.count(author) != 0; }, take);
            storage::visit_posts_for_any_reader(
                db.db(), [this](const NodeId& reader) { return follows_.count(reader) != 0; }, take_other);
            if (a_group_may_be_answered()) storage::visit_group_posts(db.db(), take_other);
            return;
        }
        for (const NodeId& author : authors_) {
            std::optional<std::uint64_t> after;
            // Another author's held posts answer nothing, so they are not read;
            // our own are, for their visibility.
            if (since_mode() && !own_ids_.count(author)) {
                if (auto it = since_.find(author); it != since_.end()) {
                    // A sync time of 100,000 ms gives a lower bound of 40,000. At 60,000 or less
                    // there is no bound, which also keeps the unsigned subtraction from wrapping.
                    if (it->second > kSinceWindowMs) after = it->second - kSinceWindowMs;
                }
            }
            storage::visit_posts_by_author(db.db(), author, after, take);
        }
        for (const NodeId& reader : follows_) storage::visit_posts_for_reader(db.db(), reader, take_other);
        if (a_group_may_be_answered()) storage::visit_group_posts(db.db(), take_other);
    }

    // Drops candidates recorded as deleted; orders both lists newest first.
    protocol::PullSyncResponsePayload answer(storage::Storage& db) {
        std::sort(candidates_.begin(), candidates_.end(),
                  [](const auto& a, const auto& b) { return newer_first(a.item, b.item); });
        std::sort(updates_.begin(), updates_.end(), [](const auto& a, const auto& b) { return newer_first(a, b); });
        protocol::PullSyncResponsePayload out;
        out.posts.reserve(candidates_.size());
        for (auto& c : candidates_) {
            bool deleted = false;
            try {
                // Asked before the post is moved, since the check needs its author.
                deleted = db.is_deleted(c.item.id, c.item.post.author);
            } catch (const std::exception&) {
            }
            if (deleted) continue;
            protocol::SyncPost sp{c.item.id, std::move(c.item.post), std::move(c.item.visibility),
                                  read_intent(c.intent_json)};
            out.posts.push_back(std::move(sp));
        }
        candidates_.clear();
        out.visibility_updates.reserve(updates_.size());
        for (auto& u : updates_) {
            out.visibility_updates.push_back(types::VisibilityUpdate{u.id, u.post.author, std::move(u.visibility)});
        }
        updates_.clear();
        return out;
    }

private:
    // One since_ms entry switches the whole request over: have_post_ids is then ignored, and an
    // author without an entry counts as not held.
    bool since_mode() const { return !since_.empty(); }

    // Every own id counts as own. A requester that follows this node's
    // network id follows its default persona's public posts; no other
    // persona is linked to the network id.
    void read_own_ids(storage::Storage& db) {
        own_ids_.insert(our_id_);
        try {
            for (auto& identity : db.list_posting_identities()) {
                // Only the ids are needed here, so the secret seed is wiped from memory before its
                // id is stored.
                crypto::wipe(identity.secret_seed);
                own_ids_.insert(identity.node_id);
            }
            default_persona_ = db.get_default_posting_id();
        } catch (const std::exception&) {
            default_persona_.reset();
        }
        // The persona joins authors_ so that its posts are read; otherwise the value is cleared,
        // so that passes() grants nothing extra.
        if (default_persona_ && follows_.count(our_id_)) authors_.insert(*default_persona_);
        else default_persona_.reset();
    }

    // The general visibility rule decides first. The second test lets through the default
    // persona's public posts for a requester that follows only the network id, and nothing more
    // private than that.
    bool passes(const storage::PostListItem& item) const {
        if (should_send_post(item.post, item.visibility, requester_, follows_, groups_)) return true;
        return default_persona_ && item.post.author == *default_persona_ && item.visibility.is_public();
    }

    bool a_group_may_be_answered() const {
        for (const auto& [group, members] : groups_) {
            for (const auto& member : members) {
                if (follows_.count(member)) return true;
            }
        }
        return false;
    }

    bool held(const storage::PostListItem& item) const {
        if (!since_mode()) return have_.count(item.id) != 0;
        auto it = since_.find(item.post.author);
        // With a sync time of 100,000 a post stamped 40,000 is held and one stamped 40,001 is sent
        // again. The comparison with the window comes first so the subtraction cannot wrap.
        return it != since_.end() && it->second > kSinceWindowMs && item.post.timestamp_ms <= it->second - kSinceWindowMs;
    }

    // Visibility is tested before anything else, so a post the requester may not see leads to
    // neither content nor an update. Held posts of other authors are dropped.
    void consider(storage::PulledPost&& row) {
        if (!passes(row.item)) return;
        if (!held(row.item)) {
            candidates_.push_back(std::move(row));
        } else if (own_ids_.count(row.item.post.author)) {
            // Only what the update needs is kept: its content is not sent.
            storage::PostListItem kept;
            kept.id = row.item.id;
            kept.post.author = row.item.post.author;
            kept.post.timestamp_ms = row.item.post.timestamp_ms;
            kept.visibility = std::move(row.item.visibility);
            updates_.push_back(std::move(kept));
        }
    }

    NodeId our_id_;
    NodeId requester_;
    FollowSet follows_;
    IdSet have_;
    std::unordered_map<NodeId, std::uint64_t, IdHash> since_;
    IdSet authors_;
    IdSet own_ids_;
    // Set only while the requester follows this node's network id.
    std::optional<NodeId> default_persona_;
    IdSet seen_other_;
    GroupMembers groups_;
    std::vector<storage::PulledPost> candidates_;
    std::vector<storage::PostListItem> updates_;
};

}  // namespace

asio::awaitable<protocol::PullSyncResponsePayload> handle_pull_request_unlocked(
    storage::StoragePool& storage, const NodeId& our_node_id, const NodeId& requester,
    const protocol::PullSyncRequestPayload& request) {
    refuse_oversized_lists(request);
    // PullWalk copies the ids and lists it needs, so the request is not read after the first
    // suspension.
    PullWalk walk(our_node_id, requester, request);
    {
        auto getting = storage.get();
        auto db = co_await std::move(getting);
        walk.read(*db);
    }
    // The handle used for reading went out of scope with its block, so one request never holds two
    // at once.
    auto getting = storage.get();
    auto db = co_await std::move(getting);
    co_return walk.answer(*db);
}

}  // namespace nimbrel::handlers
