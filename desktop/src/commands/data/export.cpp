// export_data: the scope text, the output folder, the backup module's export
// of the running node, and the answer naming every part written. Paths are
// shown as valid UTF-8 (each broken sequence as U+FFFD).
#include "commands/data/export.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"
#include "records/record.hpp"

namespace nimbrel::desktop::commands::data {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Holds the limits a test has put in place. An empty optional means that exports run with a
// default-constructed ExportLimits.
struct LimitsOverride {
    std::mutex mutex;
    std::optional<exports::ExportLimits> limits;
};

// A function-local static is built on first use, once even when threads race, so the getter and
// the setter share one object whatever the order of static initialization.
LimitsOverride& limits_override() {
    static LimitsOverride o;
    return o;
}

// Returns a copy made under the lock. export_data calls this once per export, so a later change of
// the override reaches the next export, not the one already started.
exports::ExportLimits export_limits() {
    auto& o = limits_override();
    std::lock_guard lock(o.mutex);
    return o.limits.value_or(exports::ExportLimits{});
}

// Exact, case-sensitive.
exports::ExportScope read_scope(std::string_view text) {
    using exports::ExportScope;
    if (text == "identity_only") return ExportScope::IdentityOnly;
    if (text == "posts_only") return ExportScope::PostsOnly;
    if (text == "posts_with_identity") return ExportScope::PostsWithIdentity;
    if (text == "everything") return ExportScope::Everything;
    // There is no default scope: an empty text or "Everything" with a capital is refused like an
    // unknown word.
    throw Error("Invalid scope");
}

// Looks up the real user id. nullopt covers a failed lookup, a user without an entry and an empty
// home field alike, and home_folder then falls back to ".".
std::optional<fs::path> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, and 16384 bytes are used then. The buffer
    // holds the strings that `entry` points to.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 also when the user has no entry; only a null `found` tells that case.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    // pw_dir points into `buffer`, so the path has to copy it before the buffer goes away on
    // return.
    return fs::path(found->pw_dir);
}

// With 3 posts, 2 blobs and the files /b/x.zip and /b/y.zip the text is "Exported 3 posts, 2 blobs
// to 2 file(s): /b/x.zip, /b/y.zip".
std::string answer(const exports::ExportResult& result) {
    std::string paths;
    for (const auto& file : result.files) {
        if (!paths.empty()) paths += ", ";
        paths += records::valid_utf8(file.native());
    }
    return "Exported " + std::to_string(result.posts) + " posts, " + std::to_string(result.blobs) + " blobs to " +
           std::to_string(result.files.size()) + " file(s): " + paths;
}

asio::awaitable<std::string> export_data(NodeHandle& state, BlockingPool& pool, std::string scope,
                                         std::string output_dir) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const exports::ExportScope chosen = read_scope(scope);  // before anything is written
    exports::ExportSource source{node->storage, node->blob_store, node->data_dir, node->node_id};
    auto exporting = exports::export_data(std::move(source), chosen, export_folder(output_dir), pool, export_limits());
    const exports::ExportResult result = co_await std::move(exporting);
    co_return answer(result);
}

const Linked bound_export_data("export_data", &export_data);

}  // namespace

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (auto home = passwd_home()) return *home;
    return fs::path(".");
}

fs::path export_folder(std::string_view output_dir) {
    // With a home of /home/u, "backups" gives /home/u/backups and "/mnt/b" stays as it is. An
    // empty text is a relative path too and gives the home folder itself.
    fs::path dir(output_dir);
    if (dir.is_absolute()) return dir;
    return home_folder() / dir;
}

void set_export_limits_for_tests(std::optional<exports::ExportLimits> limits) {
    auto& o = limits_override();
    std::lock_guard lock(o.mutex);
    o.limits = std::move(limits);
}

}  // namespace nimbrel::desktop::commands::data
