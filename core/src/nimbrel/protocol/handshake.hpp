// The two records of the handshake that opens every mesh link: what each side
// tells the other about itself, and the refusal with a peer to try instead.
// Everything after post_ids is defaulted, so an older node's short form reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/delete_record.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/network.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/types/profile.hpp"

namespace nimbrel::protocol {

struct InitialExchangePayload {
    std::vector<types::NodeId> n1_node_ids;
    std::vector<types::NodeId> n2_node_ids;
    std::optional<types::PublicProfile> profile;  // broadcast form only
    std::vector<types::DeleteRecord> deletes;
    std::vector<types::PostId> post_ids;
    std::vector<types::PeerWithAddress> peer_addresses;
    std::optional<std::string> anchor_addr;
    std::optional<std::string> your_observed_addr;
    // NAT and role texts stay plain strings: a text this node does not know
    // must not fail the read (see the *_from_text readers below).
    std::optional<std::string> nat_type;
    std::optional<std::string> nat_mapping;
    std::optional<std::string> nat_filtering;
    bool http_capable = false;
    std::optional<std::string> http_addr;
    std::optional<std::string> device_role;
    std::optional<std::uint8_t> cache_pressure;
    std::optional<bool> duplicate_active;  // key left out when none
    bool operator==(const InitialExchangePayload&) const = default;

    // Fills nat_type, nat_mapping (derived from the type) and nat_filtering,
    // which every sender writes as "unknown" whatever it has learned.
    void set_own_nat(types::NatType nat);
};

inline constexpr std::string_view kSlotsFull = "slots full";

struct RefuseRedirectPayload {
    std::string reason;
    std::optional<types::PeerWithAddress> redirect;
    bool operator==(const RefuseRedirectPayload&) const = default;
};

// The mapping a sender derives from its own NAT type: public and easy map
// endpoint-independently, hard endpoint-dependently.
types::NatMapping nat_mapping_of(types::NatType nat);

// Receivers' readings of the texts: exact and case-sensitive, any other text
// (including one of another field's vocabulary) is unknown.
types::NatType nat_type_from_text(std::string_view text);
types::NatMapping nat_mapping_from_text(std::string_view text);
types::NatFiltering nat_filtering_from_text(std::string_view text);

constexpr auto json_record(json::tag<InitialExchangePayload>) {
    using P = InitialExchangePayload;
    return json::record<P>("InitialExchangePayload",
        json::field("n1_node_ids", &P::n1_node_ids),
        json::field("n2_node_ids", &P::n2_node_ids),
        json::field("profile", &P::profile),
        json::field("deletes", &P::deletes),
        json::field("post_ids", &P::post_ids),
        json::field("peer_addresses", &P::peer_addresses).with_default(),
        json::field("anchor_addr", &P::anchor_addr).with_default(),
        json::field("your_observed_addr", &P::your_observed_addr).with_default(),
        json::field("nat_type", &P::nat_type).with_default(),
        json::field("nat_mapping", &P::nat_mapping).with_default(),
        json::field("nat_filtering", &P::nat_filtering).with_default(),
        json::field("http_capable", &P::http_capable).with_default(),
        json::field("http_addr", &P::http_addr).with_default(),
        json::field("device_role", &P::device_role).with_default(),
        json::field("cache_pressure", &P::cache_pressure).with_default(),
        json::field("duplicate_active", &P::duplicate_active).omit_when_none());
}

constexpr auto json_record(json::tag<RefuseRedirectPayload>) {
    using P = RefuseRedirectPayload;
    return json::record<P>("RefuseRedirectPayload",
        json::field("reason", &P::reason),
        json::field("redirect", &P::redirect));
}

}  // namespace nimbrel::protocol
