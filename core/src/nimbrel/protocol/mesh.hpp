// Neighbour-ring updates, address lookups, social check-ins and the notices
// that keep social routes fresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::protocol {

// Carries differences, not whole lists: the ids that joined and left n1 and n2 since some earlier
// state. All four lists may be empty. Nothing in the type keeps an id from standing in both an
// added and a removed list, or twice in one.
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

// Answers an AddressRequestPayload and has its own target field, so the reply can be matched to
// the id asked for. A reply without an address is still well formed: address is then none, and
// peer_addresses may be empty or filled either way.
struct AddressResponsePayload {
    types::NodeId target{};
    std::optional<std::string> address;
    std::optional<std::uint64_t> disconnected_at;  // only for a route marked disconnected
    std::vector<types::PeerWithAddress> peer_addresses;
    bool operator==(const AddressResponsePayload&) const = default;
};

// A check-in (request and reply) and an address update carry the same three
// fields and are written alike; only the frame's type tells them apart.
struct SocialCheckinPayload {
    types::NodeId node_id{};
    std::vector<std::string> addresses;
    std::vector<types::PeerWithAddress> peer_addresses;
    bool operator==(const SocialCheckinPayload&) const = default;
};

struct SocialAddressUpdatePayload {
    types::NodeId node_id{};
    std::vector<std::string> addresses;
    std::vector<types::PeerWithAddress> peer_addresses;
    bool operator==(const SocialAddressUpdatePayload&) const = default;
};

// Travels as a push, so the sender gets no answer on the stream.
struct SocialDisconnectNoticePayload {
    types::NodeId node_id{};
    bool operator==(const SocialDisconnectNoticePayload&) const = default;
};

// The tag argument carries only the payload's type, which picks this overload; argument-dependent
// lookup can find it because it shares the payload's namespace. Each JSON key is a string of its
// own, so renaming a member leaves the wire form alone while changing the string alters it. A new
// member is compared by the defaulted operator== at once, but is not part of the JSON until it is
// listed here.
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

// The last two fields are marked with_default, while target and address are not. Keep that
// difference when adding or reordering fields.
constexpr auto json_record(json::tag<AddressResponsePayload>) {
    using P = AddressResponsePayload;
    return json::record<P>("AddressResponsePayload",
        json::field("target", &P::target),
        json::field("address", &P::address),
        json::field("disconnected_at", &P::disconnected_at).with_default(),
        json::field("peer_addresses", &P::peer_addresses).with_default());
}

// Unlike in AddressResponsePayload, peer_addresses carries no with_default here.
constexpr auto json_record(json::tag<SocialCheckinPayload>) {
    using P = SocialCheckinPayload;
    return json::record<P>("SocialCheckinPayload",
        json::field("node_id", &P::node_id),
        json::field("addresses", &P::addresses),
        json::field("peer_addresses", &P::peer_addresses));
}

// Keys and their order match the check-in's record above. A change to one has to be made in the
// other as well, or the two frames stop being written alike.
constexpr auto json_record(json::tag<SocialAddressUpdatePayload>) {
    using P = SocialAddressUpdatePayload;
    return json::record<P>("SocialAddressUpdatePayload",
        json::field("node_id", &P::node_id),
        json::field("addresses", &P::addresses),
        json::field("peer_addresses", &P::peer_addresses));
}

constexpr auto json_record(json::tag<SocialDisconnectNoticePayload>) {
    using P = SocialDisconnectNoticePayload;
    return json::record<P>("SocialDisconnectNoticePayload", json::field("node_id", &P::node_id));
}

}  // namespace nimbrel::protocol
