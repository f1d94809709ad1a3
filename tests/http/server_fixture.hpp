// Fixture for the public HTTP server: a database and blob store on the
// virtual clock (the connection layer's fixture), a server on an ephemeral
// port or a given one, and raw TCP clients bound to 127.0.0.x addresses,
// driven from the test's thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/http/budget.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::http::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking connect, then non-blocking reads driven by the test.
class RawClient {
public:
    // From `source` (an IPv4 or IPv6 address text) to `target`:`port`.
    RawClient(const std::string& source, const std::string& target, std::uint16_t port) {
        const bool v6 = target.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_storage local{}, remote{};
        const socklen_t len = fill(source, 0, local);
        fill(target, port, remote);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), len) != 0)
            throw std::runtime_error("bind to " + source + " failed: " + std::strerror(errno));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), len) != 0)
            throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    RawClient(const RawClient&) = delete;
    ~RawClient() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Takes what has arrived; marks the end when the server closed.
    void poll() {
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                eof = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                eof = true;
                reset = true;
            }
            return;
        }
    }

    // The first complete response in what arrived (head and Content-Length
    // bytes of body), or nothing yet.
    std::optional<std::string> response() const {
        const auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        const std::string head = received.substr(0, end + 4);
        std::size_t length = 0;
        const auto at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (received.size() < head.size() + length) return std::nullopt;
        return received.substr(0, head.size() + length);
    }

    std::string received;
    bool eof = false;
    bool reset = false;

private:
    static socklen_t fill(const std::string& ip, std::uint16_t port, sockaddr_storage& out) {
        if (ip.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&out);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
            return sizeof(sockaddr_in6);
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        return sizeof(sockaddr_in);
    }

    int fd_ = -1;
};

inline types::Id32 id_with(std::uint8_t first) {
    types::Id32 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

inline std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class ServerTest : public connection::test::ConnectionTest {
protected:
    std::shared_ptr<blob::BlobStore> blobs = blob::BlobStore::open(temp.dir(), clock);
    std::shared_ptr<HttpBudget> budget = std::make_shared<HttpBudget>();
    std::unique_ptr<runtime::TaskSet> tasks = std::make_unique<runtime::TaskSet>(io.get_executor(), "server");
    std::uint16_t port = 0;

    void TearDown() override {
        tasks->stop();
        EXPECT_TRUE(drive_until([&] { return tasks->running() == 0; })) << "a server task was left running";
    }

    ServerContext context() { return ServerContext{io.get_executor(), pool, blobs, clock}; }

    // The accept loop on `listen_port` (0: an ephemeral one) in the test's task set.
    void start_server(std::uint16_t listen_port = 0) {
        auto listener = open_listener(io.get_executor(), listen_port);
        port = listener.local_endpoint().port();
        ASSERT_TRUE(tasks->spawn(serve_http(std::move(listener), context(), budget)));
        settle();
    }

    std::unique_ptr<RawClient> connect_from(const std::string& source, const std::string& target = "127.0.0.1") {
        return std::make_unique<RawClient>(source, target, port);
    }

    // Drives the server until the client holds a whole response, or the
    // server closed the connection.
    std::optional<std::string> await_response(RawClient& client) {
        std::optional<std::string> out;
        drive_until([&] {
            client.poll();
            out = client.response();
            return out.has_value() || client.eof;
        });
        return out;
    }

    // Drives until the server closed the connection; false when it did not
    // within the real-time limit.
    bool await_eof(RawClient& client, std::chrono::seconds limit = 30s) {
        return drive_until(
            [&] {
                client.poll();
                return client.eof;
            },
            limit);
    }

    // Lets the server take in everything that is ready without moving time.
    void quiet(std::chrono::milliseconds real = 50ms) {
        const auto until = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(5ms);
            settle();
        }
    }

    bool await_slots(std::uint64_t total) {
        return drive_until([&] { return budget->content_count() + budget->redirect_count() == total; });
    }

    template <class F>
    void with_db(F f) {
        run([&]() -> asio::awaitable<void> {
            auto getting = pool->get();
            auto db = co_await std::move(getting);
            f(*db);
        }());
    }

    types::Post post_by(const types::NodeId& author, std::string content,
                        std::vector<types::Attachment> attachments = {}) {
        types::Post post;
        post.author = author;
        post.content = std::move(content);
        post.attachments = std::move(attachments);
        post.timestamp_ms = 1'750'000'000'500;
        return post;
    }

    // Stores the post with the visibility, and each attachment's row and
    // (unless `files` is false) its file with `bytes_of` its blob.
    void store(const types::PostId& id, const types::Post& post, types::PostVisibility visibility,
               const std::vector<std::string>& blob_bytes = {}, bool files = true) {
        with_db([&](storage::Storage& db) {
            db.store_post_with_visibility(id, post, visibility);
            for (std::size_t i = 0; i < post.attachments.size(); ++i) {
                const auto& a = post.attachments[i];
                db.record_blob(a.cid, id, post.author, a.size_bytes, a.mime_type, post.timestamp_ms);
            }
        });
        if (!files) return;
        for (std::size_t i = 0; i < post.attachments.size() && i < blob_bytes.size(); ++i) {
            const auto& b = blob_bytes[i];
            blobs->store(post.attachments[i].cid,
                         std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
        }
    }

    static types::PostVisibility public_visibility() { return types::PostVisibility{types::PostVisibility::Public{}}; }
    static types::PostVisibility encrypted_visibility() {
        return types::PostVisibility{types::PostVisibility::Encrypted{{}}};
    }
};

}  // namespace nimbrel::http::test
