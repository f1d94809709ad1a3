// Files only the user may read, written so that a crash or a full disk
// leaves either the old contents or the new ones, never a torn file.
#pragma once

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

}  // namespace nimbrel::util
