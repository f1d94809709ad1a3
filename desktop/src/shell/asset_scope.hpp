// Which local files the asset scheme may serve: only regular files below the
// allowed folders, judged on the canonical path (every symbolic link resolved),
// never a path with "..", "." or NUL in it, never a key file. Pure POSIX; the
// scheme handler of the window is a thin layer over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::desktop::shell {

// Decodes %XX escapes; throws nimbrel::Error on a malformed escape.
std::string percent_decode(std::string_view text);

// The asset address of a local path: scheme, host, then the whole path as one
// escaped segment (so that no part of it is normalised on the way).
std::string asset_url_for(std::string_view path);

struct OpenedAsset {
    int fd = -1;  // owned by the caller
    std::uint64_t size = 0;
    std::filesystem::path path;  // canonical
};

class AssetScope {
public:
    explicit AssetScope(std::vector<std::filesystem::path> roots);

    // The default folders: the per-user application-data folder and
    // $HOME/.local/share/nimbrel.
    static AssetScope for_user(const std::filesystem::path& app_data_dir);

    // Resolves the request path of an asset address (still escaped) to an open
    // regular file inside the scope; throws nimbrel::Error with the reason.
    [[nodiscard]] OpenedAsset open(std::string_view escaped_path) const;

    [[nodiscard]] const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace nimbrel::desktop::shell
