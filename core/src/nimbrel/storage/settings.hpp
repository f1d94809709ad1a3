// The key/value settings of an identity. Values are free text; callers encode
// numbers as decimal text and records as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/storage/db.hpp"

namespace nimbrel::storage {

class SettingsStore {
public:
    explicit SettingsStore(Db& db) : db_(db) {}

    // The stored value, or nothing when the key was never written.
    std::optional<std::string> get_setting(std::string_view key);
    // Inserts the pair, or replaces the value of an existing key.
    void set_setting(std::string_view key, std::string_view value);

private:
    Db& db_;
};

}  // namespace nimbrel::storage
