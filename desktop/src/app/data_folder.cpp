// The data folder's choice and the pending reset. Every test of an entry's
// kind is made on the entry itself (symlink_status), never on what a link
// points to, and removal of a link removes the link.
#include "app/data_folder.hpp"

#include <cstdlib>
#include <system_error>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::desktop::app {

namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("desktop"); }

constexpr const char* kIdentitiesFolder = "identities";
constexpr const char* kKeyFile = "identity.key";

bool create_folder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    fs::create_directories(folder, ec);
    if (ec) return false;
    // An existing entry that is not a folder (or a link to one) will not do.
    return fs::is_directory(folder, ec) && !ec;
}

fs::file_type own_type(const fs::directory_entry& entry) {
    std::error_code ec;
    auto status = entry.symlink_status(ec);
    return ec ? fs::file_type::unknown : status.type();
}

// A key file stays: the entry named identity.key that is not a link.
bool is_kept_key(const fs::directory_entry& entry) {
    return entry.path().filename() == kKeyFile && own_type(entry) != fs::file_type::symlink &&
           own_type(entry) != fs::file_type::unknown;
}

void remove_entry(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // a link is removed itself, its target untouched
    if (ec) log()->warn("Reset could not remove an entry path={} error={}", path.string(), ec.message());
}

// Calls `each` for every entry of `folder` that can be read; nothing when
// the folder cannot be listed.
template <class Fn>
void for_each_entry(const fs::path& folder, Fn each) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        each(*it);
    }
}

void wipe_identity_folder(const fs::path& folder) {
    for_each_entry(folder, [](const fs::directory_entry& entry) {
        if (!is_kept_key(entry)) remove_entry(entry.path());
    });
}

void wipe_identities(const fs::path& identities) {
    for_each_entry(identities, [](const fs::directory_entry& entry) {
        if (own_type(entry) == fs::file_type::directory) {
            wipe_identity_folder(entry.path());
        } else {
            remove_entry(entry.path());
        }
    });
}

}  // namespace

DataFolderSources DataFolderSources::from_process(fs::path user_data_dir) {
    DataFolderSources sources;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) sources.appimage = appimage;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.is_absolute()) sources.executable = std::move(exe);
    sources.user_data_dir = std::move(user_data_dir);
    return sources;
}

fs::path prepare_data_folder(const DataFolderSources& sources) {
    std::error_code ec;
    if (sources.appimage) {
        fs::path folder = fs::path(*sources.appimage).parent_path() / kDataFolderName;
        if (!create_folder(folder, ec)) {
            throw Error("cannot create the data folder " + folder.string() + ": " +
                        (ec ? ec.message() : std::string("not a folder")));
        }
        return folder;
    }
    if (sources.executable) {
        fs::path folder = sources.executable->parent_path() / kDataFolderName;
        if (create_folder(folder, ec)) return folder;
        log()->info("No data folder beside the executable, using the per-user folder path={} error={}",
                    folder.string(), ec ? ec.message() : std::string("not a folder"));
    }
    if (sources.user_data_dir.empty()) throw Error("no data folder can be determined");
    if (!create_folder(sources.user_data_dir, ec)) {
        throw Error("cannot create the data folder " + sources.user_data_dir.string() + ": " +
                    (ec ? ec.message() : std::string("not a folder")));
    }
    return sources.user_data_dir;
}

bool carry_out_pending_reset(const fs::path& data_dir) {
    std::error_code ec;
    const fs::path marker = data_dir / kResetMarker;
    if (!fs::exists(fs::symlink_status(marker, ec))) return false;
    log()->info("Reset sentinel found \u2014 wiping all app data");
    for_each_entry(data_dir, [](const fs::directory_entry& entry) {
        const fs::path name = entry.path().filename();
        if (name == kResetMarker) return;
        if (name == kKeyFile && is_kept_key(entry)) return;  // the flat layout's key
        if (name == kIdentitiesFolder && own_type(entry) == fs::file_type::directory) {
            wipe_identities(entry.path());
            return;
        }
        remove_entry(entry.path());
    });
    fs::remove(marker, ec);
    return true;
}

}  // namespace nimbrel::desktop::app
