// Signing and verification of each signed record over its layout. Deletion
// records, reactions, comments and manifests are checked in plain mode;
// profiles, announcements and control operations in strict mode. Every sign
// returns 64 bytes; every verify answers true or false and never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signed_layouts.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::crypto {

using SigView = std::span<const std::uint8_t>;

// Covers the bare 32-byte post id, whereas sign_control_delete covers a prefixed 52-byte message,
// so one does not verify as the other.
Bytes sign_delete(const Seed& seed, Id32 post_id);
// A signature whose length is not 64 gives false, here and in the other checks, so callers need
// not measure it first.
bool verify_delete_signature(Id32 author, Id32 post_id, SigView signature) noexcept;

// The timestamp is part of what is signed and has to be kept unchanged, to the millisecond, for
// the later check.
Bytes sign_reaction(const Seed& seed, Id32 reactor, Id32 post_id, std::string_view emoji,
                    std::uint64_t timestamp_ms);
bool verify_reaction_signature(Id32 reactor, Id32 post_id, std::string_view emoji, std::uint64_t timestamp_ms,
                               SigView signature) noexcept;

// author must be the public key of seed: it is hashed in here and serves as the checking key
// later.
Bytes sign_comment(const Seed& seed, Id32 author, Id32 post_id, std::string_view content,
                   std::uint64_t timestamp_ms, const std::optional<Key32>& ref_post_id);
// The signature comes before ref_post_id here, while the signing side has no such argument
// between. A comment signed with a reference fails when checked with nullopt.
bool verify_comment_signature(Id32 author, Id32 post_id, std::string_view content, std::uint64_t timestamp_ms,
                              SigView signature, const std::optional<Key32>& ref_post_id) noexcept;

// There is no author parameter: the layout does not contain the author, who is bound by the key
// alone.
Bytes sign_profile(const Seed& seed, std::string_view display_name, std::string_view bio,
                   const std::optional<Key32>& avatar, std::uint64_t timestamp_ms);
bool verify_profile(Id32 author, std::string_view display_name, std::string_view bio,
                    const std::optional<Key32>& avatar, std::uint64_t timestamp_ms, SigView signature) noexcept;

// nullopt and a ReleaseFields of three empty texts sign differently, because a flag byte tells
// them apart.
Bytes sign_announcement(const Seed& seed, std::string_view category, std::string_view title, std::string_view body,
                        std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release);
bool verify_announcement(Id32 author, std::string_view category, std::string_view title, std::string_view body,
                         std::uint64_t timestamp_ms, const std::optional<ReleaseFields>& release,
                         SigView signature) noexcept;

Bytes sign_control_delete(const Seed& seed, Id32 post_id, std::uint64_t timestamp_ms);
bool verify_control_delete(Id32 author, Id32 post_id, std::uint64_t timestamp_ms, SigView signature) noexcept;

// The checking side needs a visibility that writes to the same JSON text.
Bytes sign_control_visibility(const Seed& seed, Id32 post_id, const types::PostVisibility& new_visibility,
                              std::uint64_t timestamp_ms);
bool verify_control_visibility(Id32 author, Id32 post_id, const types::PostVisibility& new_visibility,
                               std::uint64_t timestamp_ms, SigView signature) noexcept;

}  // namespace nimbrel::crypto
