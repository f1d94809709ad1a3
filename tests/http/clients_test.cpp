// The public HTTP server against ordinary HTTP clients run as processes of
// their own: curl and Python's http.client take the page and a blob's bytes
// over one kept-alive connection.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/server_fixture.hpp"
#include "nimbrel/http/page.hpp"

namespace nimbrel::http::test {
namespace {

namespace fs = std::filesystem;

const types::NodeId kAuthor = id_with(0x3a);

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Clients : public ServerTest {
protected:
    const types::PostId post_id = id_with(0x50);
    const types::BlobId blob_id = id_with(0x51);
    std::string blob_bytes;
    types::Post post;
    fs::path out = temp.dir() / "clients";

    void SetUp() override {
        // Every byte value, and more than one socket buffer's worth.
        for (int i = 0; i < 300'000; ++i) blob_bytes += static_cast<char>((i * 131 + i / 256) & 0xFF);
        post = post_by(kAuthor, "Seen by <curl> & co", {{blob_id, "image/png", blob_bytes.size()}});
        store(post_id, post, public_visibility(), {blob_bytes});
        fs::create_directories(out);
        start_server();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Runs `argv` with its standard output in `stdout_path` while the
    // server is driven; the program's exit status (-1 when it never ended).
    int run_client(const std::vector<std::string>& argv, const fs::path& stdout_path) {
        // Everything the child needs is made before the fork.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string path = stdout_path.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        int status = 0;
        const bool ended = drive_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string page() const { return render_post_html(post, post_id, ""); }
};

TEST_F(Clients, CurlTakesThePageAndTheBlobOverOneConnection) {
    const std::string format = "%{http_code} %{num_connects} %{content_type} %{size_download}\\n";
    const int status = run_client({"curl", "--silent", "--show-error", "--http1.1", "--max-time", "30", "-w", format,
                                   "-o", (out / "page").string(), url("/p/" + hex(post_id)), "-o",
                                   (out / "blob").string(), url("/b/" + hex(blob_id))},
                                  out / "curl.txt");
    ASSERT_EQ(status, 0) << "curl failed; is it installed (scripts/install-deps)?";
    // The second transfer made no connection of its own.
    EXPECT_EQ(read_file(out / "curl.txt"), "200 1 text/html; charset=utf-8 " + std::to_string(page().size()) +
                                               "\n200 0 image/png " + std::to_string(blob_bytes.size()) + "\n");
    EXPECT_EQ(read_file(out / "page"), page());
    EXPECT_TRUE(read_file(out / "blob") == blob_bytes) << "the blob's bytes differ from the attachment";
}

TEST_F(Clients, PythonsHttpClientTakesTwoAnswersOnOneConnection) {
    // Per answer: status, reason, type, length and the local port, which
    // stays the same while the connection does.
    const std::string script =
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
        "ports = set()\n"
        "for i, path in enumerate(sys.argv[3:]):\n"
        "    c.request('GET', path)\n"
        "    r = c.getresponse()\n"
        "    body = r.read()\n"
        "    ports.add(c.sock.getsockname()[1])\n"
        "    open(sys.argv[2] + '/py' + str(i), 'wb').write(body)\n"
        "    print(r.status, r.reason, r.getheader('Content-Type'), r.getheader('Connection'), len(body))\n"
        "print('connections', len(ports))\n";
    const int status = run_client({"python3", "-c", script, std::to_string(port), out.string(),
                                   "/p/" + hex(post_id), "/b/" + hex(blob_id)},
                                  out / "python.txt");
    ASSERT_EQ(status, 0) << read_file(out / "python.txt");
    EXPECT_EQ(read_file(out / "python.txt"), "200 OK text/html; charset=utf-8 keep-alive " +
                                                 std::to_string(page().size()) + "\n200 OK image/png keep-alive " +
                                                 std::to_string(blob_bytes.size()) + "\nconnections 1\n");
    EXPECT_EQ(read_file(out / "py0"), page());
    EXPECT_TRUE(read_file(out / "py1") == blob_bytes) << "the blob's bytes differ from the attachment";
    EXPECT_TRUE(await_slots(0));
}

}  // namespace
}  // namespace nimbrel::http::test
