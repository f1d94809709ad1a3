// Fork-and-kill helpers: a child process does storage work and reports each
// step it finished through a pipe; the parent kills it with SIGKILL at a
// chosen report, never after a chosen time, so a round tests the same thing on
// a fast machine and a slow one. NIMBREL_KILL_ROUNDS sets the number of
// rounds (a few in CI; the bench script asks for many more).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace nimbrel::storage::testing {

inline int kill_rounds(int ci_default) {
    const char* env = std::getenv("NIMBREL_KILL_ROUNDS");
    if (!env || !*env) return ci_default;
    const int n = std::atoi(env);
    return n > 0 ? n : ci_default;
}

// Runs work(report) in a child; report(value) tells the parent one more step
// is done. The child is killed once `kill_after` reports have arrived (or ends
// by itself). Returns every value reported before the child died.
inline std::vector<std::uint32_t> run_and_kill(const std::function<void(const std::function<void(std::uint32_t)>&)>& work,
                                               std::size_t kill_after) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        try {
            work([&](std::uint32_t value) {
                if (::write(fds[1], &value, sizeof value) != sizeof value) ::_exit(3);
            });
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::uint32_t> reported;
    std::uint32_t value = 0;
    bool killed = false;
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
        reported.push_back(value);
        if (!killed && reported.size() >= kill_after) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    // Reports written before the kill are still read above, up to end of file.
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
    return reported;
}

}  // namespace nimbrel::storage::testing
