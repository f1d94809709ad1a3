// A post and its attachments. The compact JSON of a Post is what its PostId
// hashes, so its key order and value forms never change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

struct Attachment {
    BlobId cid{};
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    bool operator==(const Attachment&) const = default;
};

struct Post {
    NodeId author{};
    std::string content;  // text, or base64 ciphertext, or a special post's body
    std::vector<Attachment> attachments;
    std::uint64_t timestamp_ms = 0;
    bool operator==(const Post&) const = default;
};

constexpr auto json_record(json::tag<Attachment>) {
    return json::record<Attachment>("Attachment",
        json::field("cid", &Attachment::cid),
        json::field("mime_type", &Attachment::mime_type),
        json::field("size_bytes", &Attachment::size_bytes));
}

constexpr auto json_record(json::tag<Post>) {
    return json::record<Post>("Post",
        json::field("author", &Post::author),
        json::field("content", &Post::content),
        json::field("attachments", &Post::attachments).with_default(),
        json::field("timestamp_ms", &Post::timestamp_ms));
}

}  // namespace nimbrel::types
