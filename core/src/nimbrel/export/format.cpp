/*
 * Turns export scopes, ids and part numbers into the archive's names, and its records into pretty
 * JSON, keeping no state between calls.
 */
#include "nimbrel/export/format.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "nimbrel/json/codec.hpp"

namespace nimbrel::exports {

// These spellings differ from the manifest's own: json_enum writes PostsOnly as "posts_only".
std::string_view variant_name(ExportScope scope) {
    switch (scope) {
        case ExportScope::IdentityOnly: return "IdentityOnly";
        case ExportScope::PostsOnly: return "PostsOnly";
        case ExportScope::PostsWithIdentity: return "PostsWithIdentity";
        case ExportScope::Everything: return "Everything";
    }
    // Reached only when the value is none of the four enumerators.
    return "IdentityOnly";
}

std::string blob_member_name(const types::BlobId& id) {
    return "nimbrel-export/blobs/" + types::id_to_hex(id);
}

std::string base_name(const types::NodeId& node_id) {
    return "nimbrel-export-" + types::id_to_hex(node_id).substr(0, 8);
}

std::filesystem::path part_file_name(const std::filesystem::path& folder, std::string_view base,
                                     std::uint32_t index) {
    std::string name(base);
    // Index 1 gives ".part2.zip", so the first part counts as part 1; widening before the addition
    // keeps the largest index from wrapping to 0.
    if (index == 0) name += ".zip";
    else name += ".part" + std::to_string(std::uint64_t{index} + 1) + ".zip";
    return folder / name;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Text that is not valid JSON makes parse throw.
std::string pretty(std::string_view compact_json) {
    // ordered_json keeps the writer's key order; dump(2) is the layout asked
    // for, with no line end after the closing bracket.
    return nlohmann::ordered_json::parse(compact_json).dump(2);
}

std::string write_manifest(const ExportManifest& manifest) { return pretty(json::write(manifest)); }

}  // namespace nimbrel::exports
