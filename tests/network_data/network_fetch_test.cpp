// Fetches and requests through the network front of real nodes on
// 127.0.0.1: a blob fetch names our advertised addresses and hands on only
// verified bytes, a post fetch goes through the connection actor, and a
// replication request that gets no answer ends at its 10 s limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/fetch_fixture.hpp"
#include "network_data/node_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/post_fetch.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"

namespace nimbrel::network::test {
namespace {

using connection::test::frame_of;
using protocol::MessageType;

// Each test links two nodes, scripts how b's handler answers, and calls the network functions on
// a's front. run gives the result of a call that should succeed and failure_of the error text of
// one that should not. The handler's answer stays set for the rest of the test, so a later call
// meets the same peer behaviour.
class NetworkFetchTest : public NodesFixture {};

TEST_F(NetworkFetchTest, BlobFetchNamesOurAddressesAndChecksTheBytes) {
    const std::vector<std::string> ours = {"198.51.100.7:4433"};
    TestNode& a = add_node({ours, nullptr});
    TestNode& b = add_node();
    link(a, b);
    const auto bytes = transport::test::random_bytes(3000, 21);
    const types::BlobId cid = blob::compute_blob_id(bytes);
    std::string seen_body;
    // The callback writes seen_body and reads cid and bytes by reference; seen_body is read only
    // after run has returned the fetched blob.
    b.handler->set_answer([&](MessageType type, const std::string& body, const NodeId&) {
        EXPECT_EQ(type, MessageType::BlobRequest);
        seen_body = body;
        protocol::BlobResponsePayload r;
        r.cid = cid;
        r.found = true;
        r.data_b64 = protocol::encode_blob_data(bytes);
        return std::optional(frame_of(MessageType::BlobResponse, r));
    });
    auto got = run(fetch_blob_full(*a.net, cid, b.id()));
    ASSERT_TRUE(got.bytes);
    EXPECT_EQ(*got.bytes, bytes);
    const auto request = json::read<protocol::BlobRequestPayload>(seen_body);
    EXPECT_EQ(request.cid, cid);
    EXPECT_EQ(request.requester_addresses, ours);

    // The same bytes asked for under another id.
    const types::BlobId other = blob::compute_blob_id(transport::test::random_bytes(3000, 22));
    // b still answers with the first blob under the first id, so the bytes received cannot hash to
    // other.
    EXPECT_EQ(failure_of(fetch_blob_full(*a.net, other, b.id())), "blob CID mismatch from peer " + types::id_to_hex(b.id()));
}

TEST_F(NetworkFetchTest, PostFetchGoesThroughTheActorAndFailsOnceItHasStopped) {
    TestNode& a = add_node();
    TestNode& b = add_node();
    link(a, b);
    auto wanted = connection::test::sync_post(connection::test::make_post(b.id(), 1));
    b.handler->set_answer([&](MessageType type, const std::string&, const NodeId&) {
        EXPECT_EQ(type, MessageType::PostFetchRequest);
        return std::optional(
            frame_of(MessageType::PostFetchResponse, protocol::PostFetchResponsePayload{wanted.id, true, wanted}));
    });
    EXPECT_EQ(run(post_fetch(*a.net, b.id(), wanted.id)), std::optional(wanted));
    // The lambda is a temporary that holds the coroutine's captures; it lives until the end of
    // this full expression, and run finishes the coroutine before that.
    run([&]() -> asio::awaitable<void> {
        auto closing = a.net->close();
        co_await std::move(closing);
    }());
    // b would still answer as before, so the failure comes from a's own stopped actor.
    EXPECT_EQ(failure_of(post_fetch(*a.net, b.id(), wanted.id)), "actor dropped");
}

TEST_F(NetworkFetchTest, ReplicationRequestWithoutAnswerEndsAfterTenSeconds) {
    auto clock = std::make_shared<runtime::VirtualClock>(clock_io);
    // Only a gets the virtual clock, since the limit under test runs on the requesting side.
    TestNode& a = add_node({std::nullopt, clock});
    TestNode& b = add_node();
    link(a, b);
    b.handler->set_mute(true);
    // Spawned as a future and not passed to run, because the test has to move the clock while the
    // request is still waiting.
    auto f = asio::co_spawn(pool.io, send_replication_request(*a.net, b.id(), protocol::ReplicationRequestPayload{}),
                            asio::use_future);
    wait_for([&] { return b.handler->requests_seen() == 1; }, "the request never arrived");
    clock->advance(9'999ms);
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    clock->advance(1ms);
    // Waits at most 20 s of real time, so a limit that never fires fails the test here and does
    // not block in get().
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    std::string error;
    try {
        // get() rethrows what the coroutine threw; if it returned normally, error would stay empty
        // and the comparison below would fail.
        f.get();
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "replication request timed out");
}

}  // namespace
}  // namespace nimbrel::network::test
