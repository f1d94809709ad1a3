// The author manifest's digest and signature. The digest covers every field
// but the signature: ids, both times, and the compact JSON of the address list
// and of the two entry lists, written alone and back to back.
#pragma once

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/manifest.hpp"

namespace nimbrel::crypto {

Key32 manifest_digest(const types::AuthorManifest& manifest);

// Returns the 64-byte signature; the caller puts it into the manifest.
Bytes sign_manifest(const Seed& seed, const types::AuthorManifest& manifest);

// Plain-mode check of the manifest's own signature against its author.
bool verify_manifest_signature(const types::AuthorManifest& manifest) noexcept;

}  // namespace nimbrel::crypto
