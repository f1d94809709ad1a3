/*
 * Wraps libzip for read-only use. ZipReader owns the open archive, and each read opens one member
 * through the local Member guard, which closes it again on every way out. Both read and stream
 * loop over Member::next until it returns 0, and libzip's failures become Error with its own text.
 */
#include "nimbrel/import/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>  // libzip

#include <cerrno>
#include <system_error>

#include "nimbrel/util/error.hpp"

namespace nimbrel::imports {
namespace {

constexpr std::size_t kChunk = 1u << 20;

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

// An open member, valid only while the archive it came from is open. A throwing constructor runs
// no destructor, but then f is null and there is nothing to close.
struct Member {
    explicit Member(::zip* za, std::uint64_t index) : f(zip_fopen_index(za, index, 0)) {
        if (f == nullptr) throw Error(zip_strerror(za));
    }
    ~Member() {
        if (f != nullptr) zip_fclose(f);
    }
    // 0 at the end; a read or CRC failure throws.
    std::size_t next(std::uint8_t* buf, std::size_t n) {
        const zip_int64_t got = zip_fread(f, buf, n);
        if (got < 0) throw Error(zip_file_strerror(f));
        return static_cast<std::size_t>(got);
    }
    zip_file_t* f;
};

}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno);
    int code = 0;
    // On success the archive owns the descriptor; on failure it is still ours, which is why only
    // that branch closes it.
    za_ = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (za_ == nullptr) {
        ::close(fd);
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw Error(text);
    }
}

ZipReader::~ZipReader() {
    // Discard closes without writing anything back, as nothing was changed.
    if (za_ != nullptr) zip_discard(za_);
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
    // libzip wants a terminated string, which a string_view need not be.
    const std::string n(name);
    // Flags 0: exact and case-sensitive, through the reader's hash of names.
    const zip_int64_t i = zip_name_locate(za_, n.c_str(), 0);
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

std::uint64_t ZipReader::require(std::string_view name) const {
    auto i = find(name);
    if (!i) throw Error(std::string(kMemberNotFound));
    return *i;
}

std::vector<std::uint8_t> ZipReader::read(std::uint64_t index, std::uint64_t max) const {
    Member m(za_, index);
    std::vector<std::uint8_t> out;
    std::uint8_t buf[64 * 1024];
    while (true) {
        const std::size_t n = m.next(buf, sizeof buf);
        if (n == 0) break;
        // Tested before the insert, so out never grows past max: with max 100, a member of 100
        // bytes passes and one of 101 throws.
        if (out.size() + n > max) throw Error("archive member exceeds " + std::to_string(max) + " bytes");
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string ZipReader::read_text(std::uint64_t index, std::uint64_t max) const {
    auto bytes = read(index, max);
    return std::string(bytes.begin(), bytes.end());
}

void ZipReader::stream(std::uint64_t index, const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    Member m(za_, index);
    std::vector<std::uint8_t> buf(kChunk);
    while (true) {
        const std::size_t n = m.next(buf.data(), buf.size());
        if (n == 0) break;
        sink(std::span<const std::uint8_t>(buf.data(), n));
    }
}

std::uint64_t ZipReader::member_count() const {
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace nimbrel::imports
