// The NAT lab for tests: builds the namespaces of natlab.sh once per test
// program under a prefix of its own (so test programs run side by side),
// tears them down at the end, and runs code inside one of its namespaces.
// Tests skip only when the lab cannot exist here: not root, or no network
// namespaces; any other failure to build it fails the test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nimbrel::natlab {

// natlab.sh beside this header. __FILE__ is relative to the build folder when
// the compiler cache rewrote it; the test programs live in its tests/ folder.
inline std::string script_path() {
    if (const char* given = std::getenv("NATLAB_SCRIPT")) return given;
    std::string here = __FILE__;
    std::string dir = here.substr(0, here.rfind('/'));
    if (!dir.empty() && dir[0] != '/') {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) dir = (exe.parent_path().parent_path() / dir).lexically_normal().string();
    }
    return dir + "/natlab.sh";
}

class Lab {
public:
    // "nl<tag><pid>-": natlab.sh gc removes it once this process is gone.
    explicit Lab(const std::string& tag) : prefix_("nl" + tag + std::to_string(::getpid()) + "-") {}

    // Empty when the lab is up; otherwise why it is not (and whether that is a skip).
    std::string up(bool& skip) {
        skip = false;
        if (::geteuid() != 0) {
            skip = true;
            return "the NAT lab needs root (network namespaces)";
        }
        std::string probe = prefix_ + "probe";
        if (std::system(("ip netns add " + probe + " >/dev/null 2>&1").c_str()) != 0) {
            skip = true;
            return "network namespaces are unavailable here";
        }
        std::system(("ip netns del " + probe).c_str());
        std::system((script_path() + " gc").c_str());
        if (run("up") != 0) return "natlab.sh up failed (see its output above)";
        up_ = true;
        return {};
    }

    void down() {
        if (up_) run("down");
        up_ = false;
    }

    int run(const std::string& args) const {
        std::string cmd = "NATLAB_PREFIX=" + prefix_ + " " + script_path() + " " + args;
        return std::system(cmd.c_str());
    }

    // Runs `fn` on a thread inside the namespace `name` ("h-full", "inet"):
    // every socket it opens, and every thread it starts, lives there.
    void in_netns(const std::string& name, const std::function<void()>& fn) const {
        std::exception_ptr error;
        std::string path = "/run/netns/" + prefix_ + name;
        std::thread t([&] {
            try {
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throw std::runtime_error("cannot open " + path);
                int rc = ::setns(fd, CLONE_NEWNET);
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

    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    bool up_ = false;
};

// A suite whose tests share one lab. Each test starts with a check that it is up.
template <const char* Tag>
class LabSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab_ = new Lab(Tag);
        why_not_ = lab_->up(skip_);
    }
    static void TearDownTestSuite() {
        lab_->down();
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        if (skip_) GTEST_SKIP() << why_not_;
        ASSERT_TRUE(why_not_.empty()) << why_not_;
    }
    static Lab& lab() { return *lab_; }

private:
    static inline Lab* lab_ = nullptr;
    static inline bool skip_ = false;
    static inline std::string why_not_;
};

}  // namespace nimbrel::natlab
