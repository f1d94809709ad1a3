// Engagement-header fetches and pushed diffs, single-post fetches and the
// notice that a node now keeps a copy of a post it got from the receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/types/diff_op.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::protocol {

struct BlobHeaderDiffPayload {
    types::PostId post_id{};
    types::NodeId author{};  // the identity that made the edit
    std::vector<types::BlobHeaderDiffOp> ops;  // an op this node does not know reads as Unknown, whatever it carries
    std::uint64_t timestamp_ms = 0;
    bool operator==(const BlobHeaderDiffPayload&) const = default;
};

struct BlobHeaderRequestPayload {
    types::PostId post_id{};
    std::uint64_t current_updated_at = 0;
    bool operator==(const BlobHeaderRequestPayload&) const = default;
};

struct BlobHeaderResponsePayload {
    types::PostId post_id{};
    bool updated = false;
    std::optional<std::string> header_json;  // a BlobHeader's JSON text, present exactly when updated
    bool operator==(const BlobHeaderResponsePayload&) const = default;
};

// Same bytes as PostFetchRequestPayload; only the frame's type tells them apart.
struct PostDownstreamRegisterPayload {
    types::PostId post_id{};
    bool operator==(const PostDownstreamRegisterPayload&) const = default;
};

struct PostFetchRequestPayload {
    types::PostId post_id{};
    bool operator==(const PostFetchRequestPayload&) const = default;
};

struct PostFetchResponsePayload {
    types::PostId post_id{};
    bool found = false;
    std::optional<SyncPost> post;
    bool operator==(const PostFetchResponsePayload&) const = default;
};

constexpr auto json_record(json::tag<BlobHeaderDiffPayload>) {
    using P = BlobHeaderDiffPayload;
    return json::record<P>("BlobHeaderDiffPayload",
        json::field("post_id", &P::post_id),
        json::field("author", &P::author),
        json::field("ops", &P::ops),
        json::field("timestamp_ms", &P::timestamp_ms));
}

constexpr auto json_record(json::tag<BlobHeaderRequestPayload>) {
    using P = BlobHeaderRequestPayload;
    return json::record<P>("BlobHeaderRequestPayload",
        json::field("post_id", &P::post_id),
        json::field("current_updated_at", &P::current_updated_at));
}

constexpr auto json_record(json::tag<BlobHeaderResponsePayload>) {
    using P = BlobHeaderResponsePayload;
    return json::record<P>("BlobHeaderResponsePayload",
        json::field("post_id", &P::post_id),
        json::field("updated", &P::updated),
        json::field("header_json", &P::header_json).with_default());
}

constexpr auto json_record(json::tag<PostDownstreamRegisterPayload>) {
    using P = PostDownstreamRegisterPayload;
    return json::record<P>("PostDownstreamRegisterPayload", json::field("post_id", &P::post_id));
}

constexpr auto json_record(json::tag<PostFetchRequestPayload>) {
    using P = PostFetchRequestPayload;
    return json::record<P>("PostFetchRequestPayload", json::field("post_id", &P::post_id));
}

constexpr auto json_record(json::tag<PostFetchResponsePayload>) {
    using P = PostFetchResponsePayload;
    return json::record<P>("PostFetchResponsePayload",
        json::field("post_id", &P::post_id),
        json::field("found", &P::found),
        json::field("post", &P::post));
}

}  // namespace nimbrel::protocol
