// Author manifests (the author's signed statement of a post's place among its
// neighbours) and CDN manifests (an author manifest as a holder hands it on).
// The compact JSON of the two entry lists and the address list is signed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::types {

struct ManifestEntry {
    PostId post_id{};
    std::uint64_t timestamp_ms = 0;
    bool has_attachments = false;
    bool operator==(const ManifestEntry&) const = default;
};

struct AuthorManifest {
    PostId post_id{};
    NodeId author{};
    std::vector<std::string> author_addresses;  // socket address texts, not parsed here
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;  // the larger one is the newer manifest
    std::vector<ManifestEntry> previous_posts;
    std::vector<ManifestEntry> following_posts;
    std::vector<std::uint8_t> signature;
    bool operator==(const AuthorManifest&) const = default;
};

// Copying is a deep copy: nothing is shared between a copy and its source.
struct CdnManifest {
    AuthorManifest author_manifest;
    NodeId host{};
    std::vector<std::string> host_addresses;
    NodeId source{};
    std::vector<std::string> source_addresses;
    std::uint32_t downstream_count = 0;
    bool operator==(const CdnManifest&) const = default;
};

constexpr auto json_record(json::tag<ManifestEntry>) {
    return json::record<ManifestEntry>("ManifestEntry",
        json::field("post_id", &ManifestEntry::post_id),
        json::field("timestamp_ms", &ManifestEntry::timestamp_ms),
        json::field("has_attachments", &ManifestEntry::has_attachments));
}

constexpr auto json_record(json::tag<AuthorManifest>) {
    return json::record<AuthorManifest>("AuthorManifest",
        json::field("post_id", &AuthorManifest::post_id),
        json::field("author", &AuthorManifest::author),
        json::field("author_addresses", &AuthorManifest::author_addresses),
        json::field("created_at", &AuthorManifest::created_at),
        json::field("updated_at", &AuthorManifest::updated_at),
        json::field("previous_posts", &AuthorManifest::previous_posts),
        json::field("following_posts", &AuthorManifest::following_posts),
        json::field("signature", &AuthorManifest::signature));
}

constexpr auto json_record(json::tag<CdnManifest>) {
    return json::record<CdnManifest>("CdnManifest",
        json::field("author_manifest", &CdnManifest::author_manifest),
        json::field("host", &CdnManifest::host),
        json::field("host_addresses", &CdnManifest::host_addresses),
        json::field("source", &CdnManifest::source),
        json::field("source_addresses", &CdnManifest::source_addresses),
        json::field("downstream_count", &CdnManifest::downstream_count));
}

}  // namespace nimbrel::types
