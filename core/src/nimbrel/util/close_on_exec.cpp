#include "nimbrel/util/close_on_exec.hpp"

#include <fcntl.h>

namespace nimbrel::util {

void close_on_exec(int fd) noexcept {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace nimbrel::util
