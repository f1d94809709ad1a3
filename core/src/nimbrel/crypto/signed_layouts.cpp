/*
 * Builds the messages that record signatures cover, either as a full byte string or as a keyed
 * digest of the fields. The helpers append to one buffer in call order, so the order of the put
 * calls is the layout itself. Changing an order, a prefix or a width makes existing signatures
 * fail. The reserve sums only set capacity; they do not shape the result.
 */
#include "nimbrel/crypto/signed_layouts.hpp"

#include "nimbrel/crypto/hash.hpp"

namespace nimbrel::crypto {
namespace {

// Shifts rather than copies memory, so the result does not depend on the host's byte order: 0x0102
// gives 02 01 and six zero bytes.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void put_text(Bytes& out, std::string_view t) { put_bytes(out, as_bytes(t)); }

// The length counts bytes, not characters. It keeps neighbouring texts apart: "ab" then "c"
// differs from "a" then "bc".
void put_prefixed(Bytes& out, std::string_view t) {
    put_u64_le(out, t.size());
    put_text(out, t);
}

}  // namespace

void put_u64_le(Bytes& out, std::uint64_t v) { put_bytes(out, le64(v)); }

Key32 reaction_digest(Id32 reactor, Id32 post_id, std::string_view emoji, std::uint64_t timestamp_ms) noexcept {
    const auto ts = le64(timestamp_ms);
    // The emoji is the one part of variable length, so the fixed widths around it settle where it
    // begins and ends.
    return blake3_derive_key(kReactionSigContext, {reactor, post_id, as_bytes(emoji), ts});
}

Key32 comment_digest(Id32 author, Id32 post_id, std::string_view content, std::uint64_t timestamp_ms,
                     const std::optional<Key32>& ref_post_id) noexcept {
    const auto ts = le64(timestamp_ms);
    // An absent reference adds nothing to the input, not even the "ref:" marker.
    if (!ref_post_id) return blake3_derive_key(kCommentSigContext, {author, post_id, as_bytes(content), ts});
    return blake3_derive_key(kCommentSigContext,
                             {author, post_id, as_bytes(content), ts, as_bytes("ref:"), *ref_post_id});
}

Bytes profile_post_bytes(std::string_view display_name, std::string_view bio, const std::optional<Key32>& avatar,
                         std::uint64_t timestamp_ms) {
    Bytes out;
    // 61 is 5 for the prefix, 8 and 8 for the two lengths, 32 for the avatar and 8 for the
    // timestamp.
    out.reserve(61 + display_name.size() + bio.size());
    put_text(out, "prof:");
    put_prefixed(out, display_name);
    put_prefixed(out, bio);
    const Key32 zeros{};
    put_bytes(out, avatar ? *avatar : zeros);
    put_u64_le(out, timestamp_ms);
    return out;
}

Bytes announcement_bytes(std::string_view category, std::string_view title, std::string_view body,
                         std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release) {
    Bytes out;
    // 38 is 5 for the prefix, 24 for three lengths, 8 for the timestamp and 1 for the flag; a
    // release adds three more lengths, 24 bytes.
    out.reserve(38 + category.size() + title.size() + body.size() +
                (release ? 24 + release->channel.size() + release->version.size() + release->download_url.size()
                         : 0));
    put_text(out, "annc:");
    put_prefixed(out, category);
    put_prefixed(out, title);
    put_prefixed(out, body);
    put_u64_le(out, timestamp_ms);
    out.push_back(release ? 1 : 0);
    if (release) {
        put_prefixed(out, release->channel);
        put_prefixed(out, release->version);
        put_prefixed(out, release->download_url);
    }
    return out;
}

Bytes control_delete_bytes(Id32 post_id, std::uint64_t timestamp_ms) {
    Bytes out;
    out.reserve(52);
    put_text(out, "ctrl:delete:");
    put_bytes(out, post_id);
    put_u64_le(out, timestamp_ms);
    return out;
}

Bytes control_visibility_bytes(Id32 post_id, std::string_view visibility_json, std::uint64_t timestamp_ms) {
    Bytes out;
    out.reserve(49 + visibility_json.size());
    put_text(out, "ctrl:vis:");
    put_bytes(out, post_id);
    put_text(out, visibility_json);
    put_u64_le(out, timestamp_ms);
    return out;
}

}  // namespace nimbrel::crypto
