// The byte strings and digests that signatures cover, laid out exactly as every
// peer reproduces them: integers as u64 little-endian, texts as UTF-8 (with a
// u64 length prefix where the layout has one), ASCII prefixes, and BLAKE3
// derivation contexts. Pure functions; no state, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::crypto {

using Id32 = std::span<const std::uint8_t, 32>;

inline constexpr const char* kReactionSigContext = "nimbrel/reaction-sig/v1";
inline constexpr const char* kCommentSigContext = "nimbrel/comment-sig/v1";

// The release details an announcement may carry, as signed.
struct ReleaseFields {
    std::string_view channel;
    std::string_view version;
    std::string_view download_url;
};

// Derivation "nimbrel/reaction-sig/v1" over reactor || post id || emoji || ts.
Key32 reaction_digest(Id32 reactor, Id32 post_id, std::string_view emoji, std::uint64_t timestamp_ms) noexcept;

// Derivation "nimbrel/comment-sig/v1" over author || post id || content || ts
// [|| "ref:" || ref post id].
Key32 comment_digest(Id32 author, Id32 post_id, std::string_view content, std::uint64_t timestamp_ms,
                     const std::optional<Key32>& ref_post_id) noexcept;

// "prof:" || len || name || len || bio || avatar (or 32 zeros) || ts: 61 + d + b bytes.
Bytes profile_post_bytes(std::string_view display_name, std::string_view bio, const std::optional<Key32>& avatar,
                         std::uint64_t timestamp_ms);

// "annc:" || len-prefixed category, title, body || ts || flag [|| release fields].
Bytes announcement_bytes(std::string_view category, std::string_view title, std::string_view body,
                         std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release);

// "ctrl:delete:" || post id || ts: always 52 bytes.
Bytes control_delete_bytes(Id32 post_id, std::uint64_t timestamp_ms);

// "ctrl:vis:" || post id || compact JSON of the new visibility || ts: 49 + j bytes.
Bytes control_visibility_bytes(Id32 post_id, std::string_view visibility_json, std::uint64_t timestamp_ms);

// Appends v as 8 bytes little-endian.
void put_u64_le(Bytes& out, std::uint64_t v);

}  // namespace nimbrel::crypto
