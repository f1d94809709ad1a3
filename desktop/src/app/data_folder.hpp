// Where the application keeps its data, and the wipe a reset asked for.
//
// The data folder is "nimbrel-data" beside the file that APPIMAGE names when
// that variable is set, else "nimbrel-data" beside the executable, else the
// per-user application-data folder itself. A folder beside the executable
// that cannot be created (a system-wide installation) gives way to the
// per-user folder; a folder beside APPIMAGE that cannot be created fails.
//
// A pending reset (the marker ".reset" in the data folder) keeps every
// identity's key file, the flat layout's and each `identities/<id>/` one,
// and removes everything else, the marker last. It follows no symbolic link:
// a link, also one standing for an identity folder, is removed as a link, so
// nothing outside the data folder changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel::desktop::app {

inline constexpr const char* kDataFolderName = "nimbrel-data";
inline constexpr const char* kResetMarker = ".reset";

// What the choice is made from; read from the process by from_process().
struct DataFolderSources {
    std::optional<std::string> appimage;          // APPIMAGE, when set and not empty
    std::optional<std::filesystem::path> executable;  // the running program, when known
    std::filesystem::path user_data_dir;          // the per-user application-data folder

    // APPIMAGE from the environment and the executable from /proc/self/exe.
    static DataFolderSources from_process(std::filesystem::path user_data_dir);
};

// Chooses the data folder and creates it with its missing parents. Throws
// nimbrel::Error naming the folder when the chosen folder cannot be created.
std::filesystem::path prepare_data_folder(const DataFolderSources& sources);

// Carries out a pending reset in `data_dir`; false when none was asked for.
// Entries that cannot be read or removed are left and the wipe goes on.
bool carry_out_pending_reset(const std::filesystem::path& data_dir);

}  // namespace nimbrel::desktop::app
