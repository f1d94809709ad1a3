// The backup archive's own records and names: the scope, the manifest of each
// part, one exported post, the member and part file names, and the pretty JSON
// layout every JSON member is written in. Writers and readers of the archive
// both take their names and forms from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/json/schema.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::exports {

enum class ExportScope { IdentityOnly, PostsOnly, PostsWithIdentity, Everything };

// "IdentityOnly", "PostsOnly", "PostsWithIdentity", "Everything".
std::string_view variant_name(ExportScope scope);
// Neither key nor personas in posts_only; posts and blobs not in identity_only.
inline bool has_identity(ExportScope s) { return s != ExportScope::PostsOnly; }
inline bool has_posts(ExportScope s) { return s != ExportScope::IdentityOnly; }

struct ExportManifest {
    std::uint32_t version = 1;
    ExportScope scope = ExportScope::IdentityOnly;
    std::string node_id;
    std::uint64_t export_date = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 1;
    std::uint64_t post_count = 0;
    std::uint64_t blob_count = 0;
    bool operator==(const ExportManifest&) const = default;
};

struct ExportedPost {
    std::string id;
    std::string author;
    std::string content;
    std::string attachments_json;
    std::uint64_t timestamp_ms = 0;
    std::string visibility_json;
    std::optional<std::string> header_json;
    std::optional<std::string> intent;
    bool operator==(const ExportedPost&) const = default;
};

constexpr auto json_enum(json::tag<ExportScope>) {
    return json::unit_enum<ExportScope>("ExportScope",
        json::value(ExportScope::IdentityOnly, "identity_only"),
        json::value(ExportScope::PostsOnly, "posts_only"),
        json::value(ExportScope::PostsWithIdentity, "posts_with_identity"),
        json::value(ExportScope::Everything, "everything"));
}

constexpr auto json_record(json::tag<ExportManifest>) {
    return json::record<ExportManifest>("ExportManifest",
        json::field("version", &ExportManifest::version),
        json::field("scope", &ExportManifest::scope),
        json::field("node_id", &ExportManifest::node_id),
        json::field("export_date", &ExportManifest::export_date),
        json::field("chunk_index", &ExportManifest::chunk_index),
        json::field("total_chunks", &ExportManifest::total_chunks),
        json::field("post_count", &ExportManifest::post_count),
        json::field("blob_count", &ExportManifest::blob_count));
}

constexpr auto json_record(json::tag<ExportedPost>) {
    return json::record<ExportedPost>("ExportedPost",
        json::field("id", &ExportedPost::id),
        json::field("author", &ExportedPost::author),
        json::field("content", &ExportedPost::content),
        json::field("attachments_json", &ExportedPost::attachments_json),
        json::field("timestamp_ms", &ExportedPost::timestamp_ms),
        json::field("visibility_json", &ExportedPost::visibility_json),
        json::field("header_json", &ExportedPost::header_json),
        json::field("intent", &ExportedPost::intent));
}

// Member names.
inline constexpr std::string_view kManifestMember = "nimbrel-export/manifest.json";
inline constexpr std::string_view kKeyMember = "nimbrel-export/identity.key";
inline constexpr std::string_view kPersonasMember = "nimbrel-export/posting_identities.json";
inline constexpr std::string_view kPostsMember = "nimbrel-export/posts.json";
inline constexpr std::string_view kFollowsMember = "nimbrel-export/follows.json";
inline constexpr std::string_view kProfilesMember = "nimbrel-export/profiles.json";
inline constexpr std::string_view kSettingsMember = "nimbrel-export/settings.json";

// "nimbrel-export/blobs/" and the id in 64 lowercase hex digits.
std::string blob_member_name(const types::BlobId& id);

// "nimbrel-export-" and the first 8 hex digits of the node id.
std::string base_name(const types::NodeId& node_id);
// index 0: base + ".zip"; index n: base + ".part{n+1}.zip"; in the folder.
std::filesystem::path part_file_name(const std::filesystem::path& folder, std::string_view base,
                                     std::uint32_t index);

// Milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_ms();

// A compact JSON text laid out pretty: two blanks a level, no line end after.
// The key order of the compact text is kept.
std::string pretty(std::string_view compact_json);

// Whole members in the pretty layout.
std::string write_manifest(const ExportManifest& manifest);

}  // namespace nimbrel::exports
