// Anchor registration, referrals and reachability probes, NAT filter probes
// and TCP punch requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::protocol {

// The addresses are plain text that this type neither parses nor checks, so code that uses them
// has to handle malformed entries.
struct AnchorRegisterPayload {
    types::NodeId node_id{};
    std::vector<std::string> addresses;
    bool operator==(const AnchorRegisterPayload&) const = default;
};

// Holds the same kind of data as AnchorRegisterPayload but under its own key names, so the two are
// not interchangeable as JSON.
struct AnchorReferralRequestPayload {
    types::NodeId requester{};
    std::vector<std::string> requester_addresses;
    bool operator==(const AnchorReferralRequestPayload&) const = default;
};

// An element of the referral response's list rather than a message of its own; it matches
// AnchorRegisterPayload field for field but has a separate record name.
struct AnchorReferral {
    types::NodeId node_id{};
    std::vector<std::string> addresses;
    bool operator==(const AnchorReferral&) const = default;
};

// An empty list is the default and a valid value. The vector sets no limit, so whoever fills it
// has to keep to the bound noted beside the field.
struct AnchorReferralResponsePayload {
    std::vector<AnchorReferral> referrals;  // at most 3
    bool operator==(const AnchorReferralResponsePayload&) const = default;
};

// The probe_id has the same type as the one in AnchorProbeResultPayload, which lets a result be
// matched to its request when several probes are open.
struct AnchorProbeRequestPayload {
    std::string target_addr;
    types::NodeId witness{};
    types::NodeId candidate{};
    std::vector<std::string> candidate_addresses;
    RequestId probe_id{};
    bool operator==(const AnchorProbeRequestPayload&) const = default;
};

// A result that nobody filled in reads as not reachable, since that is the default.
struct AnchorProbeResultPayload {
    RequestId probe_id{};
    bool reachable = false;
    std::optional<std::string> observed_addr;  // written null by every responder
    bool operator==(const AnchorProbeResultPayload&) const = default;
};

// No node sends or reads this type; the record exists for its name only.
struct PortScanHeartbeatPayload {
    bool operator==(const PortScanHeartbeatPayload&) const = default;
};

// Carries the node id alone, without a probe id.
struct NatFilterProbePayload {
    types::NodeId node_id{};
    bool operator==(const NatFilterProbePayload&) const = default;
};

// Has neither a probe id nor a node id, so its content does not tell which probe it answers; that
// must follow from the exchange it arrives in.
struct NatFilterProbeResultPayload {
    bool reachable = false;
    bool operator==(const NatFilterProbeResultPayload&) const = default;
};

// The post id travels with the IP address, so one request concerns one browser address and one
// post.
struct TcpPunchRequestPayload {
    std::string browser_ip;  // an IP address alone, no port
    types::PostId post_id{};
    bool operator==(const TcpPunchRequestPayload&) const = default;
};

// Nothing in the type ties the two fields together: test http_addr itself before dereferencing it,
// even when success is true.
struct TcpPunchResultPayload {
    bool success = false;
    std::optional<std::string> http_addr;
    bool operator==(const TcpPunchResultPayload&) const = default;
};

// The quoted names are the JSON keys. Renaming a member leaves the format alone, but changing a
// string breaks exchange with nodes that use the old key. The same holds for each record below.
constexpr auto json_record(json::tag<AnchorRegisterPayload>) {
    using P = AnchorRegisterPayload;
    return json::record<P>("AnchorRegisterPayload",
        json::field("node_id", &P::node_id),
        json::field("addresses", &P::addresses));
}

// Both keys have the requester prefix, unlike the plain names in the registration and referral
// records.
constexpr auto json_record(json::tag<AnchorReferralRequestPayload>) {
    using P = AnchorReferralRequestPayload;
    return json::record<P>("AnchorReferralRequestPayload",
        json::field("requester", &P::requester),
        json::field("requester_addresses", &P::requester_addresses));
}

// Describes one element of the list in the referral response, so a change here alters that message
// too.
constexpr auto json_record(json::tag<AnchorReferral>) {
    using P = AnchorReferral;
    return json::record<P>("AnchorReferral",
        json::field("node_id", &P::node_id),
        json::field("addresses", &P::addresses));
}

// The list sits under a key, not at the top level, so the message is an object even when there are
// no referrals.
constexpr auto json_record(json::tag<AnchorReferralResponsePayload>) {
    using P = AnchorReferralResponsePayload;
    return json::record<P>("AnchorReferralResponsePayload", json::field("referrals", &P::referrals));
}

// A field added to the struct is not sent until it is listed here as well, although the defaulted
// comparison picks it up at once.
constexpr auto json_record(json::tag<AnchorProbeRequestPayload>) {
    using P = AnchorProbeRequestPayload;
    return json::record<P>("AnchorProbeRequestPayload",
        json::field("target_addr", &P::target_addr),
        json::field("witness", &P::witness),
        json::field("candidate", &P::candidate),
        json::field("candidate_addresses", &P::candidate_addresses),
        json::field("probe_id", &P::probe_id));
}

// The observed_addr field is not marked with_default(), and an empty one is written as null
// instead of being left out.
constexpr auto json_record(json::tag<AnchorProbeResultPayload>) {
    using P = AnchorProbeResultPayload;
    return json::record<P>("AnchorProbeResultPayload",
        json::field("probe_id", &P::probe_id),
        json::field("reachable", &P::reachable),
        json::field("observed_addr", &P::observed_addr));
}

// A record with a name and no fields.
constexpr auto json_record(json::tag<PortScanHeartbeatPayload>) {
    return json::record<PortScanHeartbeatPayload>("PortScanHeartbeatPayload");
}

constexpr auto json_record(json::tag<NatFilterProbePayload>) {
    using P = NatFilterProbePayload;
    return json::record<P>("NatFilterProbePayload", json::field("node_id", &P::node_id));
}

constexpr auto json_record(json::tag<NatFilterProbeResultPayload>) {
    using P = NatFilterProbeResultPayload;
    return json::record<P>("NatFilterProbeResultPayload", json::field("reachable", &P::reachable));
}

// The address goes out as the string it is held in; this record adds no check that it has no port.
constexpr auto json_record(json::tag<TcpPunchRequestPayload>) {
    using P = TcpPunchRequestPayload;
    return json::record<P>("TcpPunchRequestPayload",
        json::field("browser_ip", &P::browser_ip),
        json::field("post_id", &P::post_id));
}

// Neither field is marked with_default(), so a failed result still lists http_addr.
constexpr auto json_record(json::tag<TcpPunchResultPayload>) {
    using P = TcpPunchResultPayload;
    return json::record<P>("TcpPunchResultPayload",
        json::field("success", &P::success),
        json::field("http_addr", &P::http_addr));
}

}  // namespace nimbrel::protocol
