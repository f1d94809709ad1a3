// Text forms and slot bytes of receipt states.
#include "nimbrel/types/header.hpp"

namespace nimbrel::types {

// Converts receipt states to text and slot bytes to states, treating values outside the four known
// states as Empty.
std::string_view to_text(ReceiptState v) {
    switch (v) {
        case ReceiptState::Empty: return "empty";
        case ReceiptState::Delivered: return "delivered";
        case ReceiptState::Seen: return "seen";
        case ReceiptState::Reacted: return "reacted";
    }
    return "empty";
}

// Byte 3 gives Reacted, 4 gives Empty; a new state must raise this bound.
ReceiptState receipt_state_from_byte(std::uint8_t b) {
    return b <= 3 ? static_cast<ReceiptState>(b) : ReceiptState::Empty;
}

}  // namespace nimbrel::types
