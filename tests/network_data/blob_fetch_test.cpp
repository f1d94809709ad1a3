// Fetching a blob from a peer on 127.0.0.1 over a connection we hold: what
// the request carries, which replies give bytes, the reply's size cap, the
// strict base64, the check of the bytes against the id asked for, the limit
// on a mute peer, and what reaches the blob folder.
#include <gtest/gtest.h>

#include "network_data/data_fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/network/blob_fetch.hpp"

namespace nimbrel::network::test {
namespace {

using protocol::BlobResponsePayload;
using protocol::MessageType;

// Plays both ends of one connection pair: a test scripts the peer's answer on the server side,
// starts a fetch on the client side as a future, and then checks the bytes, the reply or the error
// text. Ids are computed from the bytes, so a mismatch is made by pairing an id with other bytes.
// The scripted answers capture locals by reference, so a test awaits the serving future before
// those locals go out of scope. A test that closes the server does so last, because its requests
// share the one connection.
class BlobFetchTest : public NetDataFixture {
protected:
    BlobFetchTest() { open_pair(); }

    // This initialiser runs after the base fixture is built and before open_pair(), so dir and
    // clock can already be used here.
    std::shared_ptr<blob::BlobStore> store = blob::BlobStore::open(dir.path() / "data", clock);

    // Captures cid and addresses by value because the future is returned while the fetch may still
    // be running; the mute peer test, for one, passes an id that is a temporary.
    std::future<FetchedBlob> fetch(const types::BlobId& cid, std::vector<std::string> addresses = {}) {
        return start<FetchedBlob>([this, cid, addresses]() -> asio::awaitable<FetchedBlob> {
            auto op = fetch_blob_on(client, cid, addresses, clock);
            co_return co_await std::move(op);
        });
    }

    // Hands over the same store the test holds, so listing store->base_dir() afterwards shows what
    // the fetch wrote.
    std::future<FetchedBlob> fetch_and_store(const types::BlobId& cid) {
        return start<FetchedBlob>([this, cid]() -> asio::awaitable<FetchedBlob> {
            auto op = fetch_and_store_blob_on(client, cid, {}, clock, store);
            co_return co_await std::move(op);
        });
    }

    // Does not check data_b64 against cid, which is what lets a test build a reply that names one
    // blob and carries another.
    static BlobResponsePayload found(const types::BlobId& cid, std::string data_b64) {
        BlobResponsePayload r;
        r.cid = cid;
        r.found = true;
        r.data_b64 = std::move(data_b64);
        return r;
    }

    static std::vector<std::uint8_t> reply(const BlobResponsePayload& r) { return frame_of(MessageType::BlobResponse, r); }
};

std::vector<std::uint8_t> blob_bytes(std::size_t n, unsigned seed) { return transport::test::random_bytes(n, seed); }

types::BlobId id_of(const std::vector<std::uint8_t>& bytes) { return blob::compute_blob_id(bytes); }

TEST_F(BlobFetchTest, FoundBlobIsHandedOnWithTheReplyAsReceived) {
    const auto bytes = blob_bytes(1000, 1);
    const auto cid = id_of(bytes);
    auto sent = found(cid, protocol::encode_blob_data(bytes));
    // found() doesn't set this field; setting it here makes the whole-reply comparison below cover
    // it too.
    sent.cdn_registered = true;
    auto served = serve(server, 1, [&](const SeenRequest&) { return reply(sent); });
    const std::vector<std::string> ours = {"127.0.0.1:4433", "[::1]:4433"};
    auto got = await(fetch(cid, ours));
    await(std::move(served));
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(*got.bytes, bytes);
    EXPECT_EQ(got.response, sent);  // base64 text kept
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].type, MessageType::BlobRequest);
    const auto request = json::read<protocol::BlobRequestPayload>(requests()[0].body);
    EXPECT_EQ(request.cid, cid);
    EXPECT_EQ(request.requester_addresses, ours);
}

TEST_F(BlobFetchTest, NotFoundIsNoErrorAndItsDataIsNotLookedAt) {
    const auto cid = id_of(blob_bytes(10, 2));
    // The second string has spaces, so strict decoding would fail on it; getting the reply back
    // without an error shows that found == false is acted on first.
    for (std::string data : {"", "not base64 at all"}) {
        SCOPED_TRACE(data);
        BlobResponsePayload sent = BlobResponsePayload::not_found(cid);
        sent.data_b64 = data;
        auto served = serve(server, 1, [&](const SeenRequest&) { return reply(sent); });
        auto got = await(fetch(cid));
        await(std::move(served));
        EXPECT_FALSE(got.bytes);
        EXPECT_EQ(got.response, sent);
    }
}

TEST_F(BlobFetchTest, RepliesThatGiveNoBytesFailWithTheirText) {
    const auto bytes = blob_bytes(1000, 3);  // 1000 bytes: base64 ends in "=="
    const auto cid = id_of(bytes);
    const auto other = blob_bytes(1000, 4);
    std::string b64 = protocol::encode_blob_data(bytes);
    // 1000 is 3 × 333 + 1, so one byte is left for the last group and the text ends in two digits
    // and "==". The cases that cut or alter the ending count on this.
    ASSERT_EQ(b64.substr(b64.size() - 2), "==");
    std::string unpadded = b64.substr(0, b64.size() - 2);
    std::string url_safe = b64;
    // Bytes whose standard encoding holds '+' and '/', seen in the URL-safe alphabet.
    const std::vector<std::uint8_t> plus_slash = {0xfb, 0xff, 0xbf};
    // The 24 bits split into the digits 62, 63, 62, 63, which the standard alphabet writes "+/+/"
    // and the URL-safe one "-_-_".
    ASSERT_EQ(protocol::encode_blob_data(plus_slash), "+/+/");
    const auto plus_slash_id = id_of(plus_slash);
    const std::string mismatch = "blob CID mismatch from peer " + types::id_to_hex(link_b.node_id());
    const std::string bad_b64 = "invalid base64 in blob response: ";
    struct Case {
        const char* name;
        types::BlobId asked;
        std::vector<std::uint8_t> reply;
        std::string error;  // a prefix where the decoder's words follow
    };
    // Empty data decodes to zero bytes, so that case fails on the id and not on the base64. For
    // the trailing bits, the last digit before "==" carries two data bits and four that must be
    // zero; "B" is 1, or 000001, which sets one of those four. The unknown type byte comes with a
    // well-formed four-byte length of 2 and the body "{}", so only the type can be at fault.
    std::vector<Case> cases = {
        {"found with empty data", cid, reply(found(cid, "")), mismatch},
        {"another blob's bytes, the reply naming that blob", cid, reply(found(id_of(other), protocol::encode_blob_data(other))),
         mismatch},
        {"padding left out", cid, reply(found(cid, unpadded)), bad_b64},
        {"URL-safe alphabet", plus_slash_id, reply(found(plus_slash_id, "-_-_")), bad_b64},
        {"non-zero trailing bits", cid, reply(found(cid, b64.substr(0, b64.size() - 3) + "B==")), bad_b64},
        {"a line break", cid, reply(found(cid, b64.substr(0, 76) + "\n" + b64.substr(76))), bad_b64},
        {"another reply type", cid,
         frame_bytes(MessageType::PostFetchResponse, R"({"post_id":")" + types::id_to_hex(cid) + R"(","found":false})"),
         "expected BlobResponse, got PostFetchResponse"},
        {"an unknown type byte", cid, {0x3f, 0, 0, 0, 2, '{', '}'}, "unknown message type: 0x3f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = serve(server, 1, [&](const SeenRequest&) { return c.reply; });
        const auto error = failure_of(fetch(c.asked));
        await(std::move(served));
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // starts_with would also accept the bare prefix, so the length shows that the decoder's
        // own message follows it.
        if (c.error == bad_b64) {
            EXPECT_GT(error.size(), bad_b64.size()) << "the decoder's words are missing";
        }
    }
}

// The cap holds a 10 MiB blob's base64 with room to spare; one byte more
// is refused on the length alone, before the peer has sent any of the body.
TEST_F(BlobFetchTest, ReplyCapIsFifteenMebibytesCheckedBeforeTheBody) {
    // 10,485,760 bytes become 13,981,016 base64 characters, which leaves room under the cap for
    // the JSON around them.
    const auto bytes = blob_bytes(10u << 20, 5);
    const auto cid = id_of(bytes);
    std::string body = json::write(found(cid, protocol::encode_blob_data(bytes)));
    ASSERT_LT(body.size(), protocol::kCap15MiB);
    // Fills the body to exactly the cap, so the fetch succeeding shows that the limit itself is
    // still allowed.
    body.append(protocol::kCap15MiB - body.size(), ' ');  // whitespace after the value is allowed
    ASSERT_EQ(body.size(), 15'728'640u);
    auto served = serve(server, 1, [&](const SeenRequest&) { return frame_bytes(MessageType::BlobResponse, body); });
    auto got = await(fetch(cid));
    await(std::move(served));
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(*got.bytes, bytes);

    // Only the type byte and a length of 15,728,641 are ever sent.
    const std::uint32_t over = 15'728'641;
    // 15,728,641 is 0xF00001, sent high byte first as 00 F0 00 01.
    auto held = serve_unfinished(server, {static_cast<std::uint8_t>(MessageType::BlobResponse),
                                          static_cast<std::uint8_t>(over >> 24), static_cast<std::uint8_t>(over >> 16),
                                          static_cast<std::uint8_t>(over >> 8), static_cast<std::uint8_t>(over)});
    EXPECT_EQ(failure_of(fetch(cid)), "payload too large: 15728641 bytes (max 15728640)");
    // serve_unfinished keeps its stream open until the connection ends, so awaiting held without
    // this close would never return.
    server.close(0, "done");
    await(std::move(held));
}

TEST_F(BlobFetchTest, MutePeerEndsTheFetchAfterThirtySeconds) {
    // Read before the fetch starts, so that the sleep the fetch sets counts as a new one in
    // await_new_sleep.
    const auto before = clock->sleeps_started();
    auto held = serve_unfinished(server, {});
    auto f = fetch(id_of(blob_bytes(10, 6)));
    for (int i = 0; i < 20'000 && requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests().size(), 1u);
    // The clock may move only once the limit is set on it; time advanced earlier would not count
    // towards the 30 s.
    await_new_sleep(before);
    clock->advance(29'999ms);
    // The 50 ms are real time, giving a limit that fired too early the chance to show before the
    // last millisecond is added.
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    EXPECT_EQ(failure_of(std::move(f)), "blob fetch timed out (30s)");
    server.close(0, "done");
    await(std::move(held));
}

TEST_F(BlobFetchTest, OnlyBytesThatHashToTheIdReachTheBlobFolder) {
    const auto bytes = blob_bytes(5000, 7);
    const auto cid = id_of(bytes);
    // Same length as the real blob, so only the content can give it away.
    const auto forged = blob_bytes(5000, 8);
    // The peer's reply names the id asked for over other bytes.
    auto served = serve(server, 1, [&](const SeenRequest&) { return reply(found(cid, protocol::encode_blob_data(forged))); });
    EXPECT_EQ(failure_of(fetch_and_store(cid)), "blob CID mismatch from peer " + types::id_to_hex(link_b.node_id()));
    await(std::move(served));
    EXPECT_TRUE(files_under(store->base_dir()).empty());
    // Calls the storing step directly, without a fetch before it, to show that it checks the id
    // itself and throws before any file is left behind.
    EXPECT_THROW(store_verified_blob(*store, cid, forged), Error);
    EXPECT_TRUE(files_under(store->base_dir()).empty());

    // The earlier future was already awaited, so the variable can be reused for the second answer.
    served = serve(server, 1, [&](const SeenRequest&) { return reply(found(cid, protocol::encode_blob_data(bytes))); });
    auto got = await(fetch_and_store(cid));
    await(std::move(served));
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(files_under(store->base_dir()), std::vector{store->blob_path(cid)});  // no temporary file left
    EXPECT_EQ(store->get(cid), bytes);
}

}  // namespace
}  // namespace nimbrel::network::test
