// The public HTTP server's request reader on arbitrary bytes: never crashes,
// and whatever parses is a line of UTF-8 with no CR or LF whose pieces match
// the bytes they came from; an id that validates writes back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/http/request_line.hpp"
#include "nimbrel/types/ids.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto line = nimbrel::http::parse_request_line(bytes);
    if (line) {
        const std::string prefix = line->method + " " + line->path + " ";
        if (bytes.substr(0, prefix.size()) != prefix) std::abort();
        if (line->method.find_first_of(" \r\n") != std::string::npos) std::abort();
        if (line->path.find_first_of(" \r\n") != std::string::npos) std::abort();
        if (!nimbrel::http::is_utf8(line->method) || !nimbrel::http::is_utf8(line->path)) std::abort();
        if (bytes.substr(prefix.size(), 5) != "HTTP/") std::abort();
        if (line->path.size() >= 3) {
            if (const auto id = nimbrel::http::validate_hex64(std::string_view(line->path).substr(3))) {
                if (nimbrel::types::id_to_hex(*id) != line->path.substr(3)) std::abort();
            }
        }
    }
    if (const auto id = nimbrel::http::validate_hex64(bytes)) {
        if (nimbrel::types::id_to_hex(*id) != bytes) std::abort();
    }
    return 0;
}
