// The post page, the escape, the redirect URL and the host list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel/http/host_list.hpp"
#include "nimbrel/http/page.hpp"
#include "nimbrel/http/url.hpp"

namespace nimbrel::http {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp::endpoint;

Udp udp(const char* ip, unsigned short port) { return Udp(asio::ip::make_address(ip), port); }

types::Id32 id_with(std::uint8_t first) {
    types::Id32 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// The golden page beside this source. __FILE__ is relative to the build
// folder when the compiler cache rewrote it; the test program lives in its
// tests/ folder.
std::string golden(const std::string& name) {
    std::string here = __FILE__;
    std::filesystem::path dir = std::filesystem::path(here).parent_path();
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

TEST(Page, EscapesTheFiveCharactersAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<&\"'>\xc3\xa9", "&lt;&amp;&quot;&#39;&gt;\xc3\xa9"},
        {"", ""},
        {"plain text, no change", "plain text, no change"},
        {"&amp;", "&amp;amp;"},
        {"a<b>c", "a&lt;b&gt;c"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
        {"\r\n\t/\\`=", "\r\n\t/\\`="},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(html_escape(text), escaped) << text;
}

TEST(Page, MatchesTheGoldenPage) {
    types::Post post;
    post.author = id_with(0x3a);
    post.content = "Hello <world> & \"friends\"\nit's me";
    types::Attachment video{id_with(0x10), "video/mp4", 1000};
    types::Attachment image{id_with(0x20), "image/png", 2000};
    post.attachments = {video, image};
    post.timestamp_ms = 1'750'000'123'999;
    const std::string expected = golden("post_page.html");
    ASSERT_FALSE(expected.empty()) << "golden file missing";
    EXPECT_EQ(render_post_html(post, id_with(0x77), "Ann <admin>"), expected);
}

TEST(Page, LabelTimeAndAttachments) {
    types::Post post;
    post.author = {0x3a, 0xfc, 0x12, 0xd5, 0x2d, 0x1b, 0xff};
    post.content = "x";
    post.timestamp_ms = 999;
    const std::string page = render_post_html(post, {}, "");
    EXPECT_NE(page.find("<title>3afc12d52d1b on Nimbrel</title>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"author\">3afc12d52d1b</div>"), std::string::npos);
    EXPECT_NE(page.find("new Date(0*1000)"), std::string::npos);
    // No attachment: line 20 is empty.
    EXPECT_NE(page.find("<div class=\"content\">x</div>\n\n<div class=\"time\">"), std::string::npos);
    EXPECT_EQ(page.back(), '>');
    EXPECT_EQ(page.substr(page.size() - 7), "</html>");

    // Only a type that starts with "video/" exactly gives a video element.
    const std::vector<std::pair<std::string, bool>> types = {
        {"video/mp4", true}, {"video/", true}, {"Video/mp4", false}, {"video", false}, {" video/mp4", false},
        {"image/png", false}, {"", false}};
    for (const auto& [mime, is_video] : types) {
        post.attachments = {types::Attachment{id_with(1), mime, 1}};
        const std::string with = render_post_html(post, {}, "n");
        const std::string src = "src=\"/b/" + types::id_to_hex(id_with(1)) + "\"";
        EXPECT_EQ(with.find("<video " + src) != std::string::npos, is_video) << mime;
        EXPECT_EQ(with.find("<img " + src) != std::string::npos, !is_video) << mime;
    }
}

TEST(Url, WritesIpv4AndBracketedIpv6) {
    const std::string id(64, 'a');
    const std::vector<std::pair<Udp, std::string>> cases = {
        {udp("198.51.100.2", 4433), "http://198.51.100.2:4433/p/" + id},
        {udp("2001:db8::2", 4433), "http://[2001:db8::2]:4433/p/" + id},
        {udp("2001:db8:0:0:1:0:0:1", 80), "http://[2001:db8::1:0:0:1]:80/p/" + id},
        {udp("::ffff:198.51.100.2", 1), "http://[::ffff:198.51.100.2]:1/p/" + id},
    };
    for (const auto& [address, url] : cases) EXPECT_EQ(format_http_url(address, "/p/" + id), url);
}

TEST(HostList, EncodesAtMostFiveAndDecodesWhatFits) {
    EXPECT_EQ(encode_hostlist({udp("1.2.3.4", 80)}), "BAECAwQAUA");
    EXPECT_EQ(encode_hostlist({}), "");
    EXPECT_EQ(decode_hostlist("BAECAwQAUA"), std::vector<Udp>{udp("1.2.3.4", 80)});
    EXPECT_EQ(decode_hostlist("BAECAwQAUA=="), std::vector<Udp>{udp("1.2.3.4", 80)});
    EXPECT_EQ(decode_hostlist("BAE=CAwQA=UA"), std::vector<Udp>{udp("1.2.3.4", 80)});

    const std::vector<Udp> six = {udp("1.2.3.4", 1), udp("2001:db8::2", 4433), udp("198.51.100.2", 65535),
                                  udp("10.0.0.1", 0), udp("::1", 2), udp("5.6.7.8", 3)};
    const std::string text = encode_hostlist(six);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(decode_hostlist(text), std::vector<Udp>(six.begin(), six.begin() + 5));

    const std::string two = encode_hostlist({udp("1.2.3.4", 80), udp("2001:db8::2", 443)});
    struct Case {
        const char* name;
        std::string text;
        std::vector<Udp> expected;
    };
    const std::vector<Case> cases = {
        {"a plus sign", "BAEC+wQAUA", {}},
        {"a slash", "BAECAwQAUA/", {}},
        {"a blank", "BAEC AwQAUA", {}},
        {"empty", "", {}},
        {"a truncated entry ends the reading", two.substr(0, two.size() - 2), {udp("1.2.3.4", 80)}},
        // Tag 5, then an entry that would read: the reading ends at the tag.
        {"another tag ends the reading", "BAECAwQAUAUBAgMEAFA", {udp("1.2.3.4", 80)}},
        {"only an unknown tag", "BQ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_hostlist(c.text), c.expected) << c.name;

    // Scope and flow information are not carried.
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(7);
    EXPECT_EQ(decode_hostlist(encode_hostlist({Udp(scoped, 9)})), std::vector<Udp>{udp("fe80::1", 9)});
}

}  // namespace
}  // namespace nimbrel::http
