// Levelled logging: one stdout logger per target, levels from a filter text
// in the SPDLOG_LEVEL convention, applied to existing and future loggers.
#include "nimbrel/util/log.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace nimbrel::util {

namespace {

using Level = spdlog::level::level_enum;

// A parsed filter: a level for every logger, and per-target levels. A target
// also covers its sub-targets ("transport" covers "transport::endpoint" and
// "transport.endpoint"); the longest matching target wins.
struct Filter {
    Level global = Level::info;
    std::vector<std::pair<std::string, Level>> targets;

    Level level_for(std::string_view name) const {
        Level level = global;
        std::size_t best = 0;
        for (const auto& [target, target_level] : targets) {
            if (target.size() < best || !covers(target, name)) continue;
            best = target.size();
            level = target_level;
        }
        return level;
    }

    static bool covers(std::string_view target, std::string_view name) {
        if (name.substr(0, target.size()) != target) return false;
        std::string_view rest = name.substr(target.size());
        return rest.empty() || rest.substr(0, 2) == "::" || rest.front() == '.';
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static const std::pair<const char*, Level> kNames[] = {
        {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn},      {"error", Level::err},
        {"err", Level::err},     {"critical", Level::critical}, {"off", Level::off},
    };
    for (const auto& [name, level] : kNames) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// "level" and "target=level" items separated by commas; empty items are
// ignored, but a text with no item at all, or any bad item, does not parse.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(item);
                if (!level) return std::nullopt;
                filter.global = *level;
            } else {
                std::string_view target = trim(item.substr(0, eq));
                auto level = parse_level(trim(item.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                std::erase_if(filter.targets, [&](const auto& t) { return t.first == target; });
                filter.targets.emplace_back(std::string(target), *level);
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return filter;
}

struct Registry {
    std::mutex mutex;
    Filter filter = *parse_filter(kDefaultLogFilter);
};

Registry& registry() {
    static Registry r;
    return r;
}

void apply(const Filter& filter) {
    spdlog::set_level(filter.global);  // loggers made through spdlog directly
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(filter.level_for(l->name())); });
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto created = spdlog::stdout_color_mt(name);
    created->set_level(r.filter.level_for(name));
    return created;
}

bool set_log_filter(std::string_view filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto parsed = parse_filter(filter);
    bool ok = parsed.has_value();
    r.filter = ok ? std::move(*parsed) : *parse_filter(kDefaultLogFilter);
    apply(r.filter);
    return ok;
}

void init_logging() {
    const char* env = std::getenv("SPDLOG_LEVEL");
    set_log_filter(env ? std::string_view(env) : kDefaultLogFilter);
}

}  // namespace nimbrel::util
