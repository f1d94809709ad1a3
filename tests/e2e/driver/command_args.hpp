// What the test node's commands share: reading ids and texts out of a
// command object, hex for replies, the wall clock in microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::e2e {

inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

inline types::Id32 id_arg(const nlohmann::json& cmd, const char* key) {
    if (!cmd.contains(key) || !cmd[key].is_string()) throw Error(std::string("missing ") + key);
    auto id = types::id_from_hex(cmd[key].get<std::string>());
    if (!id) throw Error(std::string("bad id in ") + key);
    return *id;
}

inline std::string text_arg(const nlohmann::json& cmd, const char* key, std::string fallback = {}) {
    if (!cmd.contains(key)) return fallback;
    return cmd[key].get<std::string>();
}

inline std::uint64_t wall_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace nimbrel::e2e
