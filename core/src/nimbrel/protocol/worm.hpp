// Worm lookups: the query that fans out through the mesh for a node, or for
// holders of a post or blob, and its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::protocol {

struct WormQueryPayload {
    RequestId worm_id{};
    types::NodeId target{};
    std::vector<types::NodeId> needle_peers;
    std::uint8_t ttl = 0;
    std::vector<types::NodeId> visited;
    std::optional<types::PostId> post_id;
    std::optional<types::BlobId> blob_id;
    bool operator==(const WormQueryPayload&) const = default;
};

struct WormResponsePayload {
    RequestId worm_id{};
    bool found = false;
    std::optional<types::NodeId> found_id;
    std::vector<std::string> addresses;
    std::optional<types::NodeId> reporter;
    std::optional<std::uint8_t> hop;  // written null; read and ignored
    std::optional<std::pair<types::NodeId, std::string>> wide_referral;
    std::optional<types::NodeId> post_holder;
    std::optional<types::NodeId> blob_holder;
    bool operator==(const WormResponsePayload&) const = default;

    // A hit: the target or a needle peer was located, or a holder is known.
    bool is_hit() const { return found || post_holder || blob_holder; }

    // What a node answers at once for a worm id it let through recently.
    static WormResponsePayload empty(const RequestId& worm_id) {
        WormResponsePayload r;
        r.worm_id = worm_id;
        return r;
    }
};

constexpr auto json_record(json::tag<WormQueryPayload>) {
    using P = WormQueryPayload;
    return json::record<P>("WormQueryPayload",
        json::field("worm_id", &P::worm_id),
        json::field("target", &P::target),
        json::field("needle_peers", &P::needle_peers).with_default(),
        json::field("ttl", &P::ttl),
        json::field("visited", &P::visited),
        json::field("post_id", &P::post_id).with_default(),
        json::field("blob_id", &P::blob_id).with_default());
}

constexpr auto json_record(json::tag<WormResponsePayload>) {
    using P = WormResponsePayload;
    return json::record<P>("WormResponsePayload",
        json::field("worm_id", &P::worm_id),
        json::field("found", &P::found),
        json::field("found_id", &P::found_id).with_default(),
        json::field("addresses", &P::addresses),
        json::field("reporter", &P::reporter),
        json::field("hop", &P::hop),
        json::field("wide_referral", &P::wide_referral).with_default(),
        json::field("post_holder", &P::post_holder).with_default(),
        json::field("blob_holder", &P::blob_holder).with_default());
}

}  // namespace nimbrel::protocol
