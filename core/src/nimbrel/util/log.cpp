#include "nimbrel/util/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace nimbrel::util {

namespace {
std::mutex g_mutex;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(g_mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto created = spdlog::stdout_color_mt(name);
    return created;
}

bool set_log_filter(std::string_view filter) {
    (void)filter;
    spdlog::set_level(spdlog::level::info);
    return true;
}

void init_logging() {
    const char* env = std::getenv("SPDLOG_LEVEL");
    if (!env || !set_log_filter(env)) set_log_filter(kDefaultLogFilter);
}

}  // namespace nimbrel::util
