// The plaintexts of an encrypted post's engagement slots and their reading.
// A receipt slot opens to 32 bytes: the state code, the time (u64 little-
// endian) and up to 23 bytes of emoji, zero-padded. A comment slot opens to
// 256 bytes: the writer's id, the time and up to 216 bytes of text,
// zero-padded. Texts are cut at the byte, also inside a character. A slot
// that does not open under the post's slot key (a filler, a damaged slot)
// reads as an empty receipt and as no comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

inline constexpr std::size_t kReceiptPlainBytes = 32;
inline constexpr std::size_t kCommentPlainBytes = 256;
inline constexpr std::size_t kReceiptEmojiBytes = 23;
inline constexpr std::size_t kCommentContentBytes = 216;
// Random fillers of each list (they never open).
inline constexpr std::size_t kReceiptFillerBytes = 64;
inline constexpr std::size_t kCommentFillerBytes = 256;

crypto::Bytes receipt_plaintext(types::ReceiptState state, std::uint64_t timestamp_ms,
                                std::optional<std::string_view> emoji);
crypto::Bytes comment_plaintext(const types::NodeId& author, std::uint64_t timestamp_ms, std::string_view content);

// The plaintext of a slot, or none when it does not open.
std::optional<crypto::Bytes> open_slot(std::span<const std::uint8_t> slot, const crypto::Key32& slot_key);

// State from byte 0 (above 3: empty) and time, or empty and 0 when shorter
// than 9 bytes; an emoji only for "reacted": bytes from 9 up to the first
// zero byte, when valid UTF-8 and not empty.
types::ReceiptSlotData read_receipt(std::uint32_t index, std::optional<types::NodeId> participant,
                                    std::optional<crypto::Bytes> plaintext);

// None for a plaintext shorter than 40 bytes, all zero, or with a zero
// author; the content up to the first zero byte, U+FFFD for each broken sequence.
std::optional<types::CommentSlotData> read_comment(std::uint32_t index, const crypto::Bytes& plaintext);

// A comment slot a write may take: it opens to exactly 256 zero bytes.
bool is_empty_comment_slot(std::span<const std::uint8_t> slot, const crypto::Key32& slot_key);

bool is_utf8(std::string_view bytes);
// Each maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace nimbrel::node
