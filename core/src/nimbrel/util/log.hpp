// Levelled logging: one spdlog logger per target (the module name), all
// writing to standard output. The filter comes from SPDLOG_LEVEL
// (e.g. "info,transport=debug"); without it, or when it does not parse,
// the default is info with the transport and local discovery at warn.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace nimbrel::util {

// The logger of one target, created on first use with the current filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Applies the filter text to every logger, present and future. Returns false
// (and applies the default filter) when the text does not parse.
bool set_log_filter(std::string_view filter);

// Reads SPDLOG_LEVEL from the environment and applies it (or the default).
void init_logging();

inline constexpr std::string_view kDefaultLogFilter = "info,transport=warn,discovery=warn";

}  // namespace nimbrel::util
