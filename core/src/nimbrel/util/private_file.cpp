#include "nimbrel/util/private_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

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
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr std::string_view kTemporaryMark = ".tmp-";

fs::path temporary_beside(const fs::path& path) {
    std::random_device random;
    fs::path tmp = path;
    tmp += std::string(kTemporaryMark) + std::to_string(::getpid()) + "-" + std::to_string(random());
    return tmp;
}

void write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", path, errno);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace

void make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error("cannot create folder " + folder.string() + ": " + ec.message());
    if (::chmod(folder.c_str(), 0700) != 0) fail("cannot restrict folder", folder, errno);
}

void write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path tmp = temporary_beside(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create", tmp, errno);
    try {
        write_all(fd.get(), bytes, tmp);
        if (::fsync(fd.get()) != 0) fail("cannot sync", tmp, errno);
        if (::close(fd.release()) != 0) fail("cannot close", tmp, errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

void write_new_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("cannot create", path, errno);
    write_all(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) fail("cannot sync", path, errno);
    if (::close(fd.release()) != 0) fail("cannot close", path, errno);
}

void sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("cannot sync folder", folder, errno);
}

std::size_t remove_stale_temporaries(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = path.filename().string() + std::string(kTemporaryMark);
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;  // no folder, nothing left behind
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
        if (::unlink(it->path().c_str()) != 0) fail("cannot remove", it->path(), errno);
        ++removed;
    }
    if (ec) throw Error("cannot list folder " + folder.string() + ": " + ec.message());
    return removed;
}

}  // namespace nimbrel::util
