// IdentityMeta: what an identity folder's meta.json says about the identity
// (its shown name and two times). Read with any key order, all three keys
// required, other keys ignored and a key given twice refused; written as
// indented JSON in the key order the writer names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/json/schema.hpp"

namespace nimbrel::types {

struct IdentityMeta {
    std::string display_name;
    std::uint64_t created_at = 0;    // ms since 1970-01-01 UTC
    std::uint64_t last_used_at = 0;  // ms since 1970-01-01 UTC
    bool operator==(const IdentityMeta&) const = default;
};

// The two orders meta.json is written in: the identity manager's own
// (display_name, created_at, last_used_at) and the archive import's
// alphabetical one (created_at, display_name, last_used_at).
enum class MetaKeyOrder { Manager, Alphabetical };

// "{", one key per line indented by two blanks, lines joined by ",\n", "}"
// on the last line and no line end after it. The name must be valid UTF-8.
std::string write_identity_meta(const IdentityMeta& meta, MetaKeyOrder order);

// Fails with the JSON reader's message.
IdentityMeta read_identity_meta(std::string_view text);

constexpr auto json_record(json::tag<IdentityMeta>) {
    return json::record<IdentityMeta>("IdentityMeta",
        json::field("display_name", &IdentityMeta::display_name),
        json::field("created_at", &IdentityMeta::created_at),
        json::field("last_used_at", &IdentityMeta::last_used_at));
}

}  // namespace nimbrel::types
