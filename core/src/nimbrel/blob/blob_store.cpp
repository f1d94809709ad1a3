/*
 * Keeps each blob as one file named by its id in hex, inside a folder named by the first two
 * digits. A write goes to a temporary file in that same folder, is synced, and then takes its
 * final name, so readers see no half-written blob. Ids are taken as given: the bytes are not
 * hashed here. Opening the store creates the base folder and clears leftover temporary files. A
 * delivery budget, driven by the store's clock, is kept beside the files.
 */
#include "nimbrel/blob/blob_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::blob {
namespace {

namespace fs = std::filesystem;

// Blob names are pure hex, so a name with this prefix cannot be mistaken for a blob.
constexpr std::string_view kTempPrefix = ".partial-";

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

[[noreturn]] void throw_code(const std::error_code& ec) { throw Error(ec.message()); }

// Any stat failure counts as absent, not just a missing file.
bool exists_at(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Owns one descriptor and closes it on scope exit. A negative value from a failed open is allowed
// and left alone; copying is barred because two owners would close it twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// A write may take only part of the data: if 4096 of 10000 bytes go through, the next call starts
// at offset 4096 with 5904 left. An interrupted call is simply repeated.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Moves the finished temporary file to its name unless a file is already
// there; false when one was.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // These two codes mean the flag or the call is unsupported, so the hard link is tried; other
    // errors are real failures.
    if (errno != EINVAL && errno != ENOSYS) throw_errno(errno);
    // File systems without the flag: a hard link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        // A failed unlink does no harm to the result, since the file already has its final name;
        // the leftover is cleared at the next open().
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != ENOTSUP) throw_errno(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
    return true;
}

// Syncing a file does not guarantee that its name in the folder is on disk, so the folder is
// synced separately.
void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_errno(errno);
    if (::fsync(dir.get()) != 0) throw_errno(errno);
}

// Temporary files of writes that a crash interrupted.
void remove_stale_partials(const fs::path& base) {
    std::error_code ec;
    // Cleanup is best effort: the error_code overloads end a loop on an unreadable folder instead
    // of throwing, so open() still succeeds.
    for (fs::directory_iterator dir(base, ec), end; !ec && dir != end; dir.increment(ec)) {
        if (!dir->is_directory(ec)) continue;
        std::error_code ec2;
        for (fs::directory_iterator f(dir->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
            if (f->path().filename().string().starts_with(kTempPrefix)) {
                std::error_code ignored;
                fs::remove(f->path(), ignored);
            }
        }
    }
}

}  // namespace

BlobStore::BlobStore(fs::path base_dir, std::shared_ptr<runtime::Clock> clock)
    : base_dir_(std::move(base_dir)), clock_(std::move(clock)) {}

std::shared_ptr<BlobStore> BlobStore::open(const fs::path& data_dir, std::shared_ptr<runtime::Clock> clock) {
    fs::path base = data_dir / "blobs";
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) throw_code(ec);
    // Runs before the store is handed out, so none of its own writes are in progress. Another
    // store writing under the same folder would lose its temporary files.
    remove_stale_partials(base);
    return std::make_shared<BlobStore>(std::move(base), std::move(clock));
}

fs::path BlobStore::blob_path(Id id) const {
    const std::string hex = util::hex_encode(id);
    // An id starting with bytes 3a fc lives at blobs/3a/3afc..., which spreads the files over at
    // most 256 folders.
    return base_dir_ / hex.substr(0, 2) / hex;
}

std::optional<fs::path> BlobStore::file_path(Id id) const {
    fs::path p = blob_path(id);
    if (!exists_at(p)) return std::nullopt;
    return p;
}

bool BlobStore::has(Id id) const { return exists_at(blob_path(id)); }

std::optional<crypto::Bytes> BlobStore::get(Id id) const {
    const fs::path p = blob_path(id);
    // Opened without a stat first: a blob deleted meanwhile is simply absent.
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw_errno(errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_errno(errno);
    crypto::Bytes out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Only a zero read ends the loop. A 100-byte file fills the buffer, which then grows to 65636
    // so that a second read can return 0, and is cut back to 100. An empty file gives empty bytes,
    // not none.
    while (true) {
        if (done == out.size()) out.resize(out.size() + 65536);  // the file grew since fstat
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

bool BlobStore::store(Id id, std::span<const std::uint8_t> bytes) {
    const fs::path final_path = blob_path(id);
    if (exists_at(final_path)) return false;
    std::error_code ec;
    const bool new_folder = fs::create_directories(final_path.parent_path(), ec);
    if (ec) throw_code(ec);
    // Makes the new two-digit folder's own entry durable before a blob is placed in it.
    if (new_folder) sync_folder(base_dir_);

    crypto::Key32 nonce;
    // Eight random bytes give each write its own temporary name, so two writers of one blob do not
    // share a file; O_EXCL turns a clash into an error.
    crypto::random_fill(std::span<std::uint8_t>(nonce).first<8>());
    const fs::path temp = final_path.parent_path() /
                          (std::string(kTempPrefix) + util::hex_encode(std::span(nonce).first<8>()));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_errno(errno);
    try {
        write_all(fd.get(), bytes);
        // The bytes are on disk before the name appears, so a crash leaves
        // either no blob or the whole blob.
        if (::fsync(fd.get()) != 0) throw_errno(errno);
        // Closed by hand because close can report a late write error, which the destructor would
        // ignore. release() comes first so that the descriptor is not closed twice.
        if (::close(fd.release()) != 0) throw_errno(errno);
        // Another writer may have stored the same blob since the check at the top; that one stays
        // and this copy is discarded.
        if (!rename_no_replace(temp, final_path)) {
            ::unlink(temp.c_str());
            return false;
        }
        // The new name itself is on disk before the blob counts as stored.
        sync_folder(final_path.parent_path());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return true;
}

bool BlobStore::delete_blob(Id id) {
    // Unlinked without a stat first: a blob already gone is simply absent.
    const fs::path p = blob_path(id);
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Reached only for errors other than absence, such as denied permission.
    throw_errno(errno);
}

void BlobStore::set_delivery_budget(std::uint64_t bytes_per_hour) { budget_.set(bytes_per_hour, clock_->now_ms()); }

bool BlobStore::consume_delivery_budget(std::uint64_t bytes) { return budget_.consume(bytes, clock_->now_ms()); }

}  // namespace nimbrel::blob
