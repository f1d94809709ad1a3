// A network namespace of the test's own: its loopback up with documentation
// addresses on it, nft rules of the test, and code run inside it on a
// thread of its own (every socket that thread opens, and every thread it
// starts, lives there). Tests skip when they cannot make one: not root, or
// no network namespaces here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace nimbrel::http::test {

class Netns {
public:
    Netns() {
        static std::atomic<int> counter{0};
        name_ = "nh" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    }
    ~Netns() {
        if (up_) std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    }
    Netns(const Netns&) = delete;

    // Empty when the namespace is up; otherwise why not (`skip`: it cannot exist here).
    std::string up(bool& skip) {
        skip = false;
        if (::geteuid() != 0) {
            skip = true;
            return "network namespaces need root";
        }
        remove_stale();
        if (std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
            skip = true;
            return "network namespaces are unavailable here";
        }
        up_ = true;
        if (exec("ip link set lo up") != 0) return "cannot bring the namespace's loopback up";
        return {};
    }

    // Runs `command` inside the namespace; its exit status.
    int exec(const std::string& command) const {
        return std::system(("ip netns exec " + name_ + " " + command).c_str());
    }

    // The output of `command` inside the namespace.
    std::string output(const std::string& command) const {
        std::string text;
        if (FILE* p = ::popen(("ip netns exec " + name_ + " " + command).c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
            ::pclose(p);
        }
        return text;
    }

    // Packets counted by the nft rule whose comment is `comment`, or -1.
    long counter(const std::string& comment) const {
        const std::string rules = output("nft list ruleset");
        const std::regex rule("counter packets ([0-9]+) bytes [0-9]+[^\\n]*comment \"" + comment + "\"");
        std::smatch m;
        if (!std::regex_search(rules, m, rule)) return -1;
        return std::stol(m[1]);
    }

    void in(const std::function<void()>& fn) const {
        std::exception_ptr error;
        const std::string path = "/run/netns/" + name_;
        std::thread t([&] {
            try {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throw std::runtime_error("cannot open " + path);
                const int rc = ::setns(fd, CLONE_NEWNET);
                ::close(fd);
                if (rc != 0) throw std::runtime_error("setns failed for " + path);
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        });
        t.join();
        if (error) std::rethrow_exception(error);
    }

private:
    // Namespaces of test programs that died before removing theirs.
    static void remove_stale() {
        std::string names;
        if (FILE* p = ::popen("ip netns list 2>/dev/null", "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) names.append(buffer, n);
            ::pclose(p);
        }
        const std::regex ours("^nh([0-9]+)-[0-9]+");
        std::size_t at = 0;
        while (at < names.size()) {
            const auto end = names.find('\n', at);
            const std::string line = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? names.size() : end + 1;
            std::smatch m;
            if (!std::regex_search(line, m, ours)) continue;
            if (::kill(std::stoi(m[1]), 0) == 0 || errno != ESRCH) continue;
            std::system(("ip netns del " + m[0].str() + " >/dev/null 2>&1").c_str());
        }
    }

    std::string name_;
    bool up_ = false;
};

}  // namespace nimbrel::http::test
