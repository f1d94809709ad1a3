#include "nimbrel/identity/staged_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>

#include "nimbrel/crypto/sodium_init.hpp"
#include "nimbrel/identity/layout.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".staging-identity-";

fs::path fresh_staging_path(const fs::path& base_dir) {
    crypto::require_sodium();
    std::uint8_t random[8];
    randombytes_buf(random, sizeof random);
    return base_dir / (std::string(kStagingPrefix) + util::hex_encode(random));
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace flag: a plain rename still
        // never replaces a folder that holds anything, and the test before
        // it covers files.
        if (entry_exists(to)) return false;
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        err = errno;
        if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR) return false;
    }
    throw Error("cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(err));
}

void write_new_identity_folder(const fs::path& base_dir, std::string_view folder_name,
                               std::span<const std::uint8_t> key_bytes, std::string_view meta_json) {
    if (!id_of_folder_name(folder_name)) {
        throw Error("invalid identity folder name " + std::string(folder_name));
    }
    const fs::path identities = base_dir / kIdentitiesFolder;
    const fs::path target = identities / folder_name;
    const std::string exists_message = "Identity " + std::string(folder_name.substr(0, 12)) + " already exists";
    util::make_private_folder(identities);
    if (entry_exists(target)) throw Error(exists_message);

    const fs::path staging = fresh_staging_path(base_dir);
    try {
        util::make_private_folder(staging);
        util::write_new_private_file(staging / kKeyFile, key_bytes);
        util::write_new_private_file(
            staging / kMetaFile,
            {reinterpret_cast<const std::uint8_t*>(meta_json.data()), meta_json.size()});
        util::sync_folder(staging);
        if (!rename_without_replacing(staging, target)) throw Error(exists_message);
    } catch (...) {
        remove_quietly(staging);
        throw;
    }
    util::sync_folder(identities);
    util::sync_folder(base_dir);
}

std::size_t remove_stale_staging(const fs::path& base_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(base_dir, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (remove_ec) throw Error("cannot remove " + it->path().string() + ": " + remove_ec.message());
        ++removed;
    }
    if (ec) throw Error("cannot list folder " + base_dir.string() + ": " + ec.message());
    return removed;
}

}  // namespace nimbrel::identity
