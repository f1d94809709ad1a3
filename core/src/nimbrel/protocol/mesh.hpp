// Neighbour-ring updates, address requests and disconnect notices. (The
// address answer and the check-ins embed peer records and live beside them.)
#pragma once

#include <cstdint>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::protocol {

struct NodeListUpdatePayload {
    std::uint64_t seq = 0;
    std::vector<types::NodeId> n1_added;
    std::vector<types::NodeId> n1_removed;
    std::vector<types::NodeId> n2_added;
    std::vector<types::NodeId> n2_removed;
    bool operator==(const NodeListUpdatePayload&) const = default;
};

struct AddressRequestPayload {
    types::NodeId target{};
    bool operator==(const AddressRequestPayload&) const = default;
};

struct SocialDisconnectNoticePayload {
    types::NodeId node_id{};
    bool operator==(const SocialDisconnectNoticePayload&) const = default;
};

constexpr auto json_record(json::tag<NodeListUpdatePayload>) {
    using P = NodeListUpdatePayload;
    return json::record<P>("NodeListUpdatePayload",
        json::field("seq", &P::seq),
        json::field("n1_added", &P::n1_added),
        json::field("n1_removed", &P::n1_removed),
        json::field("n2_added", &P::n2_added),
        json::field("n2_removed", &P::n2_removed));
}

constexpr auto json_record(json::tag<AddressRequestPayload>) {
    using P = AddressRequestPayload;
    return json::record<P>("AddressRequestPayload", json::field("target", &P::target));
}

constexpr auto json_record(json::tag<SocialDisconnectNoticePayload>) {
    using P = SocialDisconnectNoticePayload;
    return json::record<P>("SocialDisconnectNoticePayload", json::field("node_id", &P::node_id));
}

}  // namespace nimbrel::protocol
