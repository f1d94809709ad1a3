// Where export_data writes: the folder the page names, an absolute one as it
// is, a relative one below the user's home folder. The split of an archive
// into parts can be made smaller for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "nimbrel/export/export_data.hpp"

namespace nimbrel::desktop::commands::data {

// $HOME when set and not empty, else the home folder of the user's passwd
// entry, else ".".
std::filesystem::path home_folder();

// `output_dir` when it is absolute, else home_folder() / output_dir.
std::filesystem::path export_folder(std::string_view output_dir);

// For tests: the limits every export runs with (nothing: the archive's own).
void set_export_limits_for_tests(std::optional<exports::ExportLimits> limits);

}  // namespace nimbrel::desktop::commands::data
