// The web handler over real TCP with recorded calls in place of the
// network: what it answers, the silent closes, the one read and its limit,
// blobs and their author fallback, and the end of the accept loop.
#include <gtest/gtest.h>

#include "nimbrel/http/page.hpp"
#include "web/web_fixture.hpp"

namespace nimbrel::web::test {
namespace {

using http::test::get;
using http::test::hex;
using http::test::id_with;

const types::NodeId kAuthor = id_with(0x3a);

// The cast to unsigned char matters, because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Stores three posts by one author before the server starts: a public one with both blob files, an
// encrypted one, and a public one whose blob file is absent. Tests tell them apart by id.
class Handler : public WebTest {
protected:
    const types::PostId open_id = id_with(0x50);
    const types::PostId closed_id = id_with(0x60);
    const types::PostId gone_id = id_with(0x70);
    const types::BlobId picture = id_with(0x51);
    const types::BlobId clip = id_with(0x52);
    const types::BlobId secret_blob = id_with(0x61);
    const types::BlobId gone_blob = id_with(0x71);
    // The 3000 zero bytes would cut the body short if it were ever handled as a C string, and the
    // "end" shows that the tail arrives.
    const std::string picture_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";

    void SetUp() override {
        // The clip's media type contains a line break and a header, which must not reach the
        // response head.
        store(open_id, post_by(kAuthor, "Hello", {{picture, "image/png", picture_bytes.size()},
                                                  {clip, "video/mp4\r\nSet-Cookie: a=b", 4}}),
              public_visibility(), {picture_bytes, "clip"});
        store(closed_id, post_by(kAuthor, "c2VjcmV0", {{secret_blob, "image/png", 6}}), encrypted_visibility(),
              {"secret"});
        // A public post whose blob file is not here.
        store(gone_id, post_by(kAuthor, "gone", {{gone_blob, "image/webp", 4}}), public_visibility(), {}, false);
        start_web();
    }
};

TEST_F(Handler, RefusalsCloseWithoutAByte) {
    // Each request breaks one rule: method, letter case, path, id length, id digits, query text,
    // or a blob that no public post lists. An empty answer means that the connection closed
    // without a status line.
    const std::vector<std::string> requests = {
        "POST /p/" + hex(open_id) + " HTTP/1.1\r\n\r\n",
        "get /p/" + hex(open_id) + " HTTP/1.1\r\n\r\n",
        get("/"),
        get("/p"),
        get("/x/" + hex(open_id)),
        get("/B/" + hex(picture)),
        "garbage\r\n\r\n",
        "GET /b/" + hex(picture),  // no version: the rest never comes in this read
        get("/b/" + hex(picture).substr(1)),
        get("/b/" + hex(picture) + "a"),
        get("/b/" + hex(picture).substr(1) + "g"),
        get("/b/" + hex(picture) + "?x=1"),
        get("/b/" + hex(secret_blob)),  // listed only by a post that is not public
        get("/b/" + hex(id_with(0x99))),
        get("/p/" + hex(open_id).substr(1) + "g"),
    };
    for (const auto& request : requests) EXPECT_EQ(ask(request), "") << request;
    // None of these may cause a network call, not even a well-formed id that is unknown here.
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(Handler, ABlobOfAPublicPostFromTheStore) {
    EXPECT_EQ(ask(get("/b/" + hex(picture))), ok("image/png", picture_bytes));
    // Hex digits of an id are read in either case.
    EXPECT_EQ(ask(get("/b/" + upper(hex(picture)))), ok("image/png", picture_bytes));
    // The author's type that would end the header line goes out as bytes.
    EXPECT_EQ(ask(get("/b/" + hex(clip))), ok("application/octet-stream", "clip"));
    EXPECT_TRUE(calls->calls.empty());
}

// Three rounds with the same blob: the author does not have it, the author supplies it, and the
// author never answers.
TEST_F(Handler, AMissingBlobComesFromTheAuthorUnstoredElse404) {
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
        "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\nBlob not found";
    const std::string hex_author = hex(kAuthor);
    EXPECT_EQ(ask(get("/b/" + hex(gone_blob))), not_found);
    // The author is taken from the public post that lists the blob, and is connected to before the
    // fetch.
    EXPECT_EQ(calls->calls, (std::vector<std::string>{"connect " + hex_author, "fetch_blob " + hex_author}));
    EXPECT_EQ(log.count("Web: fetching blob " + hex(gone_blob) + " from author " + hex_author), 1u);

    calls->calls.clear();
    calls->script.blobs[kAuthor] = crypto::Bytes{'w', 'e', 'b', 'p'};
    EXPECT_EQ(ask(get("/b/" + hex(gone_blob))), ok("image/webp", "webp"));
    // The bytes were passed on without being kept, so the next round has to ask the author again.
    EXPECT_FALSE(blobs->has(gone_blob));

    // A mute author: 404 once 30 s have passed.
    calls->calls.clear();
    // The script still holds the blob from the round before, so the 404 comes from the silence
    // alone.
    calls->script.mute.insert(kAuthor);
    EXPECT_EQ(ask_then_advance(get("/b/" + hex(gone_blob)), "connect " + hex_author, 30s), not_found);
}

// The post is written straight to storage and the bytes straight to the blob store, with no row
// for the blob itself. The audio/ogg type can therefore only come from the post's attachment list.
TEST_F(Handler, ABlobWithoutItsOwnRowIsFoundThroughThePostsAttachments) {
    const types::BlobId loose = id_with(0x81);
    const types::PostId listing = id_with(0x80);
    with_db([&](storage::Storage& db) {
        db.store_post_with_visibility(listing, post_by(kAuthor, "x", {{loose, "audio/ogg", 3}}), public_visibility());
    });
    blobs->store(loose, std::span(reinterpret_cast<const std::uint8_t*>("ogg"), 3));
    EXPECT_EQ(ask(get("/b/" + hex(loose))), ok("audio/ogg", "ogg"));
}

TEST_F(Handler, OneReadWithinFiveSecondsOfTheNodesClock) {
    // Counted before connecting: a rise shows that the server's timeout has begun, so moving the
    // clock cannot run ahead of it.
    const auto before = clock->sleeps_started();
    auto client = connect_from("127.0.0.1");
    ASSERT_TRUE(drive_until([&] { return clock->sleeps_started() > before; }));
    quiet();
    client->poll();
    EXPECT_FALSE(client->eof);
    // 4900 ms leaves the connection open, and 100 ms more reaches exactly five seconds and closes
    // it.
    clock->advance(4900ms);
    quiet();
    client->poll();
    EXPECT_FALSE(client->eof);
    clock->advance(100ms);
    EXPECT_TRUE(await_eof(*client));
    // A timeout is as silent as a refusal.
    EXPECT_EQ(client->received, "");
}

// An id that is one digit short, or empty, gets an answer under /p/, whereas one of full length
// with a bad digit is closed silently.
TEST_F(Handler, ShortPostPathIs404NotFound) {
    EXPECT_EQ(ask(get("/p/" + hex(open_id).substr(1))), response_head(404, "text/plain", 9) + "Not found");
    EXPECT_EQ(ask(get("/p/")), response_head(404, "text/plain", 9) + "Not found");
}

TEST_F(Handler, EndingTheLoopEndsItsConnectionsAndFreesThePort) {
    // Connects and sends nothing, so the loop ends while this connection is still waiting for its
    // request.
    auto idle = connect_from("127.0.0.1");
    quiet();
    tasks->stop();
    // The tasks finish only as the event loop is driven, so the test runs it until none is left
    // before looking at the socket.
    ASSERT_TRUE(drive_until([&] { return tasks->running() == 0; }));
    EXPECT_TRUE(await_eof(*idle));
    EXPECT_EQ(idle->received, "");
    // The same port binds again at once.
    EXPECT_NO_THROW(open_web_listener(io.get_executor(), port));
}

}  // namespace
}  // namespace nimbrel::web::test
