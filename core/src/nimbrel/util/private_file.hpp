// Files only the user may read, written so that a crash or a full disk
// leaves either the old contents or the new ones, never a torn file. A
// crash between writing the temporary file and its rename leaves that
// temporary behind (for a key file, a second copy of a secret):
// remove_stale_temporaries clears them when the file's owner opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace nimbrel::util {

// Creates the folder and any missing parents; the folder itself is left
// with mode 0700 (an existing one is narrowed to it). Fails with the
// system's error text.
void make_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to a new temporary file beside `path` (mode 0600), syncs
// it, renames it over `path` and syncs the folder. On failure the temporary
// file is removed, `path` keeps what it held, and the system's error text is
// thrown.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates `path` (mode 0600; failing when anything exists there), writes
// `bytes` and syncs the file, for files inside a folder nobody reads yet.
// The folder itself is not synced.
void write_new_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Syncs a folder's entries to disk.
void sync_folder(const std::filesystem::path& folder);

// Removes the temporary files that write_private_file leaves beside `path`
// when it is cut short. Only the caller that owns `path` may call it, when
// no write of it can be running. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace nimbrel::util
