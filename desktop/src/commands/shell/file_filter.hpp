// The filter pick_file gives its dialog, from the page's two optional
// arguments: one filter when both the name and the extension list are given
// (an empty list included), none when either is missing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/dialogs.hpp"

namespace nimbrel::desktop::commands::shell_commands {

inline std::optional<shell::FileFilter> pick_file_filter(std::optional<std::string> name,
                                                         std::optional<std::vector<std::string>> extensions) {
    if (!name || !extensions) return std::nullopt;
    return shell::FileFilter{std::move(*name), std::move(*extensions)};
}

}  // namespace nimbrel::desktop::commands::shell_commands
