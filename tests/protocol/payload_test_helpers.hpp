// Small helpers shared by the payload form tests: a JSON array of one
// repeated number, an id filled with one byte, and the error text of a
// failed read.
#pragma once

#include <cstdint>
#include <string>

#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol::payload_testing {

inline std::string ids(int byte, int n = 32) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(byte);
    return s + "]";
}

inline types::Id32 id_of(std::uint8_t b) {
    types::Id32 id;
    id.fill(b);
    return id;
}

// Empty when the text reads.
template <class T>
std::string read_error(const std::string& text) {
    try {
        (void)decode_payload<T>(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace nimbrel::protocol::payload_testing
