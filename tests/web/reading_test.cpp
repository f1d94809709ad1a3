// The web handler's pure readers and writers: the header lookup and the
// browser's address, the post and blob paths, the Location writer and the
// response heads, as tables of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/web/header.hpp"
#include "nimbrel/web/location.hpp"
#include "nimbrel/web/path.hpp"
#include "nimbrel/web/writer.hpp"

namespace nimbrel::web {
namespace {

using Opt = std::optional<std::string>;

// Copies the view into an owned string for comparison and keeps "no value" apart from an empty
// one: a header that is absent gives nullopt, a header without a value gives "".
Opt as_opt(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }

TEST(HeaderLookup, FindsTheFirstMatchingPieceByItsLowerCasedUntrimmedKey) {
    struct Case {
        std::string request;
        std::string name;
        Opt want;
    };
    // The request line brings its own CRLF, so line + "\r\n" is a request without headers.
    const std::string line = "GET /p/x HTTP/1.1\r\n";
    // The rows follow from cutting the text at each CRLF and each piece at its first ':'. The key
    // is lower-cased but keeps its blanks, so " Host" is not "host", while the value loses the
    // blanks around it. In "A: 1\nHost: 2" the bare LF stays inside the value of "a", and no
    // "host" piece exists.
    const std::vector<Case> cases = {
        {line + "X-Forwarded-For: 203.0.113.7\r\n\r\n", "x-forwarded-for", "203.0.113.7"},
        {line + "x-forwarded-for:   203.0.113.7 , 10.0.0.1  \r\n\r\n", "X-Forwarded-For", "203.0.113.7 , 10.0.0.1"},
        // A blank between the name and the colon makes another key.
        {line + "X-Forwarded-For : 203.0.113.7\r\n\r\n", "x-forwarded-for", std::nullopt},
        {line + " Host: a\r\n\r\n", "host", std::nullopt},
        // The first piece wins; the request line and the body are pieces too.
        {line + "Host: a\r\nHost: b\r\n\r\n", "host", "a"},
        {"Host: line\r\nHost: b\r\n\r\n", "host", "line"},
        {line + "\r\nHost: body", "host", "body"},
        // Only the first ':' splits; an empty value is a value.
        {line + "Host: a:8080\r\n\r\n", "host", "a:8080"},
        {line + "Host:\r\n\r\n", "host", ""},
        // A bare LF does not end a piece.
        {line + "A: 1\nHost: 2\r\n\r\n", "host", std::nullopt},
        {line + "\r\n", "host", std::nullopt},
        // A byte that is not UTF-8 anywhere in what was read hides every header.
        {line + "Host: a\r\n\r\n\xff", "host", std::nullopt},
        {line + "Host: a\r\nX: \xc3\r\n\r\n", "host", std::nullopt},
        {line + "Host: caf\xc3\xa9\r\n\r\n", "host", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // The name is matched without regard to case as well: one row asks for "X-Forwarded-For"
        // and finds a lower-case header.
        EXPECT_EQ(as_opt(extract_header(c.request, c.name)), c.want) << c.request;
    }
}

TEST(BrowserAddress, TheLastItemThatTheLocalProxyAppendedWhenItIsAnAddress) {
    struct Case {
        std::string header;  // the whole header line, or none
        bool loopback_peer;
        Opt want;
    };
    const std::vector<Case> cases = {
        {"X-Forwarded-For: 203.0.113.66, 127.0.0.60", true, "127.0.0.60"},
        {"x-forwarded-for:  198.51.100.7  ", true, "198.51.100.7"},
        {"X-Forwarded-For: 203.0.113.7,2001:DB8::0:1", true, "2001:db8::1"},
        {"X-Forwarded-For: 203.0.113.66, unknown", true, std::nullopt},
        {"X-Forwarded-For: 203.0.113.66,", true, std::nullopt},
        {"X-Forwarded-For: ,", true, std::nullopt},
        {"X-Forwarded-For: 203.0.113.7:80", true, std::nullopt},
        {"X-Forwarded-For: [2001:db8::1]", true, std::nullopt},
        {"X-Forwarded-For: 010.0.0.1", true, std::nullopt},
        // A peer that is not the local proxy is not trusted at all.
        {"X-Forwarded-For: 203.0.113.7", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The row with an empty header leaves only blank lines after the request line, which is
        // the case of a proxy that sent no such header.
        const std::string request = "GET /p/x HTTP/1.1\r\n" + c.header + "\r\n\r\n";
        EXPECT_EQ(browser_address(request, c.loopback_peer), c.want) << c.header;
    }
}

TEST(PostPath, PostIdHintAndRefusals) {
    // Two hex digits make one byte, so 64 times 'a' reads as 32 bytes of 0xaa; the upper-case
    // string checks that 'C' reads like 'c'.
    const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C');
    types::PostId id_a{}, id_b{}, id_c{};
    id_a.fill(0xaa);
    id_b.fill(0xbb);
    id_c.fill(0xcc);
    struct Case {
        std::string path;
        std::variant<PostPathRefusal, std::pair<types::PostId, std::optional<types::NodeId>>> want;
    };
    // Length is judged before digits, and in bytes. With 63 digits the path is too short and gives
    // not_found; 63 digits and a 'g' have the length but not the digits and give close, as do 62
    // digits and a two-byte character. A bad hint never refuses the path, it is only dropped. The
    // row with the two-byte separator has the full 132 bytes, so there the content and not the
    // length rules the hint out.
    const std::vector<Case> cases = {
        {"/p/" + a, std::pair{id_a, std::optional<types::NodeId>{}}},
        {"/p/" + upper, std::pair{id_c, std::optional<types::NodeId>{}}},
        {"/p/" + a + "?x=1", std::pair{id_a, std::optional<types::NodeId>{}}},
        {"/p/" + a + "/" + b, std::pair{id_a, std::optional<types::NodeId>{id_b}}},
        {"/p/" + a + "-" + b, std::pair{id_a, std::optional<types::NodeId>{id_b}}},
        {"/p/" + a + "/" + b.substr(1), std::pair{id_a, std::optional<types::NodeId>{}}},
        {"/p/" + a + "/" + b + "b", std::pair{id_a, std::optional<types::NodeId>{}}},
        {"/p/" + a + "/" + b.substr(1) + "g", std::pair{id_a, std::optional<types::NodeId>{}}},
        // A two-byte character at the separator leaves 63 digits behind it.
        {"/p/" + a + "\xc3\xa9" + b.substr(1), std::pair{id_a, std::optional<types::NodeId>{}}},
        {"/p/" + a.substr(1), PostPathRefusal::not_found},
        {"/p/", PostPathRefusal::not_found},
        {"/p/" + a.substr(1) + "g", PostPathRefusal::close},
        {"/p/" + a.substr(2) + "\xc3\xa9", PostPathRefusal::close},
    };
    for (const auto& c : cases) {
        const auto got = read_post_path(c.path);
        if (const auto* refusal = std::get_if<PostPathRefusal>(&c.want)) {
            ASSERT_TRUE(std::holds_alternative<PostPathRefusal>(got)) << c.path;
            EXPECT_EQ(std::get<PostPathRefusal>(got), *refusal) << c.path;
            // A refusal row holds no id pair, so std::get<1> below would throw for it.
            continue;
        }
        const auto& want = std::get<1>(c.want);
        ASSERT_TRUE(std::holds_alternative<PostPath>(got)) << c.path;
        const auto& path = std::get<PostPath>(got);
        EXPECT_EQ(path.post_id, want.first) << c.path;
        EXPECT_EQ(path.author_hint, want.second) << c.path;
        // sent_hex keeps the 64 characters after "/p/" exactly as they came, so the upper-case row
        // expects upper case here although its post_id is the parsed value.
        EXPECT_EQ(path.sent_hex, std::string_view(c.path).substr(3, 64)) << c.path;
    }
}

TEST(BlobPath, ExactlySixtyFourDigitsOfEitherCase) {
    types::BlobId want{};
    want.fill(0xab);
    std::string mixed;
    // 32 pairs, alternately "ab" and "AB", give 64 digits, and each pair reads as the byte 0xab.
    for (int i = 0; i < 32; ++i) mixed += (i % 2) ? "AB" : "ab";
    EXPECT_EQ(read_blob_id(mixed), want);
    // The lengths are 63, 65, 65, 64 and 0. The fourth has the right length, so only the check of
    // the digits can refuse its 'g'.
    for (const std::string& bad : {mixed.substr(1), mixed + "a", mixed + "/", mixed.substr(1) + "g", std::string()}) {
        EXPECT_EQ(read_blob_id(bad), std::nullopt) << bad;
    }
}

TEST(Location, OnlyFromAnAddressThatParsesWholeAndIsNeitherUnspecifiedNorLoopback) {
    types::PostId id{};
    id.fill(0xAB);
    const std::string path = "/p/" + types::id_to_hex(id);
    struct Case {
        std::string address;
        Opt want;
    };
    // The URL is written from the parsed address, not copied from the text, which is why port
    // 08080 comes out as 8080 and DB8 as db8. Anything left over after the port, such as "/x" or a
    // line break, refuses the whole address. Loopback covers all of 127.x.x.x seen here and also
    // its IPv4-mapped IPv6 form.
    const std::vector<Case> cases = {
        {"198.51.100.4:8080", "http://198.51.100.4:8080" + path},
        {"[2001:DB8::1]:80", "http://[2001:db8::1]:80" + path},
        {"198.51.100.4:08080", "http://198.51.100.4:8080" + path},
        {"198.51.100.4:8080\r\nSet-Cookie: a=b", std::nullopt},
        {"[::1]:8080", std::nullopt},
        {"[::]:80", std::nullopt},
        {"[::ffff:127.0.0.1]:80", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
        {"127.5.6.7:8080", std::nullopt},
        {"0.0.0.0:8080", std::nullopt},
        {"host.example:80", std::nullopt},
        {"198.51.100.4", std::nullopt},
        {"198.51.100.4:8080/x", std::nullopt},
        {" 198.51.100.4:8080", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_url(c.address, id), c.want) << c.address;
}

TEST(ResponseHead, StatusTextsAndTheCheckedContentType) {
    EXPECT_EQ(response_head(404, "text/plain", 14),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
              "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response_head(200, "image/png", 3),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\n"
              "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    // Statuses other than 200 and 404 get the text "Error", even 302, because a redirect is
    // written by redirect_head instead. Comparing just the first line keeps the check independent
    // of the headers.
    for (const std::uint16_t status : {201, 302, 500, 0}) {
        const std::string line = "HTTP/1.1 " + std::to_string(status) + " Error\r\n";
        EXPECT_EQ(response_head(status, "t", 0).substr(0, line.size()), line);
    }
    // An author's MIME type that would end the header line goes out as bytes.
    EXPECT_EQ(response_head(200, "video/mp4\r\nSet-Cookie: a=b", 1),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1\r\n"
              "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    // A type with bytes outside ASCII must not reach the head either, not even in part.
    EXPECT_EQ(response_head(200, "caf\xc3\xa9", 1).find("caf"), std::string::npos);
    // The redirect head takes a finished URL and has no content headers. The checks on the address
    // belong to redirect_url, so a URL should come from there.
    EXPECT_EQ(redirect_head("http://198.51.100.4:8080/p/ab"),
              "HTTP/1.1 302 Found\r\nLocation: http://198.51.100.4:8080/p/ab\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace nimbrel::web
