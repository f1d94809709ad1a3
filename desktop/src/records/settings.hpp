// Result records of the identity, release and cache commands.
#pragma once

#include <cstdint>
#include <string>

#include "records/record.hpp"

namespace nimbrel::desktop::records {

struct IdentityInfoDto {
    types::NodeId node_id{};
    std::string display_name;
    std::uint64_t created_at = 0;
    std::uint64_t last_used_at = 0;
    bool is_active = false;
};
constexpr auto shape(tag<IdentityInfoDto>) {
    using R = IdentityInfoDto;
    return record<R>("IdentityInfoDto", field("nodeId", &R::node_id), field("displayName", &R::display_name),
                     field("createdAt", &R::created_at), field("lastUsedAt", &R::last_used_at),
                     field("isActive", &R::is_active));
}

struct ReleaseAnnouncementDto {
    std::string channel;
    std::string version;
    std::string title;
    std::string body;
    std::string download_url;
    std::uint64_t timestamp_ms = 0;
    bool is_newer_than_current = false;
};
constexpr auto shape(tag<ReleaseAnnouncementDto>) {
    using R = ReleaseAnnouncementDto;
    return record<R>("ReleaseAnnouncementDto", field("channel", &R::channel), field("version", &R::version),
                     field("title", &R::title), field("body", &R::body), field("downloadUrl", &R::download_url),
                     field("timestampMs", &R::timestamp_ms),
                     field("isNewerThanCurrent", &R::is_newer_than_current));
}

struct CacheStatsDto {
    std::uint64_t used_bytes = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t blob_count = 0;
};
constexpr auto shape(tag<CacheStatsDto>) {
    using R = CacheStatsDto;
    return record<R>("CacheStatsDto", field("usedBytes", &R::used_bytes), field("maxBytes", &R::max_bytes),
                     field("blobCount", &R::blob_count));
}

}  // namespace nimbrel::desktop::records
