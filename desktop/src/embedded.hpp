// Files carried inside the executable: the page (frontend/) and the shell's
// own scripts. The tables are generated at build time from the source tree.
#pragma once

#include <span>
#include <string_view>

namespace nimbrel::desktop {

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    std::string_view data;  // the file's bytes, followed by a zero byte
};

std::span<const EmbeddedFile> embedded_frontend();
std::span<const EmbeddedFile> embedded_shell_scripts();

// The file under `path` in `files`, or nullptr.
inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

// The media type of a served file, from its extension.
std::string_view media_type_for(std::string_view path);

}  // namespace nimbrel::desktop
