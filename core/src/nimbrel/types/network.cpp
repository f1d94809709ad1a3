// Text, debug and parse forms of the network enumerations.
#include "nimbrel/types/network.hpp"

#include <string>

#include "nimbrel/util/error.hpp"

namespace nimbrel::types {

std::string_view to_text(NatType v) {
    switch (v) {
        case NatType::Public: return "public";
        case NatType::Easy: return "easy";
        case NatType::Hard: return "hard";
        case NatType::Unknown: break;
    }
    return "unknown";
}

std::string_view to_text(NatMapping v) {
    switch (v) {
        case NatMapping::Eim: return "eim";
        case NatMapping::Edm: return "edm";
        case NatMapping::Unknown: break;
    }
    return "unknown";
}

std::string_view to_text(NatFiltering v) {
    switch (v) {
        case NatFiltering::Open: return "open";
        case NatFiltering::PortRestricted: return "port_restricted";
        case NatFiltering::Unknown: break;
    }
    return "unknown";
}

std::string_view to_text(DeviceRole v) {
    switch (v) {
        case DeviceRole::Intermittent: return "intermittent";
        case DeviceRole::Available: return "available";
        case DeviceRole::Persistent: return "persistent";
    }
    return "intermittent";
}

std::string_view to_text(PeerSlotKind v) {
    switch (v) {
        case PeerSlotKind::Preferred: return "preferred";
        case PeerSlotKind::Local: return "local";
        case PeerSlotKind::Wide: return "wide";
    }
    return "preferred";
}

std::string_view to_text(ReachMethod v) {
    switch (v) {
        case ReachMethod::Direct: return "direct";
        case ReachMethod::Referral: return "referral";
        case ReachMethod::Worm: return "worm";
        case ReachMethod::Inbound: return "inbound";
    }
    return "direct";
}

std::string_view to_text(SessionReachMethod v) {
    switch (v) {
        case SessionReachMethod::Direct: return "direct";
        case SessionReachMethod::Holepunch: return "holepunch";
        case SessionReachMethod::Relayed: return "relayed";
    }
    return "direct";
}

std::string_view to_text(SocialStatus v) { return v == SocialStatus::Disconnected ? "disconnected" : "online"; }

std::string_view to_text(SocialRelation) { return "follow"; }

std::string_view to_debug_text(DeviceRole v) {
    switch (v) {
        case DeviceRole::Intermittent: return "Intermittent";
        case DeviceRole::Available: return "Available";
        case DeviceRole::Persistent: return "Persistent";
    }
    return "Intermittent";
}

std::string_view to_debug_text(PeerSlotKind v) {
    switch (v) {
        case PeerSlotKind::Preferred: return "Preferred";
        case PeerSlotKind::Local: return "Local";
        case PeerSlotKind::Wide: return "Wide";
    }
    return "Preferred";
}

template <>
PeerSlotKind parse<PeerSlotKind>(std::string_view text) {
    if (text == "preferred") return PeerSlotKind::Preferred;
    if (text == "local" || text == "social") return PeerSlotKind::Local;
    if (text == "wide") return PeerSlotKind::Wide;
    throw Error("unknown slot kind: " + std::string(text));
}

template <>
ReachMethod parse<ReachMethod>(std::string_view text) {
    if (text == "direct") return ReachMethod::Direct;
    if (text == "referral") return ReachMethod::Referral;
    if (text == "worm") return ReachMethod::Worm;
    if (text == "inbound") return ReachMethod::Inbound;
    throw Error("unknown reach method: " + std::string(text));
}

template <>
SocialStatus parse<SocialStatus>(std::string_view text) {
    if (text == "online") return SocialStatus::Online;
    if (text == "disconnected") return SocialStatus::Disconnected;
    throw Error("unknown social status: " + std::string(text));
}

template <>
SocialRelation parse<SocialRelation>(std::string_view text) {
    if (text == "follow" || text == "mutual" || text == "audience") return SocialRelation::Follow;
    throw Error("unknown social relation: " + std::string(text));
}

}  // namespace nimbrel::types
