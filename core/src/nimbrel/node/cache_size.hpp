// The blob cache budget as the setting "cache_size_bytes" holds it: decimal
// text, 0 for "Unlimited". One reading for every place that needs the
// number (the eviction cycle's start, the settings commands), so that they
// never disagree on what a stored text means.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace nimbrel::storage {
class StoragePool;
}

namespace nimbrel::node {

inline constexpr std::string_view kCacheSizeSetting = "cache_size_bytes";
// 1 GiB: the budget whenever the setting gives no number.
inline constexpr std::uint64_t kDefaultCacheSizeBytes = 1'073'741'824;

// An unsigned decimal integer, an optional leading "+" allowed, nothing
// else (no sign "-", no space, no other character); none when the text is
// empty, is not such a number or does not fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The budget a stored setting text stands for: its number, or
// kDefaultCacheSizeBytes when there is no text or it is not a number.
std::uint64_t cache_size_from_setting(std::optional<std::string_view> text);

// Reads the setting on a pooled connection; a failed read counts as missing.
boost::asio::awaitable<std::uint64_t> read_cache_size_bytes(storage::StoragePool& pool);

}  // namespace nimbrel::node
