/*
 * Streams one blob to disk while hashing it, and files it under its id only if the hash matches. A
 * writer goes through `write` any number of times, then `seal`, then `commit`, in that order;
 * `fd_`, `sealed_` and `done_` record how far it has come. While `done_` is false the writer still
 * owns the temporary file, and its destruction removes it. `store_verified` runs the whole
 * sequence for bytes already in memory.
 */
#include "nimbrel/blob/verified_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::blob {
namespace {

namespace fs = std::filesystem;

// The prefix BlobStore::open clears in every subfolder.
constexpr std::string_view kTempPrefix = ".partial-";

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

// True when `from` has taken the name `to`, false when `to` already exists; other failures throw.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // EINVAL and ENOSYS mean the no-replace rename is not supported here. A hard link serves
    // instead, since it too refuses a name that exists.
    if (errno != EINVAL && errno != ENOSYS) throw_errno(errno);
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    throw_errno(errno);
}

}  // namespace

VerifiedBlobWriter::VerifiedBlobWriter(const BlobStore& store, const types::BlobId& id)
    : final_path_(store.blob_path(id)), id_(id) {
    std::error_code ec;
    const bool new_folder = fs::create_directories(final_path_.parent_path(), ec);
    if (ec) throw Error(ec.message());
    // A new subfolder's own entry lives in the base folder, so that folder is synced too; `commit`
    // syncs only the subfolder.
    if (new_folder) util::sync_folder(store.base_dir());
    std::array<std::uint8_t, 8> nonce{};
    crypto::random_fill(nonce);
    temp_path_ = final_path_.parent_path() / (std::string(kTempPrefix) + util::hex_encode(nonce));
    // O_EXCL makes a name already in use an error, so two writers never share a temporary file.
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno(errno);
    blake3_hasher_init(&hasher_);
}

VerifiedBlobWriter::VerifiedBlobWriter(VerifiedBlobWriter&& o) noexcept
    : final_path_(std::move(o.final_path_)),
      temp_path_(std::move(o.temp_path_)),
      id_(o.id_),
      hasher_(o.hasher_),
      fd_(o.fd_),
      size_(o.size_),
      sealed_(o.sealed_),
      done_(o.done_) {
    // The source gives up the descriptor and the duty to clean up, or its destructor would remove
    // the file now held here.
    o.fd_ = -1;
    o.done_ = true;
}

VerifiedBlobWriter& VerifiedBlobWriter::operator=(VerifiedBlobWriter&& o) noexcept {
    if (this == &o) return *this;
    // This must come before the members are overwritten, or the old descriptor and temporary file
    // would be lost.
    if (!done_) discard();
    final_path_ = std::move(o.final_path_);
    temp_path_ = std::move(o.temp_path_);
    id_ = o.id_;
    hasher_ = o.hasher_;
    fd_ = o.fd_;
    size_ = o.size_;
    sealed_ = o.sealed_;
    done_ = o.done_;
    o.fd_ = -1;
    o.done_ = true;
    return *this;
}

VerifiedBlobWriter::~VerifiedBlobWriter() {
    if (!done_) discard();
}

void VerifiedBlobWriter::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    done_ = true;
}

void VerifiedBlobWriter::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw Error("blob file already closed");
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
    std::size_t at = 0;
    // The system may take only part of a chunk: if 4 of 10 bytes are written, the next round
    // offers the remaining 6 from offset 4.
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        at += static_cast<std::size_t>(n);
    }
    size_ += bytes.size();
}

bool VerifiedBlobWriter::seal() {
    if (fd_ < 0) throw Error("blob file already closed");
    types::BlobId got{};
    blake3_hasher_finalize(&hasher_, got.data(), got.size());
    if (got != id_) {
        discard();
        return false;
    }
    // The contents are synced before `commit` gives them the final name, so that name does not
    // appear ahead of its data.
    if (::fsync(fd_) != 0) throw_errno(errno);
    // `fd_` is cleared before closing, so that after a failed close `discard` does not close the
    // same number twice.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno);
    sealed_ = true;
    return true;
}

bool VerifiedBlobWriter::commit() {
    if (!sealed_ || done_) throw Error("blob file not sealed");
    const bool moved = rename_no_replace(temp_path_, final_path_);
    if (!moved) ::unlink(temp_path_.c_str());
    // Set only once the temporary name is gone; if the rename throws, the destructor still removes
    // the file.
    done_ = true;
    // The new name is on disk before anything refers to the blob.
    if (moved) util::sync_folder(final_path_.parent_path());
    return moved;
}

bool store_verified(const BlobStore& store, const types::BlobId& id, std::span<const std::uint8_t> bytes) {
    // Only a shortcut that saves the write: a blob stored in the meantime is caught by the
    // no-replace rename in `commit`.
    if (store.has(id)) return false;
    VerifiedBlobWriter w(store, id);
    w.write(bytes);
    if (!w.seal()) return false;
    return w.commit();
}

}  // namespace nimbrel::blob
