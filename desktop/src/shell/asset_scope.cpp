// The local-file scope check. The decoded path is refused before any file
// system call when it holds NUL, ".." or "."; then it is canonicalised, must lie
// below a canonical root, and is opened by walking it from that root without
// following any link, and checked to be a regular file on the opened descriptor.
#include "shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::shell {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_key_file(const fs::path& path) {
    return path.filename() == "identity.key" || path.extension() == ".key";
}

bool lies_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();  // the root itself is not a file below it
}

// Opens `relative` (no "..", no links) below the folder `root`, refusing a
// link at any step; -1 on failure. The final open does not block on a FIFO.
int open_below(const fs::path& root, const fs::path& relative) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..") {
            ::close(dir);
            return -1;
        }
        parts.push_back(part.string());
    }
    if (parts.empty()) {
        ::close(dir);
        return -1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    return fd;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) throw Error("malformed escape in path");
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) throw Error("malformed escape in path");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string asset_url_for(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "asset://localhost/";
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

AssetScope::AssetScope(std::vector<fs::path> roots, fs::path data_root, std::vector<fs::path> refused)
    : roots_(std::move(roots)), data_root_(std::move(data_root)), refused_(std::move(refused)) {}

AssetScope AssetScope::for_app(const fs::path& app_data_dir, const fs::path& data_dir) {
    AssetScope scope = for_user(app_data_dir);
    scope.data_root_ = data_dir;
    scope.refused_.push_back(app_data_dir / "webview");
    return scope;
}

bool AssetScope::is_blob_path(const fs::path& path) {
    auto is_hex = [](const std::string& text, std::size_t size) {
        if (text.size() != size) return false;
        for (char c : text) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    std::vector<std::string> parts;
    for (const auto& part : path) parts.push_back(part.string());
    if (parts.size() < 3) return false;
    const std::string& file = parts[parts.size() - 1];
    const std::string& shard = parts[parts.size() - 2];
    return parts[parts.size() - 3] == "blobs" && is_hex(shard, 2) && is_hex(file, 64) && file.compare(0, 2, shard) == 0;
}

AssetScope AssetScope::for_user(const fs::path& app_data_dir) {
    std::vector<fs::path> roots{app_data_dir};
    if (const char* home = std::getenv("HOME"); home && *home) {
        roots.push_back(fs::path(home) / ".local" / "share" / "nimbrel");
    }
    return AssetScope(std::move(roots));
}

OpenedAsset AssetScope::open(std::string_view escaped_path) const {
    // The request path is "/" followed by the escaped absolute path.
    if (!escaped_path.empty() && escaped_path.front() == '/') escaped_path.remove_prefix(1);
    std::string decoded = percent_decode(escaped_path);
    if (decoded.find('\0') != std::string::npos) throw Error("path holds a NUL character");
    if (decoded.empty() || decoded.front() != '/') throw Error("path is not absolute");
    fs::path requested(decoded);
    for (const auto& part : requested) {
        if (part == ".." || part == ".") throw Error("path holds a relative step");
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(requested, ec);
    if (ec) throw Error("no such file");
    for (const auto& folder : refused_) {
        fs::path canonical_folder = fs::canonical(folder, ec);
        if (!ec && lies_below(canonical, canonical_folder)) throw Error("path lies in a refused folder");
    }
    bool inside = false;
    fs::path canonical_root;
    if (!data_root_.empty()) {
        canonical_root = fs::canonical(data_root_, ec);
        if (!ec && lies_below(canonical, canonical_root)) {
            if (!is_blob_path(canonical)) throw Error("only blob files of the data folder are served");
            inside = true;
        }
    }
    for (auto root = roots_.begin(); !inside && root != roots_.end(); ++root) {
        canonical_root = fs::canonical(*root, ec);
        if (!ec && lies_below(canonical, canonical_root)) inside = true;
    }
    if (!inside) throw Error("path lies outside the allowed folders");
    if (is_key_file(canonical)) throw Error("key files are never served");

    // The path was judged by name; a folder on it may have been replaced by
    // a link since. Walk it again from the root, one component at a time,
    // following no link: what is opened is what was judged.
    int fd = open_below(canonical_root, canonical.lexically_relative(canonical_root));
    if (fd < 0) throw Error("file cannot be opened");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("not a regular file");
    }
    // Back to blocking reads for the stream that serves it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, static_cast<std::uint64_t>(st.st_size), canonical};
}

}  // namespace nimbrel::desktop::shell
