/*
 * Converts slot contents to fixed-size byte blocks and back, without touching the node or the
 * store. The builders start from zeroed buffers and put fields at fixed offsets, so the zeros
 * after a short text mark its end for the readers. open_slot turns a decryption exception into
 * nullopt, which read_receipt accepts as input. Text passes through one UTF-8 scanner,
 * sequence_at: a receipt drops an ill-formed emoji, while a comment gets its broken parts
 * replaced.
 */
#include "nimbrel/node/engagement/slot_layout.hpp"

#include <algorithm>
#include <exception>

#include "nimbrel/crypto/slots.hpp"

namespace nimbrel::node {

namespace {

// Shifting makes the layout independent of the host's byte order: 0x0102 becomes 02 01 and six
// zero bytes. The buffer must already reach to at + 8, since nothing here grows it.
void put_u64_le(crypto::Bytes& out, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const crypto::Bytes& in, std::size_t at) {
    std::uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift; as a promoted int, a shift by 32 or more
    // would be undefined.
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
    return v;
}

void put_text(crypto::Bytes& out, std::size_t at, std::size_t max, std::string_view text) {
    // No terminator is written. A text that fills its field, such as 23 bytes of emoji, leaves no
    // zero behind, so readers must also stop at the end of the block.
    const std::size_t n = std::min(max, text.size());
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), n, out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to
// the length of the maximal ill-formed prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    // Starting at 1 guarantees that utf8_lossy moves forward even when the lead byte itself is
    // invalid.
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // These bounds apply to the second byte only. Raising lo for E0 and F0 rejects overlong forms,
    // lowering hi for ED rejects surrogates, and lowering it for F4 rejects values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        // Counts the bytes accepted so far. For E2 82 41 the second byte passes and sets bad to 2,
        // then 41 fails, so the scan resumes at 41 and keeps that letter.
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

crypto::Bytes receipt_plaintext(types::ReceiptState state, std::uint64_t timestamp_ms,
                                std::optional<std::string_view> emoji) {
    crypto::Bytes out(kReceiptPlainBytes, 0);
    out[0] = static_cast<std::uint8_t>(state);
    put_u64_le(out, 1, timestamp_ms);
    if (emoji) put_text(out, 9, kReceiptEmojiBytes, *emoji);
    return out;
}

crypto::Bytes comment_plaintext(const types::NodeId& author, std::uint64_t timestamp_ms, std::string_view content) {
    crypto::Bytes out(kCommentPlainBytes, 0);
    std::copy(author.begin(), author.end(), out.begin());
    put_u64_le(out, 32, timestamp_ms);
    put_text(out, 40, kCommentContentBytes, content);
    return out;
}

std::optional<crypto::Bytes> open_slot(std::span<const std::uint8_t> slot, const crypto::Key32& slot_key) {
    try {
        return crypto::decrypt_slot(slot, slot_key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

types::ReceiptSlotData read_receipt(std::uint32_t index, std::optional<types::NodeId> participant,
                                    std::optional<crypto::Bytes> plaintext) {
    types::ReceiptSlotData out;
    out.slot_index = index;
    out.participant = participant;
    // Nine bytes are the state code plus the eight-byte time; anything shorter keeps only the
    // index and participant.
    if (!plaintext || plaintext->size() < 9) return out;
    const auto& p = *plaintext;
    out.state = types::receipt_state_from_byte(p[0]);
    out.timestamp_ms = get_u64_le(p, 1);
    if (out.state == types::ReceiptState::Reacted && p.size() >= kReceiptPlainBytes && p[9] != 0) {
        // Byte 9 is known to be non-zero here. A four-byte emoji fills bytes 9 to 12, so the loop
        // stops at 13 and the length is 13 - 9 = 4.
        std::size_t end = 10;
        while (end < kReceiptPlainBytes && p[end] != 0) ++end;
        std::string emoji(reinterpret_cast<const char*>(p.data()) + 9, end - 9);
        // An emoji cut inside a character fails this check and is left out, while the state and
        // time still stand.
        if (is_utf8(emoji)) out.emoji = std::move(emoji);
    }
    return out;
}

std::optional<types::CommentSlotData> read_comment(std::uint32_t index, const crypto::Bytes& plaintext) {
    const auto& p = plaintext;
    if (p.size() < 40) return std::nullopt;
    const auto zero = [](std::uint8_t b) { return b == 0; };
    if (std::all_of(p.begin(), p.begin() + 32, zero)) return std::nullopt;  // also covers all-zero
    types::CommentSlotData out;
    out.slot_index = index;
    std::copy_n(p.begin(), 32, out.author.begin());
    out.timestamp_ms = get_u64_le(p, 32);
    // When the text fills the block, find returns p.end() and all bytes from 40 on are content. A
    // character cut at that edge, such as a trailing E2 82, becomes a single U+FFFD.
    auto end = std::find(p.begin() + 40, p.end(), std::uint8_t{0});
    out.content = utf8_lossy(std::string_view(reinterpret_cast<const char*>(p.data()) + 40,
                                              static_cast<std::size_t>(end - (p.begin() + 40))));
    return out;
}

bool is_empty_comment_slot(std::span<const std::uint8_t> slot, const crypto::Key32& slot_key) {
    auto opened = open_slot(slot, slot_key);
    // The size test is needed because all_of is true for an empty range.
    return opened && opened->size() == kCommentPlainBytes &&
           std::all_of(opened->begin(), opened->end(), [](std::uint8_t b) { return b == 0; });
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace nimbrel::node
