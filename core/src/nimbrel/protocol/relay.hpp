// Relay introductions, session relays and mesh-preference requests. The two
// NAT texts of an introduction and its result are left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::protocol {

// intro_id ties the exchange together: the result and a later SessionRelayPayload have the same
// field. requester is a field of its own because an introduction can be passed on, so the node
// that delivers it need not be the one that asked.
struct RelayIntroducePayload {
    RequestId intro_id{};
    types::NodeId target{};
    types::NodeId requester{};
    std::vector<std::string> requester_addresses;
    // Unsigned and eight bits wide, so taking one from 0 and storing it back gives 255; test for 0
    // before counting down.
    std::uint8_t ttl = 0;
    // Plain text and not an enum, so a word outside the list still reads and reaches the code that
    // interprets it. None means that nothing was stated, which differs from the text "unknown".
    std::optional<std::string> nat_mapping;    // "eim", "edm", "unknown"
    std::optional<std::string> nat_filtering;  // "open", "port_restricted", "unknown"
    bool operator==(const RelayIntroducePayload&) const = default;
};

// The defaults describe a refusal: not accepted, no addresses, no relay. refusal() relies on this,
// so changing a default here changes what refusing nodes send.
struct RelayIntroduceResultPayload {
    RequestId intro_id{};
    bool accepted = false;
    std::vector<std::string> target_addresses;
    bool relay_available = false;
    std::optional<std::string> reject_reason;
    std::optional<std::string> nat_mapping;
    std::optional<std::string> nat_filtering;
    bool operator==(const RelayIntroduceResultPayload&) const = default;

    // A refusal as every refusing node writes it: nothing but the id and
    // the reason.
    static RelayIntroduceResultPayload refusal(const RequestId& intro_id, std::string reason) {
        // Only the id and reason are set below; accepted and relay_available stay false, the
        // address list stays empty and both NAT texts stay none.
        RelayIntroduceResultPayload r;
        r.intro_id = intro_id;
        r.reject_reason = std::move(reason);
        return r;
    }
};

struct SessionRelayPayload {
    RequestId intro_id{};
    types::NodeId target{};
    bool operator==(const SessionRelayPayload&) const = default;
};

// Both flags start false, and the type does not exclude any combination of them or tie
// reject_reason to accepted being false.
struct MeshPreferPayload {
    bool requesting = false;
    bool accepted = false;
    std::optional<std::string> reject_reason;
    bool operator==(const MeshPreferPayload&) const = default;
};

// Refusal texts of these exchanges.
inline constexpr const char* kDuplicateIntro = "duplicate intro";
// Ends in a colon and a space so that the error's own text can follow directly. Being a const
// char*, it needs a std::string on the other side of a +.
inline constexpr const char* kRelayForwardFailedPrefix = "relay forward failed: ";
inline constexpr const char* kTargetNotFound = "target not found";
// These texts are sent to the other node as the reason, so changing one changes what peers
// receive.
inline constexpr const char* kRelayAtCapacity = "relay at capacity";
inline constexpr const char* kTargetNotConnectedToRelay = "target not connected to relay";
inline constexpr const char* kNotConnected = "not connected";

// Prints both numbers as given without comparing them: 3 in use with a limit of 4 gives "preferred
// slots full (3/4)".
inline std::string preferred_slots_full_reason(std::size_t in_use, std::size_t limit) {
    return fmt::format("preferred slots full ({}/{})", in_use, limit);
}

// With both NAT texts none, the object has five keys, intro_id to ttl. Dropping omit_when_none
// from either would change the bytes sent for that case.
constexpr auto json_record(json::tag<RelayIntroducePayload>) {
    using P = RelayIntroducePayload;
    return json::record<P>("RelayIntroducePayload",
        json::field("intro_id", &P::intro_id),
        json::field("target", &P::target),
        json::field("requester", &P::requester),
        json::field("requester_addresses", &P::requester_addresses),
        json::field("ttl", &P::ttl),
        json::field("nat_mapping", &P::nat_mapping).omit_when_none(),
        json::field("nat_filtering", &P::nat_filtering).omit_when_none());
}

// reject_reason is not marked omit_when_none, unlike the NAT texts. A refusal thus has five keys:
// intro_id, accepted, target_addresses, relay_available and reject_reason.
constexpr auto json_record(json::tag<RelayIntroduceResultPayload>) {
    using P = RelayIntroduceResultPayload;
    return json::record<P>("RelayIntroduceResultPayload",
        json::field("intro_id", &P::intro_id),
        json::field("accepted", &P::accepted),
        json::field("target_addresses", &P::target_addresses),
        json::field("relay_available", &P::relay_available),
        json::field("reject_reason", &P::reject_reason),
        json::field("nat_mapping", &P::nat_mapping).omit_when_none(),
        json::field("nat_filtering", &P::nat_filtering).omit_when_none());
}

constexpr auto json_record(json::tag<SessionRelayPayload>) {
    using P = SessionRelayPayload;
    return json::record<P>("SessionRelayPayload",
        json::field("intro_id", &P::intro_id),
        json::field("target", &P::target));
}

// reject_reason is marked with_default here but not in RelayIntroduceResultPayload, so the two
// records do not treat it alike.
constexpr auto json_record(json::tag<MeshPreferPayload>) {
    using P = MeshPreferPayload;
    return json::record<P>("MeshPreferPayload",
        json::field("requesting", &P::requesting),
        json::field("accepted", &P::accepted),
        json::field("reject_reason", &P::reject_reason).with_default());
}

}  // namespace nimbrel::protocol
