// The "cache_size_bytes" reading.
#include "nimbrel/node/cache_size.hpp"

#include <exception>
#include <string>

#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested again after the sign is dropped, so a lone "+" is no number. A second "+" fails in
    // the loop.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, since unsigned overflow would wrap silently. At
        // 1844674407370955161 a next digit 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t cache_size_from_setting(std::optional<std::string_view> text) {
    if (!text) return kDefaultCacheSizeBytes;
    // Only a text that fails to parse falls back to the default; a stored "0" stays 0.
    return parse_unsigned_decimal(*text).value_or(kDefaultCacheSizeBytes);
}

boost::asio::awaitable<std::uint64_t> read_cache_size_bytes(storage::StoragePool& pool) {
    std::optional<std::string> text;
    {
        auto getting = pool.get();
        auto db = co_await std::move(getting);
        try {
            text = db->get_setting(kCacheSizeSetting);
        } catch (const std::exception&) {
            // A read that throws ends up like an absent setting and takes the default below.
            text.reset();
        }
    }
    if (!text) co_return kDefaultCacheSizeBytes;
    co_return cache_size_from_setting(std::string_view(*text));
}

}  // namespace nimbrel::node
