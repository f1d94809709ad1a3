// Saving attachments for the user: the download folder, the cleaning of the
// requested file name, the write itself (mode 0644, never through a symbolic
// link at the target) and the decision whether a saved file may be handed
// to the desktop's default application, which never opens launchers or
// files that could be run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::desktop::commands::posts {

// The user's download folder as GLib reports it, else $HOME/Downloads, else
// "/tmp" (or the folder a test set). Never fails; the folder is not made.
std::filesystem::path get_writable_download_dir();

// '/', '\' and NUL become '_'; the other control characters (U+0001-U+001F,
// U+007F-U+009F) go. Nothing else changes.
std::string sanitize_download_filename(std::string_view name);

// Creates or truncates `path` and writes every byte; fails with the system's
// message (a symbolic link at `path` is refused, not followed).
void write_download(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// False for a launcher (application/x-desktop) and for any type that could
// be executable, plain text excepted; the type is guessed from the name with
// the bytes, and from the bytes alone.
bool may_open_automatically(const std::string& name, std::span<const std::uint8_t> bytes);

// Hands the file, as one path, to the desktop's default application for its
// type; does not wait and ignores a failure.
void open_with_default_application(const std::filesystem::path& path);

// A path as text, each invalid part replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// For tests: the folder saves go to, and what receives the files to open
// (nothing set: the platform's).
void set_download_dir_for_tests(std::optional<std::filesystem::path> dir);
void set_file_opener_for_tests(std::function<void(const std::filesystem::path&)> opener);

}  // namespace nimbrel::desktop::commands::posts
