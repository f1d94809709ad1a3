// The public HTTP server under five keep-alive clients bound to
// 127.0.0.11-15, against a bare Asio server in the same run that answers the
// same bytes with the same one-read loop (the reference): pages of 1,000
// stored public 1 KiB posts asked at random, and a 1 MiB attachment. Also
// the page renderer at 64 KiB of content, plain and dense with escapes,
// against a plain per-character escape loop into a reserved string. Prints
// requests/s, p50, p99, MB/s, the ratios and the machine's load; each figure
// is the median of several rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_util.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/http/page.hpp"
#include "nimbrel/http/request_line.hpp"
#include "nimbrel/http/response.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/storage/pool.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nimbrel::types::Id32;

constexpr int kPosts = 1'000;
constexpr int kClients = 5;
constexpr int kRounds = 5;
constexpr std::size_t kBlobSize = 1 << 20;

Id32 numbered(std::uint8_t kind, int n) {
    Id32 id{};
    id[0] = kind;
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n);
    id[31] = 1;
    return id;
}

// The bare reference: one read of at most 4096 bytes, the request line, the
// answer looked up, written whole; the next read after it.
asio::awaitable<void> bare_connection(tcp::socket socket, const std::unordered_map<std::string, std::string>* answers) {
    for (;;) {
        std::array<std::uint8_t, 4096> buffer{};
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        const auto line = nimbrel::http::parse_request_line(std::span(buffer.data(), n));
        if (!line) co_return;
        const auto it = answers->find(line->path);
        if (it == answers->end()) co_return;
        co_await asio::async_write(socket, asio::buffer(it->second), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> bare_server(tcp::acceptor& listener, const std::unordered_map<std::string, std::string>* answers) {
    for (;;) {
        tcp::socket socket(listener.get_executor());
        boost::system::error_code ec;
        co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(listener.get_executor(), bare_connection(std::move(socket), answers), asio::detached);
    }
}

struct Figures {
    double requests_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    double mb_per_s = 0;
};

// One blocking keep-alive client from `source`: `count` requests of paths
// chosen by `pick`, each read to its Content-Length.
void client_run(const std::string& source, std::uint16_t port, int count, const std::vector<std::string>& paths,
                bool random, std::vector<double>& latencies_us, std::uint64_t& bytes, unsigned seed) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        throw std::runtime_error("client connect failed");
    }
    std::mt19937 rng(seed);
    std::vector<char> buffer(1 << 16);
    for (int i = 0; i < count; ++i) {
        const std::string& path = paths[random ? rng() % paths.size() : 0];
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
        const auto start = Clock::now();
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
        std::string got;
        std::size_t want = std::string::npos;
        while (want == std::string::npos || got.size() < want) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                throw std::runtime_error("the server on port " + std::to_string(port) + " closed during request " +
                                         std::to_string(i) + " from " + source);
            }
            got.append(buffer.data(), static_cast<std::size_t>(n));
            if (want == std::string::npos) {
                const auto end = got.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const auto at = got.find("Content-Length: ");
                want = end + 4 + std::stoul(got.substr(at + 16));
            }
        }
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        bytes += got.size();
    }
    ::close(fd);
}

Figures load(std::uint16_t port, int per_client, const std::vector<std::string>& paths, bool random) {
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::uint64_t> bytes(kClients, 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            client_run("127.0.0." + std::to_string(11 + c), port, per_client, paths, random, latencies[c], bytes[c],
                       static_cast<unsigned>(c + 1));
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    std::uint64_t total = 0;
    for (int c = 0; c < kClients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        total += bytes[c];
    }
    std::sort(all.begin(), all.end());
    Figures f;
    f.requests_per_s = static_cast<double>(all.size()) / seconds;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[all.size() * 99 / 100];
    f.mb_per_s = static_cast<double>(total) / seconds / 1e6;
    return f;
}

Figures median(std::vector<Figures> rounds) {
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {pick(&Figures::requests_per_s), pick(&Figures::p50_us), pick(&Figures::p99_us), pick(&Figures::mb_per_s)};
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void report(const char* what, const Figures& ours, const Figures& bare, double goal_rate, double goal_p99) {
    std::printf("%s\n", what);
    std::printf("  server: %9.0f req/s  p50 %7.1f us  p99 %7.1f us  %8.1f MB/s\n", ours.requests_per_s, ours.p50_us,
                ours.p99_us, ours.mb_per_s);
    std::printf("  bare:   %9.0f req/s  p50 %7.1f us  p99 %7.1f us  %8.1f MB/s\n", bare.requests_per_s, bare.p50_us,
                bare.p99_us, bare.mb_per_s);
    std::printf("  ratio:  %.2fx requests/s (goal >= %.1fx), %.2fx p99 (goal <= %.1fx)\n",
                ours.requests_per_s / bare.requests_per_s, goal_rate, ours.p99_us / bare.p99_us, goal_p99);
}

// A per-character escape into a reserved string: the reference for the page.
std::string plain_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 6);
    for (const char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

template <class F>
double best_ns(F f, int reps) {
    std::vector<double> v;
    for (int r = 0; r < 9; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        v.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void render_figures() {
    std::string plain(64 * 1024, 'a');
    for (std::size_t i = 0; i < plain.size(); i += 61) plain[i] = ' ';
    std::string dense;
    while (dense.size() < 64 * 1024) dense += "<a href=\"x\">it's & that</a> ";
    dense.resize(64 * 1024);
    for (const auto* text : {&plain, &dense}) {
        nimbrel::types::Post post;
        post.author = numbered(1, 1);
        post.content = *text;
        post.timestamp_ms = 1'750'000'000'000;
        volatile std::size_t sink = 0;
        const double page = best_ns([&] { sink = sink + nimbrel::http::render_post_html(post, {}, "Ann").size(); }, 200);
        const double reference = best_ns([&] { sink = sink + plain_escape(*text).size(); }, 200);
        std::printf("render_post_html, 64 KiB %s: %.1f us, reference escape loop %.1f us, ratio %.2fx (goal <= 1.3x)\n",
                    text == &plain ? "plain" : "dense with escapes", page / 1000, reference / 1000,
                    page / reference);
    }
}

}  // namespace

int main() {
    nimbrel::bench::RunPool pool(4);
    nimbrel::bench::ScratchDir dir;
    nimbrel::storage::OpenOptions options;
    options.data_protection = nimbrel::crypto::DataProtection::in_folder(dir.path() / "config");
    auto storage = nimbrel::storage::StoragePool::open(dir.path() / "nimbrel.db", options);
    auto clock = nimbrel::runtime::system_clock();
    auto blobs = nimbrel::blob::BlobStore::open(dir.path(), clock);

    // The store and the bare server's answers, the same bytes.
    std::unordered_map<std::string, std::string> answers;
    std::vector<std::string> page_paths;
    const auto author = numbered(1, 1);
    std::string content(1024, 'x');
    std::vector<std::uint8_t> blob(kBlobSize);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    const Id32 blob_id = numbered(3, 1);
    pool.run([&]() -> asio::awaitable<void> {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        for (int n = 0; n < kPosts; ++n) {
            nimbrel::types::Post post;
            post.author = author;
            content[0] = static_cast<char>('a' + n % 26);
            post.content = content;
            post.timestamp_ms = 1'750'000'000'000 + static_cast<std::uint64_t>(n);
            const Id32 id = numbered(2, n);
            db->store_post_with_visibility(id, post, {nimbrel::types::PostVisibility::Public{}});
            const std::string path = "/p/" + nimbrel::types::id_to_hex(id);
            const std::string page = nimbrel::http::render_post_html(post, id, "");
            answers[path] = nimbrel::http::response_head(200, "text/html; charset=utf-8", page.size()) + page;
            page_paths.push_back(path);
        }
        nimbrel::types::Post with_blob;
        with_blob.author = author;
        with_blob.content = "a video";
        with_blob.attachments = {{blob_id, "video/mp4", kBlobSize}};
        const Id32 post_id = numbered(2, kPosts);
        db->store_post_with_visibility(post_id, with_blob, {nimbrel::types::PostVisibility::Public{}});
        db->record_blob(blob_id, post_id, author, kBlobSize, "video/mp4", 1);
        blobs->store(blob_id, blob);
        answers["/b/" + nimbrel::types::id_to_hex(blob_id)] =
            nimbrel::http::response_head(200, "video/mp4", blob.size()) + std::string(blob.begin(), blob.end());
    }());
    const std::vector<std::string> blob_paths = {"/b/" + nimbrel::types::id_to_hex(blob_id)};

    auto listener = nimbrel::http::open_listener(pool.io.get_executor(), 0);
    const auto port = listener.local_endpoint().port();
    nimbrel::runtime::TaskSet tasks(pool.io.get_executor(), "bench");
    auto budget = std::make_shared<nimbrel::http::HttpBudget>();
    tasks.spawn(nimbrel::http::serve_http(std::move(listener), {pool.io.get_executor(), storage, blobs, clock}, budget));

    tcp::acceptor bare(pool.io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto bare_port = bare.local_endpoint().port();
    asio::co_spawn(pool.io, bare_server(bare, &answers), asio::detached);

    std::printf("http_serving: 5 keep-alive clients, %d rounds each (median); load before: %s\n", kRounds,
                load_average().c_str());
    std::vector<Figures> ours_pages, bare_pages, ours_blobs, bare_blobs;
    for (int r = 0; r < kRounds; ++r) {
        ours_pages.push_back(load(port, 2000, page_paths, true));
        bare_pages.push_back(load(bare_port, 2000, page_paths, true));
        ours_blobs.push_back(load(port, 60, blob_paths, false));
        bare_blobs.push_back(load(bare_port, 60, blob_paths, false));
    }
    report("/p/ of 1,000 stored public 1 KiB posts at random", median(ours_pages), median(bare_pages), 0.5, 3.0);
    report("/b/ of a 1 MiB attachment", median(ours_blobs), median(bare_blobs), 0.7, 2.0);
    render_figures();
    std::printf("load after: %s\n", load_average().c_str());

    tasks.stop();
    boost::system::error_code ignored;
    bare.close(ignored);
    pool.run(tasks.join());
    return 0;
}
