/*
 * Writes a part through minizip under a temporary name and publishes it with a rename. The
 * constructor creates the file, the add functions append members, and finish closes the directory,
 * patches the end records and moves the file into place. A member passes through open_member,
 * write_chunk and close_member in that order; a minizip failure in one of them sets broken_, after
 * which later adds and finish throw. Checks made before a member begins throw without setting it,
 * so the caller may go on with the part.
 */
#include "nimbrel/export/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::exports {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMark = ".partial-";
// 1980-01-01 00:00:00 in the DOS date and time fields.
constexpr uLong kDosDate = (1u << 21) | (1u << 16);

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

// ZIP_ERRNO means the cause is in errno, which is why callers set errno to 0 before a minizip
// call: a leftover value would otherwise be reported as the cause.
[[noreturn]] void throw_zip(int code) {
    if (code == ZIP_ERRNO && errno != 0) throw_errno(errno);
    throw Error("zip writer error " + std::to_string(code));
}

std::string temp_prefix(const fs::path& final_path) {
    return "." + final_path.filename().string() + std::string(kTempMark);
}

zipFile as_zip(void* z) { return static_cast<zipFile>(z); }

// ZIP fields are little-endian: 0x1234 is stored as 34 12. Higher bits are dropped, which lets
// put32 and put64 pass the whole value and then a shifted one.
void put16(std::uint8_t* p, std::uint64_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint64_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, v);
    put32(p + 4, v >> 32);
}
std::uint64_t get32(const std::uint8_t* p) {
    return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24;
}

void pread_all(int fd, std::uint8_t* buf, std::size_t n, off_t at) {
    // A short count is a failure too, not a reason to read on.
    if (::pread(fd, buf, n, at) != static_cast<ssize_t>(n)) throw_errno(errno != 0 ? errno : EIO);
}
void pwrite_all(int fd, const std::uint8_t* buf, std::size_t n, off_t at) {
    if (::pwrite(fd, buf, n, at) != static_cast<ssize_t>(n)) throw_errno(errno != 0 ? errno : EIO);
}

// The writer adds Zip64 end records only for a directory that starts past
// 4 GiB; a part with more than 65,535 members needs them as well, or its
// member count is cut to 16 bits. Rewrites the end of such a part with them.
void fix_end_records(const fs::path& path, std::uint64_t entries) {
    constexpr std::size_t kEnd = 22, kLocator = 20, kZip64End = 56;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw_errno(errno);
    // Closes the descriptor on every way out, the throws included.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < static_cast<off_t>(kEnd)) throw Error("zip writer left no end record");
    std::uint8_t end[kEnd];
    // The end record is exactly the last 22 bytes because zipClose is given no archive comment,
    // which would follow it.
    pread_all(fd, end, kEnd, size - static_cast<off_t>(kEnd));
    if (get32(end) != 0x06054b50) throw Error("zip writer left no end record");
    if (size >= static_cast<off_t>(kEnd + kLocator)) {
        std::uint8_t loc[kLocator];
        // A Zip64 locator, when there is one, sits directly before the end record and holds the
        // 64-bit offset of the Zip64 end record at its byte 8.
        pread_all(fd, loc, kLocator, size - static_cast<off_t>(kEnd + kLocator));
        if (get32(loc) == 0x07064b50) {
            // The writer made Zip64 records itself: make sure both counts hold.
            const off_t rec = static_cast<off_t>(get32(loc + 8) | get32(loc + 12) << 32);
            // The entry counts for this disk and for the whole archive lie side by side at bytes
            // 24 and 32 of the record, so one 16-byte write sets both.
            std::uint8_t counts[16];
            put64(counts, entries);
            put64(counts + 8, entries);
            pwrite_all(fd, counts, sizeof counts, rec + 24);
            if (entries > 0xffff) {
                // 0xffff in the 16-bit counts sends a reader to the Zip64 record for the real
                // number.
                put16(end + 8, 0xffff);
                put16(end + 10, 0xffff);
                pwrite_all(fd, end, kEnd, size - static_cast<off_t>(kEnd));
            }
            return;
        }
    }
    // Above this the 16-bit field loses the high bits: 70,000 members would read as 4,464.
    if (entries <= 0xffff) return;
    const std::uint64_t dir_size = get32(end + 12);
    const std::uint64_t dir_offset = get32(end + 16);
    // Zero-filled, so the disk numbers not set below stay 0.
    std::uint8_t tail[kZip64End + kLocator + kEnd] = {};
    std::uint8_t* z = tail;
    put32(z, 0x06064b50);
    // The size field leaves out the signature and itself, 12 bytes, so it holds 44.
    put64(z + 4, kZip64End - 12);
    put16(z + 12, 45);
    put16(z + 14, 45);
    put64(z + 24, entries);
    put64(z + 32, entries);
    put64(z + 40, dir_size);
    put64(z + 48, dir_offset);
    std::uint8_t* l = tail + kZip64End;
    put32(l, 0x07064b50);
    // The new Zip64 record starts where the directory ends, in place of the old end record.
    put64(l + 8, dir_offset + dir_size);
    put32(l + 16, 1);
    std::uint8_t* e = l + kLocator;
    // The old end record moves behind the two new ones with its directory size and offset
    // unchanged; just its counts are replaced.
    std::copy(end, end + kEnd, e);
    put16(e + 8, 0xffff);
    put16(e + 10, 0xffff);
    const off_t at = static_cast<off_t>(dir_offset + dir_size);
    // The tail is written over the old end record, so the directory must end exactly there or its
    // entries would be overwritten. The file grows by 76 bytes.
    if (at != size - static_cast<off_t>(kEnd)) throw Error("zip writer left an unexpected end record");
    pwrite_all(fd, tail, sizeof tail, at);
}

}  // namespace

PartWriter::PartWriter(fs::path final_path, std::uint64_t member_limit)
    : final_path_(std::move(final_path)), member_limit_(member_limit) {
    std::array<std::uint8_t, 8> nonce{};
    crypto::random_fill(nonce);
    // The temporary file shares the final folder, so the rename in finish stays within one
    // directory.
    temp_path_ = final_path_.parent_path() / (temp_prefix(final_path_) + util::hex_encode(nonce));
    // O_EXCL fails on a name that already exists, and the mode is in force before any content is
    // written.
    const int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno(errno);
    ::close(fd);
    // The writer opens the file again by name; it keeps the mode set above.
    errno = 0;
    zip_ = zipOpen64(temp_path_.c_str(), APPEND_STATUS_CREATE);
    if (zip_ == nullptr) {
        // Saved first, because unlink may change errno. The cleanup is done here since a
        // constructor that throws never gets its destructor run.
        const int err = errno;
        ::unlink(temp_path_.c_str());
        throw_errno(err != 0 ? err : EIO);
    }
}

PartWriter::~PartWriter() {
    // After finish the temporary name is gone and the handle closed, so there is nothing to undo.
    if (finished_) return;
    if (zip_ != nullptr) zipClose(as_zip(zip_), nullptr);
    ::unlink(temp_path_.c_str());
}

void PartWriter::open_member(std::string_view name, std::uint64_t size) {
    if (broken_ || finished_) throw Error("part file can no longer be written");
    // Both checks come before minizip is touched, so a member over the limit leaves the archive
    // unchanged.
    if (size > member_limit_) throw Error(std::string(kLargeFileMessage));
    zip_fileinfo info{};
    info.dosDate = kDosDate;
    info.internal_fa = 0;
    info.external_fa = 0;
    // minizip needs a terminated string, which a string_view does not promise.
    const std::string n(name);
    errno = 0;
    // The negative window bits give raw deflate without a zlib header, as ZIP members require.
    // With zip64 at 0 the sizes must fit 32 bits, which the default member limit ensures.
    const int rc = zipOpenNewFileInZip4_64(as_zip(zip_), n.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, /*zip64=*/0);
    if (rc != ZIP_OK) {
        broken_ = true;
        throw_zip(rc);
    }
}

void PartWriter::write_chunk(const void* data, std::size_t n) {
    errno = 0;
    const int rc = zipWriteInFileInZip(as_zip(zip_), data, static_cast<unsigned>(n));
    if (rc != ZIP_OK) {
        broken_ = true;
        throw_zip(rc);
    }
}

void PartWriter::close_member() {
    errno = 0;
    const int rc = zipCloseFileInZip(as_zip(zip_));
    if (rc != ZIP_OK) {
        broken_ = true;
        throw_zip(rc);
    }
    // Counts closed members only; finish hands this number to fix_end_records as the true entry
    // count.
    ++entries_;
}

void PartWriter::add(std::string_view name, std::span<const std::uint8_t> bytes) {
    open_member(name, bytes.size());
    constexpr std::size_t kStep = 1u << 30;  // the writer takes 32-bit lengths
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB. Empty input skips the loop and still makes an empty
    // member.
    for (std::size_t at = 0; at < bytes.size(); at += kStep)
        write_chunk(bytes.data() + at, std::min(kStep, bytes.size() - at));
    close_member();
    member_bytes_ += bytes.size();
}

void PartWriter::add(std::string_view name, std::string_view text) {
    add(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// pread takes its own offset, so the descriptor's position is neither used nor moved and add_from
// can start again at 0. Interrupted reads are repeated.
void PartWriter::add_from_fd(std::string_view name, int fd, std::uint64_t size) {
    add_from(name, size, [fd](std::uint8_t* buf, std::size_t n, std::uint64_t at) -> std::size_t {
        while (true) {
            const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw_errno(errno);
        }
    });
}

void PartWriter::add_from(std::string_view name, std::uint64_t size, const FileReader& read) {
    // The checks of open_member are made here as well, so a refused member costs no reading.
    if (broken_ || finished_) throw Error("part file can no longer be written");
    if (size > member_limit_) throw Error(std::string(kLargeFileMessage));
    // A 10 MiB file is handled as 4, 4 and 2 MiB, twice over; one of 1 MiB gets a 1 MiB buffer and
    // is read once.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadBufferBytes)));
    // Fills buf with the bytes at `at`; false when the file ends first.
    auto fill = [&](std::size_t want, std::uint64_t at) {
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = read(buf.data() + got, want - got, at + got);
            if (n == 0) return false;
            got += n;
        }
        return true;
    };
    auto chunk = [&](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    };
    // Every byte is read once before the member begins; a blob that fits the
    // buffer is then written from it.
    for (std::uint64_t at = 0; at < size; at += chunk(at))
        if (!fill(chunk(at), at)) throw Error("blob file shrank while it was read");

    open_member(name, size);
    try {
        for (std::uint64_t at = 0; at < size;) {
            const std::size_t n = chunk(at);
            // When the size equals the buffer's, the first pass left the whole file in it and no
            // second read is made.
            if (size > buf.size() && !fill(n, at)) throw Error("blob file shrank while it was read");
            write_chunk(buf.data(), n);
            at += n;
        }
    } catch (...) {
        // Covers a failed read, which unlike a failed write has not set the flag yet.
        broken_ = true;
        throw;
    }
    close_member();
    member_bytes_ += size;
}

const fs::path& PartWriter::finish() {
    if (broken_) throw Error("part file can no longer be written");
    errno = 0;
    const int rc = zipClose(as_zip(zip_), nullptr);
    // zipClose releases the handle even when it fails, so clearing it keeps the destructor from
    // closing it twice.
    zip_ = nullptr;
    if (rc != ZIP_OK) {
        broken_ = true;
        throw_zip(rc);
    }
    // Has to follow zipClose, which writes the end records, and precede the fsync, so that the
    // patched bytes are synced before the final name appears.
    fix_end_records(temp_path_, entries_);
    const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) throw_errno(err);
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) throw_errno(errno);
    // Set before the folder sync: if that throws, the file already has its final name and the
    // destructor has nothing to remove.
    finished_ = true;
    util::sync_folder(final_path_.parent_path());
    return final_path_;
}

// The prefix contains the full final name, so a call for "a.zip" leaves the temporary files of
// "a.part2.zip" alone. Errors are swallowed: an unreadable folder ends the scan, a file that
// cannot be removed is passed over.
void PartWriter::remove_stale(const fs::path& final_path) {
    const std::string prefix = temp_prefix(final_path);
    std::error_code ec;
    for (fs::directory_iterator it(final_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace nimbrel::exports
