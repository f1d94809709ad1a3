// What the export, import and reset command tests share: posts with blobs
// made through the post commands, an export through export_data into a
// folder and a stand-in $HOME for the time of a test (the shared helpers of
// support/test_helpers.hpp beside them).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/export/format.hpp"
#include "nimbrel/util/base64.hpp"
#include "node/support/nodes_fixture.hpp"
#include "support/command_fixture.hpp"
#include "support/test_helpers.hpp"

namespace nimbrel::desktop::testing::data {

namespace fs = std::filesystem;

inline Json file_of(const std::string& bytes, const std::string& mime) {
    return Json::array({util::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}), mime});
}

// Posts of the default persona: one of text alone, and one more with one
// blob each for `blobs` of them.
inline void make_posts(CommandFixture& f, int blobs) {
    static std::atomic<int> made{0};
    f.ok("create_post", {{"content", "text alone"}});
    for (int i = 0; i < blobs; ++i) {
        // Bytes of their own, so that no two blobs share an id.
        const std::string bytes = "blob bytes " + std::to_string(made++) + " of " + hex(f.node()->node_id);
        f.ok("create_post_with_files",
             {{"content", "with blob " + std::to_string(i)}, {"files", Json::array({file_of(bytes, "text/plain")})}});
    }
}

// The first part of the archive export_data writes into `dir`.
inline fs::path export_archive(CommandFixture& f, const std::string& scope, const fs::path& dir) {
    f.ok("export_data", {{"scope", scope}, {"outputDir", dir.string()}});
    return exports::part_file_name(dir, exports::base_name(f.node()->node_id), 0);
}

// $HOME as a test sets it, put back as it was when the test ends.
class ScopedHome {
public:
    explicit ScopedHome(const std::optional<std::string>& home) {
        if (const char* was = std::getenv("HOME")) was_ = was;
        if (home) setenv("HOME", home->c_str(), 1);
        else unsetenv("HOME");
    }
    ~ScopedHome() {
        if (was_) setenv("HOME", was_->c_str(), 1);
        else unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> was_;
};

}  // namespace nimbrel::desktop::testing::data
