// Pull sync: the request naming whom the requester follows and since when,
// the reply with posts and the visibility of posts it already holds, and the
// SyncPost form in which a post travels (also in post fetches).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::protocol {

struct SyncPost {
    types::PostId id{};
    types::Post post;
    types::PostVisibility visibility;
    std::optional<types::VisibilityIntent> intent;
    bool operator==(const SyncPost&) const = default;
};

struct PullSyncRequestPayload {
    std::vector<types::NodeId> follows;
    std::vector<types::PostId> have_post_ids;
    std::vector<std::pair<types::NodeId, std::uint64_t>> since_ms;
    bool operator==(const PullSyncRequestPayload&) const = default;
};

struct PullSyncResponsePayload {
    std::vector<SyncPost> posts;
    std::vector<types::VisibilityUpdate> visibility_updates;
    bool operator==(const PullSyncResponsePayload&) const = default;
};

constexpr auto json_record(json::tag<SyncPost>) {
    return json::record<SyncPost>("SyncPost",
        json::field("id", &SyncPost::id),
        json::field("post", &SyncPost::post),
        json::field("visibility", &SyncPost::visibility),
        json::field("intent", &SyncPost::intent).with_default());
}

constexpr auto json_record(json::tag<PullSyncRequestPayload>) {
    using P = PullSyncRequestPayload;
    return json::record<P>("PullSyncRequestPayload",
        json::field("follows", &P::follows),
        json::field("have_post_ids", &P::have_post_ids).with_default(),
        json::field("since_ms", &P::since_ms).with_default());
}

constexpr auto json_record(json::tag<PullSyncResponsePayload>) {
    using P = PullSyncResponsePayload;
    return json::record<P>("PullSyncResponsePayload",
        json::field("posts", &P::posts),
        json::field("visibility_updates", &P::visibility_updates));
}

}  // namespace nimbrel::protocol
