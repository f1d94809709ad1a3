// Small helpers shared by the record tests: the error text of a failed read,
// a JSON array of one repeated number, and an id filled with one byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::types::record_testing {

template <class T>
std::string error_of(std::string_view text) {
    try {
        json::read<T>(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

inline std::string arr(int v, int n = 32) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string(v);
    }
    return s + "]";
}

inline Id32 id_of(std::uint8_t v) {
    Id32 id{};
    id.fill(v);
    return id;
}

}  // namespace nimbrel::types::record_testing
