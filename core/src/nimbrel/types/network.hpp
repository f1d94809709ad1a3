// The network layer's small enumerations. They leave memory only as their
// text forms (one lower-case word each): columns, message fields, command
// results and logs. Four of them parse text back, with their aliases.
#pragma once

#include <string_view>

namespace nimbrel::types {

enum class NatType { Public, Easy, Hard, Unknown };
enum class NatMapping { Eim, Edm, Unknown };
enum class NatFiltering { Open, PortRestricted, Unknown };
enum class DeviceRole { Intermittent, Available, Persistent };
enum class PeerSlotKind { Preferred, Local, Wide };
enum class ReachMethod { Direct, Referral, Worm, Inbound };
enum class SessionReachMethod { Direct, Holepunch, Relayed };
enum class SocialStatus { Online, Disconnected };
enum class SocialRelation { Follow };

std::string_view to_text(NatType v);             // "public" "easy" "hard" "unknown"
std::string_view to_text(NatMapping v);          // "eim" "edm" "unknown"
std::string_view to_text(NatFiltering v);        // "open" "port_restricted" "unknown"
std::string_view to_text(DeviceRole v);          // "intermittent" "available" "persistent"
std::string_view to_text(PeerSlotKind v);        // "preferred" "local" "wide"
std::string_view to_text(ReachMethod v);         // "direct" "referral" "worm" "inbound"
std::string_view to_text(SessionReachMethod v);  // "direct" "holepunch" "relayed"
std::string_view to_text(SocialStatus v);        // "online" "disconnected"
std::string_view to_text(SocialRelation v);      // "follow"

// The variant name ("Available", "Wide"), as two commands show them.
std::string_view to_debug_text(DeviceRole v);
std::string_view to_debug_text(PeerSlotKind v);

// Exact, case-sensitive parse of a text form (and the aliases "social" for
// Local, "mutual" and "audience" for Follow). Throws nimbrel::Error with
// "unknown slot kind: {}", "unknown reach method: {}", "unknown social status: {}"
// or "unknown social relation: {}". Only these four enumerations parse.
template <class E>
E parse(std::string_view text);

template <>
PeerSlotKind parse<PeerSlotKind>(std::string_view text);
template <>
ReachMethod parse<ReachMethod>(std::string_view text);
template <>
SocialStatus parse<SocialStatus>(std::string_view text);
template <>
SocialRelation parse<SocialRelation>(std::string_view text);

}  // namespace nimbrel::types
