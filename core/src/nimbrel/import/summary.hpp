// What an archive file holds, read before an import is chosen, and the import
// of an archive as a new identity: its key, checked against the manifest's
// node id, and a fresh meta.json in a folder that appears whole or not at all.
// Both are blocking calls that open no database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "nimbrel/json/schema.hpp"

namespace nimbrel::imports {

struct ImportSummary {
    std::string node_id;
    std::string scope;  // "IdentityOnly" ... "Everything"
    std::uint64_t export_date = 0;
    std::uint64_t post_count = 0;
    std::uint64_t blob_count = 0;
    bool has_identity_key = false;
    bool has_follows = false;
    bool has_settings = false;
    bool operator==(const ImportSummary&) const = default;
};

constexpr auto json_record(json::tag<ImportSummary>) {
    return json::record<ImportSummary>("ImportSummary",
        json::field("node_id", &ImportSummary::node_id),
        json::field("scope", &ImportSummary::scope),
        json::field("export_date", &ImportSummary::export_date),
        json::field("post_count", &ImportSummary::post_count),
        json::field("blob_count", &ImportSummary::blob_count),
        json::field("has_identity_key", &ImportSummary::has_identity_key),
        json::field("has_follows", &ImportSummary::has_follows),
        json::field("has_settings", &ImportSummary::has_settings));
}

// Milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_ms();

ImportSummary read_import_summary(const std::filesystem::path& archive);

// Writes data_dir/identities/<node id>/ with the archive's key and a meta.json
// (keys in alphabetical order). The key must be 32 bytes whose public key is
// the manifest's node id; else nothing is written. Returns the node id text.
std::string import_as_identity(const std::filesystem::path& archive, const std::filesystem::path& data_dir);

}  // namespace nimbrel::imports
