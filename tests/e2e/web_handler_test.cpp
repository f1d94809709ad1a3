// Browsers' clients against node processes on loopback. A node whose
// services run the public HTTP server serves a public post's page and its
// attachment's bytes to curl and to Python's http.client, two requests on
// one connection. A node running the local web handler fetches, through
// curl as the reverse proxy, a post only the hinted node holds, stores it
// and answers its page; a path it does not serve gets no answer at all.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

// A command's exit status and its standard output.
struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& command) {
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buffer[65536];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) r.out.append(buffer, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The digits the node logged right after `prefix`, waiting for the line.
std::optional<std::string> logged_port(NodeProcess& node, const std::string& prefix,
                                       std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const std::string tail = node.log_tail(1 << 20);
        if (const auto at = tail.find(prefix); at != std::string::npos) {
            const auto from = at + prefix.size();
            const auto to = tail.find_first_not_of("0123456789", from);
            if (to != std::string::npos && to > from) return tail.substr(from, to - from);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::string hex_of(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Talks to the server on one connection: the page, then the blob; prints
// each status, length and the connection's local port, then the blob's bytes
// in hex.
constexpr const char* kTwoRequests = R"PY(
import http.client, sys
conn = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=30)
ports = []
bodies = []
for path in sys.argv[3:5]:
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    ports.append(conn.sock.getsockname()[1] if conn.sock else 0)
    bodies.append(body)
    print(r.status, len(body), ports[-1])
print(bodies[1].hex())
)PY";

TEST(E2eWebTest, APublicPostsPageAndBlobReachCurlAndPythonOverOneConnection) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.31"};
    a.ok({{"cmd", "services"}});
    const std::string port = port_of(a.addr);
    ASSERT_EQ(logged_port(a, "HTTP server listening on TCP port "), port) << a.log_tail();

    const std::string text = "a page & <b>its</b> \"text\"";
    const json made =
        a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", text}, {"attach", 70'000}, {"mime", "image/png"}});
    const std::string post_id = made["post_id"];
    const std::string cid = made["attachments"][0];
    const std::uint64_t seconds = made["timestamp_ms"].get<std::uint64_t>() / 1000;
    const fs::path stored = root.path() / "a" / "blobs" / cid.substr(0, 2) / cid;
    const std::string attachment = read_all(stored);
    ASSERT_EQ(attachment.size(), 70'000u) << stored;

    const std::string base = "http://" + a.addr;
    const fs::path page_file = root.path() / "page";
    const fs::path blob_file = root.path() / "blob";
    // curl: the page with its head, then the blob's bytes, the second
    // transfer on the first one's connection (no new connect).
    const std::string options = "--silent --show-error --max-time 30 ";
    const Ran fetched = run("curl " + options + "--include --output " + page_file.string() +
                            " --write-out '%{num_connects} ' " + base + "/p/" + post_id + " --next " + options +
                            "--output " + blob_file.string() + " --write-out '%{num_connects} %{http_code}' " + base +
                            "/b/" + cid);
    ASSERT_EQ(fetched.status, 0) << fetched.out << a.log_tail();
    EXPECT_EQ(fetched.out, "1 0 200");
    const std::string page = read_all(page_file);
    const auto split = page.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << page;
    const std::string body = page.substr(split + 4);
    EXPECT_EQ(page.substr(0, split + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nAccess-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(body.find("<div class=\"content\">a page &amp; &lt;b&gt;its&lt;/b&gt; &quot;text&quot;</div>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<img src=\"/b/" + cid + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("new Date(" + std::to_string(seconds) + "*1000)"), std::string::npos) << body;
    EXPECT_TRUE(read_all(blob_file) == attachment) << "the blob's bytes differ from the attachment";

    // Python's client: both answers on one connection (the same local port).
    const fs::path script = root.path() / "two.py";
    std::ofstream(script) << kTwoRequests;
    const Ran python = run("python3 " + script.string() + " 127.0.0.31 " + port + " /p/" + post_id + " /b/" + cid);
    ASSERT_EQ(python.status, 0) << python.out << a.log_tail();
    const auto out = lines_of(python.out);
    ASSERT_EQ(out.size(), 3u) << python.out.substr(0, 400);
    const std::string page_port = out[0].substr(out[0].rfind(' ') + 1);
    EXPECT_EQ(out[0], "200 " + std::to_string(body.size()) + " " + page_port);
    EXPECT_EQ(out[1], "200 70000 " + page_port) << "the second request went on a new connection";
    EXPECT_NE(page_port, "0");
    EXPECT_TRUE(out[2] == hex_of(attachment)) << "the blob's bytes differ from the attachment";
}

TEST(E2eWebTest, TheWebHandlerFetchesAPostOnlyTheHintHoldsAndAnswersNothingElse) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.32"};
    NodeProcess b{root.path() / "b", "127.0.0.33"};
    a.ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});
    const std::string text = "held by the hint alone";
    const std::string post_id = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", text}})["post_id"];
    ASSERT_FALSE(a.ok({{"cmd", "get"}, {"post_id", post_id}})["found"]);

    ASSERT_TRUE(a.ok({{"cmd", "web_handler"}, {"port", 0}})["started"]);
    const auto port = logged_port(a, "Web handler listening on 127.0.0.1:");
    ASSERT_TRUE(port) << a.log_tail();
    const std::string base = "http://127.0.0.1:" + *port;

    const fs::path page_file = root.path() / "page";
    const Ran fetched = run("curl --silent --show-error --max-time 60 --include --output " + page_file.string() +
                            " --write-out '%{http_code}' -H 'X-Forwarded-For: 203.0.113.66, 127.0.0.60' " + base +
                            "/p/" + post_id + "/" + b.node_id);
    ASSERT_EQ(fetched.status, 0) << fetched.out << a.log_tail();
    EXPECT_EQ(fetched.out, "200");
    const std::string page = read_all(page_file);
    const auto split = page.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << page;
    const std::string body = page.substr(split + 4);
    EXPECT_EQ(page.substr(0, split + 4), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                             std::to_string(body.size()) +
                                             "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n");
    EXPECT_NE(body.find("<div class=\"content\">" + text + "</div>"), std::string::npos) << body;
    // Nothing on loopback is a place to send a browser: the post came over QUIC.
    EXPECT_NE(a.log_tail(1 << 20).find("Web: proxying post " + post_id + " via QUIC (no redirect candidate found)"),
              std::string::npos)
        << a.log_tail();
    const json got = a.ok({{"cmd", "get"}, {"post_id", post_id}});
    EXPECT_TRUE(got["found"]) << a.log_tail();
    EXPECT_EQ(got["text"], text);

    // A path it does not serve: closed without a byte (curl's empty reply).
    const Ran root_path = run("curl --silent --max-time 30 --output /dev/null " + base + "/");
    EXPECT_EQ(root_path.status, 52) << a.log_tail();
}

}  // namespace
}  // namespace nimbrel::e2e::test
