// Which local files the asset scheme may serve: only regular files below the
// allowed folders, judged on the canonical path (every symbolic link resolved),
// never a path with "..", "." or NUL in it, never a key file, nothing below a
// refused folder (the web view's store). Below the running data folder only
// blob files are served, in the blob store's layout `blobs/<2 hex>/<64 hex>`
// with the two digits the first two of the 64: its databases, meta.json,
// active_identity and key files never are, also where the data folder lies
// inside an allowed folder. Pure POSIX; the scheme handler of the window is a
// thin layer over it.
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
    explicit AssetScope(std::vector<std::filesystem::path> roots, std::filesystem::path data_root = {},
                        std::vector<std::filesystem::path> refused = {});

    // The default folders: the per-user application-data folder and
    // $HOME/.local/share/nimbrel.
    static AssetScope for_user(const std::filesystem::path& app_data_dir);
    // The default folders, the blob files of the data folder `data_dir`, and
    // the web view's store below the application-data folder refused.
    static AssetScope for_app(const std::filesystem::path& app_data_dir, const std::filesystem::path& data_dir);

    // True for a path whose last three components are the blob store's layout.
    static bool is_blob_path(const std::filesystem::path& path);

    // Resolves the request path of an asset address (still escaped) to an open
    // regular file inside the scope; throws nimbrel::Error with the reason.
    [[nodiscard]] OpenedAsset open(std::string_view escaped_path) const;

    [[nodiscard]] const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
    std::filesystem::path data_root_;  // empty: none
    std::vector<std::filesystem::path> refused_;
};

}  // namespace nimbrel::desktop::shell
