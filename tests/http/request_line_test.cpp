// The request line and the ids in paths: what the server reads of a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/http/request_line.hpp"

namespace nimbrel::http {
namespace {

const std::string kId = "3afc12d52d1b6a7e9f0c4d8b2e1a5f6c7d8e9fa0b1c2d3e4f5a6b7c8d9e0f1a2";

TEST(RequestLine, ReadsTheFirstLineOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<RequestLine> expected;
    };
    const std::vector<Case> cases = {
        {"plain", "GET /p/x HTTP/1.1\r\nHost: a\r\n\r\n", RequestLine{"GET", "/p/x"}},
        {"bare LF", "GET /p/x HTTP/1.1\nHost: a\n\n", RequestLine{"GET", "/p/x"}},
        {"no headers at all", "GET /p/x HTTP/1.0\r\n", RequestLine{"GET", "/p/x"}},
        {"version alone", "GET /p/x HTTP/\r\n", RequestLine{"GET", "/p/x"}},
        {"text after the version", "GET /p/x HTTP/1.1 more\r\n", RequestLine{"GET", "/p/x"}},
        {"a bare CR ends the line", "GET /b/y HTTP/1.1\rjunk", RequestLine{"GET", "/b/y"}},
        {"other methods parse", "HEAD / HTTP/1.1\r\n", RequestLine{"HEAD", "/"}},
        {"a second request is not read", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n", RequestLine{"GET", "/a"}},
        {"non-ASCII UTF-8 in the path", "GET /\xc3\xa9 HTTP/1.1\r\n", RequestLine{"GET", "/\xc3\xa9"}},
        {"no line end", "GET /p/x HTTP/1.1", std::nullopt},
        {"empty", "", std::nullopt},
        {"one blank", "GET /p/x\r\n", std::nullopt},
        {"two blanks in a row", "GET  /p/x HTTP/1.1\r\n", std::nullopt},
        {"version HTTX", "GET /p/x HTTX/1.1\r\n", std::nullopt},
        {"version HTTP without slash", "GET /p/x HTTP\r\n", std::nullopt},
        {"lower-case version", "GET /p/x http/1.1\r\n", std::nullopt},
        {"empty version", "GET /p/x \r\n", std::nullopt},
        {"invalid UTF-8", "GET /\xff HTTP/1.1\r\n", std::nullopt},
        {"overlong UTF-8", "GET /\xc0\xaf HTTP/1.1\r\n", std::nullopt},
        {"UTF-8 surrogate", "GET /\xed\xa0\x80 HTTP/1.1\r\n", std::nullopt},
        {"truncated UTF-8 before the line end", "GET /\xe2\x82 HTTP/1.1\r\n", std::nullopt},
        {"line end only after the buffer's zeros", std::string("GET /p/x HTTP/1.1") + std::string(8, '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_request_line(c.bytes), c.expected) << c.name;
    }
}

TEST(RequestLine, InvalidBytesAfterTheLineDoNotMatter) {
    const std::string bytes = "GET /p/x HTTP/1.1\r\n\xff\xfe\x80";
    EXPECT_EQ(parse_request_line(bytes), (RequestLine{"GET", "/p/x"}));
}

TEST(RequestLine, IdsAreExactlySixtyFourLowerCaseHexDigits) {
    const auto decoded = validate_hex64(kId);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0], 0x3a);
    EXPECT_EQ((*decoded)[1], 0xfc);
    EXPECT_EQ((*decoded)[31], 0xa2);

    std::string upper = kId;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string one_upper = kId;
    one_upper[10] = 'D';
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"63 digits", kId.substr(0, 63)},
        {"65 digits", kId + "0"},
        {"upper case", upper},
        {"one upper-case digit", one_upper},
        {"trailing slash", kId + "/"},
        {"query", kId + "?x=1"},
        {"non-hex letter", kId.substr(0, 63) + "g"},
        {"empty", ""},
        {"blank inside", kId.substr(0, 31) + " " + kId.substr(32)},
    };
    for (const auto& [name, text] : refused) EXPECT_FALSE(validate_hex64(text)) << name;
}

}  // namespace
}  // namespace nimbrel::http
