// Golden files beside a test source: `golden_file(__FILE__, name)` reads
// data/<name> next to that source. __FILE__ is relative to the build folder
// when the compiler cache rewrote it; the test program lives in its tests/
// folder, so the path is resolved from the program's own place.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbrel::test {

inline std::string golden_file(const std::string& source, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(source).parent_path();
    if (!dir.is_absolute()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) dir = (exe.parent_path().parent_path() / dir).lexically_normal();
    }
    std::ifstream in(dir / "data" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace nimbrel::test
