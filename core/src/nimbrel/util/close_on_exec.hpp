// Descriptors that no child process inherits. The sockets of this library
// are opened without close-on-exec (the networking library does not set it),
// and the desktop's web engine starts its helper processes keeping every
// descriptor that lacks the flag: a node's sockets would stay open in those
// processes after the node closed, and the next node could not bind its port.
#pragma once

namespace nimbrel::util {

// Sets FD_CLOEXEC on `fd`; a descriptor that is not open is left alone.
void close_on_exec(int fd) noexcept;

}  // namespace nimbrel::util
