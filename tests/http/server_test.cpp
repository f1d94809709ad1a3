// The public HTTP server over real TCP on loopback: what it answers, the
// silent closes, keep-alive, the read limit on the virtual clock, the
// budget under load and the end of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "http/server_fixture.hpp"
#include "nimbrel/http/page.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::http::test {
namespace {

const types::NodeId kAuthor = id_with(0x3a);

class Served : public ServerTest {
protected:
    const types::PostId open_id = id_with(0x50);
    const types::PostId closed_id = id_with(0x60);
    const types::PostId gone_id = id_with(0x70);
    const types::BlobId picture = id_with(0x51);
    const types::BlobId clip = id_with(0x52);
    const types::BlobId secret_blob = id_with(0x61);
    const types::BlobId gone_blob = id_with(0x71);
    const std::string picture_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
    types::Post open_post, closed_post;

    void SetUp() override {
        open_post = post_by(kAuthor, "Hello <web>",
                            {{picture, "image/png", picture_bytes.size()}, {clip, "video/mp4\r\nX-Evil: 1", 4}});
        store(open_id, open_post, public_visibility(), {picture_bytes, "clip"});
        closed_post = post_by(kAuthor, "c2VjcmV0", {{secret_blob, "image/png", 6}});
        store(closed_id, closed_post, encrypted_visibility(), {"secret"});
        // A public post whose blob file was never stored.
        store(gone_id, post_by(kAuthor, "gone", {{gone_blob, "image/png", 4}}), public_visibility(), {}, false);
        with_db([&](storage::Storage& db) {
            types::PublicProfile profile;
            profile.node_id = kAuthor;
            profile.display_name = "Ann & co";
            profile.updated_at = 1;
            db.store_profile(profile);
        });
        start_server();
    }

    std::string page_response() {
        const std::string page = render_post_html(open_post, open_id, "Ann & co");
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\nAccess-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n" +
               page;
    }

    // Holds every content slot with idle connections from 127.0.0.201-205.
    std::vector<std::unique_ptr<RawClient>> hold_content_slots() {
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 1; i <= 5; ++i) {
            held.push_back(connect_from("127.0.0.20" + std::to_string(i)));
            EXPECT_TRUE(await_slots(static_cast<std::uint64_t>(i)));
        }
        EXPECT_EQ(budget->content_count(), 5u);
        return held;
    }
};

TEST_F(Served, ThePageAndTheBlobsByteForByte) {
    auto client = connect_from("127.0.0.2");
    client->send(get("/p/" + hex(open_id)));
    auto page = await_response(*client);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, page_response());
    EXPECT_NE(page->find("<title>Ann &amp; co on Nimbrel</title>"), std::string::npos);

    // The next request on the same connection, after a whole answer.
    client->received.clear();
    client->send(get("/b/" + hex(picture)));
    auto blob = await_response(*client);
    ASSERT_TRUE(blob);
    EXPECT_EQ(*blob, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                         std::to_string(picture_bytes.size()) +
                         "\r\nAccess-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n" + picture_bytes);

    // A type that would end the header line goes out as octet-stream.
    client->received.clear();
    client->send(get("/b/" + hex(clip)));
    auto typed = await_response(*client);
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4\r\n"
              "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\nclip");
    EXPECT_FALSE(client->eof);
}

TEST_F(Served, RequestsWithoutHeadersBareLineFeedsAndABareVersionAreServed) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"version HTTP/ alone", "GET /p/" + hex(open_id) + " HTTP/\r\n\r\n"},
        {"bare LF", "GET /p/" + hex(open_id) + " HTTP/1.1\nHost: x\n\n"},
        {"no headers, no blank line", "GET /p/" + hex(open_id) + " HTTP/1.1\r\n"},
        {"a header a strict parser refuses", "GET /p/" + hex(open_id) + " HTTP/1.1\r\nbad header line\r\n\r\n"},
    };
    int n = 10;
    for (const auto& [name, request] : cases) {
        auto client = connect_from("127.0.0." + std::to_string(n++));
        client->send(request);
        auto response = await_response(*client);
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(*response, page_response()) << name;
    }
}

TEST_F(Served, EveryRefusalIsAnEndWithZeroBytes) {
    const std::string id = hex(open_id);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no line end in the first read", "GET /p/" + id + " HTTP/1.1"},
        {"invalid UTF-8", "GET /p/\xff" + id.substr(1) + " HTTP/1.1\r\n\r\n"},
        {"one blank", "GET /p/" + id + "\r\n\r\n"},
        {"two blanks in a row", "GET  /p/" + id + " HTTP/1.1\r\n\r\n"},
        {"HTTX", "GET /p/" + id + " HTTX/1.1\r\n\r\n"},
        {"HTTP without a slash", "GET /p/" + id + " HTTP\r\n\r\n"},
        {"lower-case method", "get /p/" + id + " HTTP/1.1\r\n\r\n"},
        {"HEAD", "HEAD /p/" + id + " HTTP/1.1\r\n\r\n"},
        {"POST", "POST /p/" + id + " HTTP/1.1\r\n\r\n"},
        {"path of two bytes", "GET /p HTTP/1.1\r\n\r\n"},
        {"another route", "GET /x/" + id + " HTTP/1.1\r\n\r\n"},
        {"63 digits", "GET /p/" + id.substr(0, 63) + " HTTP/1.1\r\n\r\n"},
        {"65 digits", "GET /p/" + id + "0 HTTP/1.1\r\n\r\n"},
        {"upper-case digits", "GET /p/" + upper + " HTTP/1.1\r\n\r\n"},
        {"a trailing slash", "GET /p/" + id + "/ HTTP/1.1\r\n\r\n"},
        {"a query", "GET /p/" + id + "?x=1 HTTP/1.1\r\n\r\n"},
        {"a missing post", get("/p/" + hex(id_with(0x99)))},
        {"an encrypted post", get("/p/" + hex(closed_id))},
        {"an encrypted post's blob", get("/b/" + hex(secret_blob))},
        {"a blob whose file is gone", get("/b/" + hex(gone_blob))},
        {"a blob nobody lists", get("/b/" + hex(id_with(0x98)))},
        {"a post id on the blob route", get("/b/" + id)},
    };
    int n = 20;
    for (const auto& [name, request] : cases) {
        auto client = connect_from("127.0.0." + std::to_string(n++));
        client->send(request);
        ASSERT_TRUE(await_eof(*client)) << name;
        EXPECT_EQ(client->received, "") << name;
        EXPECT_FALSE(client->reset) << name;
    }
    EXPECT_TRUE(await_slots(0));
    EXPECT_EQ(budget->addresses(), 0u);
}

TEST_F(Served, ALineSplitOverTwoWritesCloses) {
    auto client = connect_from("127.0.0.3");
    client->send("GET /p/" + hex(open_id));
    ASSERT_TRUE(await_eof(*client));
    EXPECT_EQ(client->received, "");
}

TEST_F(Served, APipelinedRequestIsDiscardedAndAnIdleConnectionClosesAtFiveSeconds) {
    auto client = connect_from("127.0.0.4");
    client->send(get("/p/" + hex(open_id)) + get("/b/" + hex(picture)));
    auto first = await_response(*client);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, page_response());
    // Nothing more comes: the second request's bytes went with the first read.
    quiet();
    client->poll();
    EXPECT_EQ(client->received, page_response());
    EXPECT_FALSE(client->eof);
    clock->advance(4999ms);
    quiet();
    client->poll();
    EXPECT_FALSE(client->eof);
    clock->advance(1ms);
    ASSERT_TRUE(await_eof(*client));
    EXPECT_EQ(client->received, page_response());
    EXPECT_TRUE(await_slots(0));
}

TEST_F(Served, EachRequestHasItsOwnFiveSeconds) {
    auto client = connect_from("127.0.0.5");
    for (int i = 0; i < 3; ++i) {
        clock->advance(4s);
        client->received.clear();
        client->send(get("/p/" + hex(open_id)));
        auto response = await_response(*client);
        ASSERT_TRUE(response) << i;
        EXPECT_FALSE(client->eof) << i;
    }
    clock->advance(5s);
    EXPECT_TRUE(await_eof(*client));
}

TEST_F(Served, AClientThatNeverReadsLosesItsSlotAfterThirtySeconds) {
    // Far more than the two sockets' buffers hold, so the write has to wait.
    const types::PostId big_post = id_with(0x90);
    const types::BlobId big = id_with(0x91);
    const std::string bytes(48 << 20, 'b');
    store(big_post, post_by(kAuthor, "big", {{big, "video/mp4", bytes.size()}}), public_visibility(), {bytes});
    auto client = connect_from("127.0.0.9");
    ASSERT_TRUE(await_slots(1));
    // The connection's read is waiting; the next sleep is the write's limit.
    ASSERT_TRUE(drive_until([&] { return clock->sleepers() == 1; }));
    const auto before = clock->sleeps_started();
    client->send(get("/b/" + hex(big)));
    ASSERT_TRUE(drive_until([&] { return clock->sleeps_started() > before; }));
    clock->advance(29s);
    quiet();
    EXPECT_EQ(budget->content_count(), 1u);
    clock->advance(1s);
    EXPECT_TRUE(await_slots(0));
}

TEST_F(Served, ARedirectSlotNeverServesBlobsNorPagesWithoutAHolder) {
    auto held = hold_content_slots();
    // No holder is known: the page request of a redirect slot closes.
    auto asking = connect_from("127.0.0.6");
    ASSERT_TRUE(await_slots(6));
    EXPECT_EQ(budget->redirect_count(), 1u);
    asking->send(get("/p/" + hex(open_id)));
    ASSERT_TRUE(await_eof(*asking));
    EXPECT_EQ(asking->received, "");

    auto blob = connect_from("127.0.0.7");
    ASSERT_TRUE(await_slots(6));
    blob->send(get("/b/" + hex(picture)));
    ASSERT_TRUE(await_eof(*blob));
    EXPECT_EQ(blob->received, "");
}

TEST_F(Served, TwentyOneClientsFromTwentyOneAddresses) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 1; i <= 20; ++i) {
        clients.push_back(connect_from("127.0.1." + std::to_string(i)));
        ASSERT_TRUE(await_slots(static_cast<std::uint64_t>(i)));
    }
    EXPECT_EQ(budget->content_count(), 5u);
    EXPECT_EQ(budget->redirect_count(), 15u);

    // The 21st is closed at once.
    auto late = connect_from("127.0.1.21");
    ASSERT_TRUE(await_eof(*late));
    EXPECT_EQ(late->received, "");

    // The first five get pages; the fifteen others only redirect slots.
    for (int i = 0; i < 20; ++i) {
        clients[i]->send(get(i < 5 ? "/p/" + hex(open_id) : "/b/" + hex(picture)));
    }
    for (int i = 0; i < 20; ++i) {
        if (i < 5) {
            auto page = await_response(*clients[i]);
            ASSERT_TRUE(page) << i;
            EXPECT_EQ(*page, page_response()) << i;
        } else {
            ASSERT_TRUE(await_eof(*clients[i])) << i;
            EXPECT_EQ(clients[i]->received, "") << i;
        }
    }
    ASSERT_TRUE(await_slots(5));

    // A second connection from a busy address is closed, and gets in once
    // the first has gone.
    auto second = connect_from("127.0.1.1");
    ASSERT_TRUE(await_eof(*second));
    EXPECT_EQ(second->received, "");
    clients[0]->close();
    ASSERT_TRUE(await_slots(4));
    auto again = connect_from("127.0.1.1");
    again->send(get("/p/" + hex(open_id)));
    auto page = await_response(*again);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, page_response());

    clients.clear();
    again.reset();
    EXPECT_TRUE(await_slots(0));
    EXPECT_EQ(budget->addresses(), 0u);
}

TEST_F(Served, EndingTheServerClosesEveryConnectionAndFreesThePort) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 1; i <= 7; ++i) {
        clients.push_back(connect_from("127.0.2." + std::to_string(i)));
        ASSERT_TRUE(await_slots(static_cast<std::uint64_t>(i)));
    }
    tasks->stop();
    ASSERT_TRUE(drive_until([&] { return tasks->running() == 0; }));
    for (auto& c : clients) {
        ASSERT_TRUE(await_eof(*c));
        EXPECT_EQ(c->received, "");
    }
    EXPECT_EQ(budget->content_count() + budget->redirect_count(), 0u);
    EXPECT_THROW(connect_from("127.0.2.9"), std::runtime_error);  // refused: nothing listens
    // A listener without SO_REUSEPORT binds: no socket of the server listens there.
    asio::ip::tcp::acceptor rebound(io);
    rebound.open(asio::ip::tcp::v4());
    rebound.set_option(asio::socket_base::reuse_address(true));
    rebound.bind({asio::ip::address_v4::any(), port});
    rebound.listen();
}

TEST_F(Served, AListenerThatCannotBindFailsWithTheSystemsText) {
    asio::ip::tcp::acceptor plain(io);
    plain.open(asio::ip::tcp::v4());
    plain.bind({asio::ip::address_v4::any(), 0});
    plain.listen();
    const auto taken = plain.local_endpoint().port();
    try {
        run(serve_port(taken, context()));
        FAIL() << "the server started on a port held without reuse";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Address already in use");
    }
}

TEST_F(ServerTest, TheServerStartedFromATaskServesOnTheStrandsExecutor) {
    const auto base = io.get_executor();
    auto strand = asio::make_strand(asio::any_io_executor(base));
    EXPECT_TRUE(base_executor(strand) == asio::any_io_executor(base));
    EXPECT_TRUE(base_executor(base) == asio::any_io_executor(base));

    const types::PostId id = id_with(0x50);
    store(id, post_by(kAuthor, "from a task"), public_visibility());
    // A port of its own: an ephemeral one taken and let go.
    std::uint16_t free_port = 0;
    {
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
        free_port = probe.local_endpoint().port();
    }
    // Handed on as a starter gets it: a callable over the port and the node's handles.
    const std::function<asio::awaitable<void>(std::uint16_t, std::shared_ptr<storage::StoragePool>,
                                              std::shared_ptr<blob::BlobStore>, std::shared_ptr<runtime::Clock>)>
        start = run_http_server;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = util::logger("http");
    logger->sinks().push_back(sink);
    ASSERT_TRUE(tasks->spawn(start(free_port, pool, blobs, clock)));
    port = free_port;
    settle();
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    const auto lines = sink->last_formatted();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("[info] HTTP server listening on TCP port " + std::to_string(free_port)) != std::string::npos;
    }));
    auto client = connect_from("127.0.0.8");
    client->send(get("/p/" + hex(id)));
    auto page = await_response(*client);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(page->find("from a task"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::http::test
