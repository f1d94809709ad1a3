// NAT texts of the handshake: what a sender derives and writes, and how a
// receiver reads what a peer wrote.
#include "nimbrel/protocol/handshake.hpp"

namespace nimbrel::protocol {

// Replaces all three texts together, so the mapping text cannot disagree with the type text; Hard,
// for example, goes out with the text of Edm.
void InitialExchangePayload::set_own_nat(types::NatType nat) {
    nat_type = std::string(types::to_text(nat));
    nat_mapping = std::string(types::to_text(nat_mapping_of(nat)));
    nat_filtering = std::string(types::to_text(types::NatFiltering::Unknown));
}

types::NatMapping nat_mapping_of(types::NatType nat) {
    switch (nat) {
        case types::NatType::Public:
        case types::NatType::Easy: return types::NatMapping::Eim;
        case types::NatType::Hard: return types::NatMapping::Edm;
        // Leaves the switch for the final return, which also catches a value outside the
        // enumerators. With no default label, compilers can warn when a new enumerator is not
        // handled here.
        case types::NatType::Unknown: break;
    }
    return types::NatMapping::Unknown;
}

// These spellings must match what types::to_text writes in set_own_nat, or a peer's known type
// silently reads as Unknown.
types::NatType nat_type_from_text(std::string_view text) {
    if (text == "public") return types::NatType::Public;
    if (text == "easy") return types::NatType::Easy;
    if (text == "hard") return types::NatType::Hard;
    return types::NatType::Unknown;
}

types::NatMapping nat_mapping_from_text(std::string_view text) {
    if (text == "eim") return types::NatMapping::Eim;
    if (text == "edm") return types::NatMapping::Edm;
    return types::NatMapping::Unknown;
}

// A payload filled by set_own_nat ends at the last return, since it carries the text of Unknown.
types::NatFiltering nat_filtering_from_text(std::string_view text) {
    if (text == "open") return types::NatFiltering::Open;
    if (text == "port_restricted") return types::NatFiltering::PortRestricted;
    return types::NatFiltering::Unknown;
}

}  // namespace nimbrel::protocol
