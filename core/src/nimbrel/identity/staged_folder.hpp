// New identity folders appear whole or not at all. A folder is built under a
// staging name in the data folder (key file, meta.json, each synced) and then
// renamed into `identities` without replacing anything, so the listing never
// shows half an identity and "already exists" is decided by that rename.
// Staging folders a crash left behind are removed when the manager opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace nimbrel::identity {

// Builds base_dir/identities/<folder_name> holding `identity.key` (mode 0600,
// the bytes as given) and `meta.json` (the text as given), in folders of mode
// 0700. The name must be 64 lowercase hex digits. Fails with
// "Identity {first 12 characters} already exists" when anything is at that
// path, leaving nothing behind; other failures carry the system's message.
void write_new_identity_folder(const std::filesystem::path& base_dir, std::string_view folder_name,
                               std::span<const std::uint8_t> key_bytes, std::string_view meta_json);

// Removes the staging folders left in the data folder; returns how many.
std::size_t remove_stale_staging(const std::filesystem::path& base_dir);

// Renames `from` to `to` only when nothing is at `to`: false (and nothing
// moved) when something is. Other failures carry the system's message.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nimbrel::identity
