#include "nimbrel/handlers/pull_serving.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <vector>

#include "nimbrel/handlers/visibility_rule.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/pull_queries.hpp"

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
        authors_.insert(requester_);
    }

    void read(storage::Storage& db) {
        try {
            groups_ = db.get_all_group_members();
        } catch (const std::exception&) {
            groups_.clear();
        }
        auto take = [this](storage::PulledPost&& row) { consider(std::move(row)); };
        for (const NodeId& author : authors_) {
            std::optional<std::uint64_t> after;
            // Another author's held posts answer nothing, so they are not read;
            // our own are, for their visibility.
            if (since_mode() && author != our_id_) {
                if (auto it = since_.find(author); it != since_.end()) {
                    if (it->second > kSinceWindowMs) after = it->second - kSinceWindowMs;
                }
            }
            storage::visit_posts_by_author(db.db(), author, after, take);
        }
        // Posts of authors not listed reach the requester only as a reader.
        auto take_other = [this](storage::PulledPost&& row) {
            if (authors_.count(row.item.post.author)) return;
            if (!seen_other_.insert(row.item.id).second) return;
            consider(std::move(row));
        };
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
            out.visibility_updates.push_back(types::VisibilityUpdate{u.id, our_id_, std::move(u.visibility)});
        }
        updates_.clear();
        return out;
    }

private:
    bool since_mode() const { return !since_.empty(); }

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
        return it != since_.end() && it->second > kSinceWindowMs && item.post.timestamp_ms <= it->second - kSinceWindowMs;
    }

    void consider(storage::PulledPost&& row) {
        if (!should_send_post(row.item.post, row.item.visibility, requester_, follows_, groups_)) return;
        if (!held(row.item)) {
            candidates_.push_back(std::move(row));
        } else if (row.item.post.author == our_id_) {
            // Only what the update needs is kept: its content is not sent.
            storage::PostListItem kept;
            kept.id = row.item.id;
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
    IdSet seen_other_;
    GroupMembers groups_;
    std::vector<storage::PulledPost> candidates_;
    std::vector<storage::PostListItem> updates_;
};

}  // namespace

asio::awaitable<protocol::PullSyncResponsePayload> handle_pull_request_unlocked(
    storage::StoragePool& storage, const NodeId& our_node_id, const NodeId& requester,
    const protocol::PullSyncRequestPayload& request) {
    PullWalk walk(our_node_id, requester, request);
    {
        auto getting = storage.get();
        auto db = co_await std::move(getting);
        walk.read(*db);
    }
    auto getting = storage.get();
    auto db = co_await std::move(getting);
    co_return walk.answer(*db);
}

}  // namespace nimbrel::handlers
