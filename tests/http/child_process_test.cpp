// A child process started while the node serves inherits none of its
// sockets: the HTTP listener, a connection it accepted, and the QUIC
// endpoint's UDP socket stay the node's own, so that a closed node's ports
// are free again even while processes it outlived still run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http/server_fixture.hpp"
#include "nimbrel/transport/udp_socket.hpp"

extern char** environ;

namespace nimbrel::http::test {
namespace {

// The sockets a child process started now holds, as the targets of its
// descriptors' links ("socket:[inode]").
std::vector<std::string> sockets_a_child_inherits() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned != 0) return {"no child"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> sockets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("socket:", 0) == 0) sockets.push_back(line);
    }
    return sockets;
}

class ChildProcess : public ServerTest {};

TEST_F(ChildProcess, InheritsNoSocketOfTheServerOrTheEndpoint) {
    start_server();
    transport::UdpSocket quic(io.get_executor(),
                              transport::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // A connection the server accepted and is serving.
    auto client = connect_from("127.0.0.2");
    ASSERT_TRUE(await_slots(1));
    EXPECT_EQ(sockets_a_child_inherits(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nimbrel::http::test
