// Test-side handles of end-to-end runs: a temporary folder removed with
// everything in it, and one test node process per handle, driven by JSON
// lines. A handle that goes out of scope kills its process (SIGKILL) and
// reaps it, so a failing test leaves no process behind; a process also dies
// with the test program (parent-death signal).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::e2e::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (fs::temp_directory_path() / "nimbrel-e2e-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The test node program, built beside the test program that starts it. Found
// at run time, so that no source carries the build folder's path and every
// checkout compiles the same objects (the compiler cache reuses them).
inline const std::string& node_program() {
    static const std::string path = [] {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) throw std::runtime_error("cannot find the test program: " + ec.message());
        return (self.parent_path() / "nimbrel_e2e_node").string();
    }();
    return path;
}

// An installation's data folder, for a node started the way the
// application starts (--data): the active identity's node.
struct DataFolder {
    fs::path path;
};

class NodeProcess {
public:
    // Starts the node on `folder` bound to `bind` (ip or ip:port on
    // loopback), with `extra` arguments after those, and waits for its
    // ready line.
    NodeProcess(const fs::path& folder, const std::string& bind, std::chrono::milliseconds start_limit = 60s,
                std::vector<std::string> extra = {})
        : NodeProcess("--dir", folder, bind, start_limit, std::move(extra)) {}
    NodeProcess(const DataFolder& data, const std::string& bind, std::chrono::milliseconds start_limit = 60s,
                std::vector<std::string> extra = {})
        : NodeProcess("--data", data.path, bind, start_limit, std::move(extra)) {}

private:
    NodeProcess(const char* folder_flag, const fs::path& folder, const std::string& bind,
                std::chrono::milliseconds start_limit, std::vector<std::string> extra)
        : log_path_(folder.string() + ".log") {
        // A node that died must fail the write, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        const std::string& program = node_program();
        const std::string dir = folder.string();
        int in_pipe[2];
        int out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log_fd >= 0) ::dup2(log_fd, 2);
            std::vector<const char*> argv{program.c_str(), folder_flag, dir.c_str(), "--bind", bind.c_str()};
            for (const auto& a : extra) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
        try {
            const json ready = read_reply(start_limit);
            if (!ready.value("ok", false)) throw std::runtime_error("node did not start: " + ready.dump());
            node_id = ready.at("node_id").get<std::string>();
            posting_id = ready.at("posting_id").get<std::string>();
            addr = ready.at("addr").get<std::string>();
        } catch (...) {
            // No destructor runs for a handle that was never made.
            close_all();
            throw;
        }
    }

public:

    ~NodeProcess() { close_all(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Writes one command without waiting for its reply.
    void send(const json& cmd) {
        const std::string line = cmd.dump() + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("node input closed");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next reply line; a reply not in time or a process that ended
    // fails with the tail of the node's log.
    json read_reply(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("no reply in time; log tail:\n" + log_tail());
            pollfd p{from_child_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("node ended; log tail:\n" + log_tail());
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    json call(const json& cmd, std::chrono::milliseconds limit = 60s) {
        send(cmd);
        return read_reply(limit);
    }

    // A call that must succeed.
    json ok(const json& cmd, std::chrono::milliseconds limit = 60s) {
        json r = call(cmd, limit);
        if (!r.value("ok", false)) throw std::runtime_error(cmd.dump() + " failed: " + r.dump());
        return r;
    }

    // End of input: the node closes itself; killed when it takes too long.
    void quit(std::chrono::milliseconds limit = 20s) {
        if (pid_ <= 0) return;
        ::close(to_child_);
        to_child_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill9();
    }

    void kill9() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

    std::string log_tail(std::size_t bytes = 4000) const {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string all = ss.str();
        return all.size() > bytes ? all.substr(all.size() - bytes) : all;
    }

    // Mesh link to `peer` and a follow of its default persona.
    void connect_and_follow(const NodeProcess& peer) {
        ok({{"cmd", "follow"}, {"id", peer.posting_id}});
        ok({{"cmd", "connect"}, {"peer", peer.node_id}, {"addr", peer.addr}});
    }

    std::string node_id;
    std::string posting_id;
    std::string addr;

private:
    void close_all() {
        kill9();
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        to_child_ = from_child_ = -1;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::string log_path_;
};

}  // namespace nimbrel::e2e::test
