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

// Applies the filter text to every logger, present and future. The text is
// spdlog's SPDLOG_LEVEL form: comma-separated items, each a level for every
// logger ("info") or a level for one target ("transport=debug"); levels are
// trace, debug, info, warn (warning), error (err), critical, off, in any case.
// A target also covers its sub-targets ("transport" covers
// "transport::endpoint" and "transport.endpoint"); the most specific wins.
// Returns false (and applies the default filter) when the text does not
// parse: empty, an unknown level, or a malformed item.
bool set_log_filter(std::string_view filter);

// Reads SPDLOG_LEVEL from the environment and applies it (or the default).
void init_logging();

inline constexpr std::string_view kDefaultLogFilter = "info,transport=warn,discovery=warn";

}  // namespace nimbrel::util
