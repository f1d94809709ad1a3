// get_cache_stats: what the blob cache holds by the database's record of its
// blobs, against the limit the setting "cache_size_bytes" gives, read with
// the same reading the eviction cycle's start uses. The three statements run
// on one connection, not as one transaction; the first failure ends the
// command.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "nimbrel/node/cache_size.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "records/settings.hpp"

namespace nimbrel::desktop::commands::settings {

namespace asio = boost::asio;

namespace {

asio::awaitable<records::CacheStatsDto> get_cache_stats(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    records::CacheStatsDto stats;
    std::optional<std::string> limit;
    {
        auto taking = node->storage->get();
        auto db = co_await std::move(taking);
        stats.used_bytes = db->total_blob_bytes();
        stats.blob_count = db->count_blobs();
        limit = db->get_setting(node::kCacheSizeSetting);
    }
    stats.max_bytes = node::cache_size_from_setting(limit ? std::optional<std::string_view>(*limit) : std::nullopt);
    co_return stats;
}

const Linked bound_get_cache_stats("get_cache_stats", &get_cache_stats);

}  // namespace

}  // namespace nimbrel::desktop::commands::settings
