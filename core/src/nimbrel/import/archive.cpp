#include "nimbrel/import/archive.hpp"

#include "nimbrel/json/codec.hpp"

namespace nimbrel::imports {

exports::ExportManifest read_manifest(const ZipReader& zip) {
    const auto index = zip.require(exports::kManifestMember);
    return json::read<exports::ExportManifest>(zip.read_text(index, kManifestMaxBytes));
}

std::vector<exports::ExportedPost> read_post_list(const ZipReader& zip) {
    const auto index = zip.require(exports::kPostsMember);
    return json::read<std::vector<exports::ExportedPost>>(zip.read_text(index));
}

types::PostVisibility decode_visibility(std::string_view text) {
    try {
        return json::read<types::PostVisibility>(text);
    } catch (...) {
        return types::PostVisibility{};
    }
}

std::vector<types::Attachment> decode_attachments(std::string_view text) {
    try {
        return json::read<std::vector<types::Attachment>>(text);
    } catch (...) {
        return {};
    }
}

std::vector<StagedBlob> stage_blobs(const ZipReader& zip, const blob::BlobStore& store,
                                    const std::vector<types::Attachment>& attachments) {
    std::vector<StagedBlob> out;
    for (const auto& a : attachments) {
        const auto index = zip.find(exports::blob_member_name(a.cid));
        if (!index) continue;
        blob::VerifiedBlobWriter file(store, a.cid);
        zip.stream(*index, [&](std::span<const std::uint8_t> chunk) { file.write(chunk); });
        if (!file.seal()) continue;
        out.push_back(StagedBlob{a, std::move(file)});
    }
    return out;
}

std::optional<std::string> read_optional_text(const ZipReader& zip, std::string_view name) {
    const auto index = zip.find(name);
    if (!index) return std::nullopt;
    return zip.read_text(*index);
}

}  // namespace nimbrel::imports
