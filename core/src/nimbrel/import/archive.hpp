// The reading steps every import shares: the manifest (bounded: a manifest
// that inflates past 64 KiB is refused), the post list, the decoding of a
// post's visibility and attachments, and the staging of a post's blobs, each
// streamed from the archive into a temporary file in the blob folder and kept
// only when its bytes hash to its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nimbrel/blob/verified_writer.hpp"
#include "nimbrel/export/format.hpp"
#include "nimbrel/import/zip_reader.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::imports {

inline constexpr std::uint64_t kManifestMaxBytes = 64 * 1024;
// One byte past a key, so that a longer member is seen as not 32 bytes.
inline constexpr std::uint64_t kKeyMaxBytes = 33;

exports::ExportManifest read_manifest(const ZipReader& zip);

// Required member; fails with the reader's or the JSON reader's text.
std::vector<exports::ExportedPost> read_post_list(const ZipReader& zip);

// Text that does not read gives Public / no attachments.
types::PostVisibility decode_visibility(std::string_view text);
std::vector<types::Attachment> decode_attachments(std::string_view text);

struct StagedBlob {
    types::Attachment attachment;
    blob::VerifiedBlobWriter file;  // sealed: its bytes hash to attachment.cid
};

// For each attachment in order, the member of its blob streamed into a
// verified temporary file. An absent member, or bytes that do not hash to the
// id, stage nothing for it; a read failure throws.
std::vector<StagedBlob> stage_blobs(const ZipReader& zip, const blob::BlobStore& store,
                                    const std::vector<types::Attachment>& attachments);

// Reads an optional member whole; nothing when absent.
std::optional<std::string> read_optional_text(const ZipReader& zip, std::string_view name);

}  // namespace nimbrel::imports
