#include "nimbrel/util/private_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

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

fs::path temporary_beside(const fs::path& path) {
    std::random_device random;
    fs::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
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
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("cannot sync folder", folder, errno);
}

}  // namespace nimbrel::util
