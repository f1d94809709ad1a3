// The requesting side of a TCP punch against a holder on 127.0.0.1: the
// connection it uses, the reply's cap at exactly 4096 bytes, other replies,
// the refusals before any dial, and the reply's time limit.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/connection/tcp_punch_request.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/protocol_stream.hpp"

namespace nimbrel::connection::test {
namespace {

using namespace std::chrono_literals;
using Reply = std::optional<std::string>;

// One frame as the holder writes it: type byte, announced length, body.
std::vector<std::uint8_t> frame(std::uint8_t type, std::uint32_t length, std::string body) {
    // The length goes out as four bytes, highest first: 4096 becomes 00 00 10 00. It is taken as
    // given and not measured from the body, so the caller must keep the two in step.
    std::vector<std::uint8_t> out{type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Pads with trailing spaces up to `size`, which JSON allows after a value, so a body can be
// brought to exactly 4096 bytes and still parse. A body already that long is left as it is.
std::string result_body(bool success, Reply http_addr, std::size_t size = 0) {
    std::string body = json::write(protocol::TcpPunchResultPayload{success, std::move(http_addr)});
    if (body.size() < size) body.append(size - body.size(), ' ');
    return body;
}

// The exchange and the holder run as coroutines on pool.io while the test thread waits on futures.
// The holder passes what it saw back through the seen_ fields, with request_seen as the signal.
class TcpPunchTest : public ManagerFixture {
protected:
    ManagerHandle handle = make();
    // The lock taken here is a temporary and is released once the reference is bound, so the
    // exchange can lock the manager later. The tests touch the reference only before an exchange
    // starts or after it has ended. `handle` must be declared first, as members are initialised in
    // order.
    ConnectionManager& manager = **handle->try_lock();
    UpkeepServices services;
    types::PostId post_id = ordered_id(77);

    // The holder's side: takes one request on `conn`, checks it, and answers
    // with `reply` (nothing at all when empty, holding the stream open).
    void serve_once(transport::Connection conn, std::vector<std::uint8_t> reply) {
        // No captures: the coroutine outlives this call and the lambda object.
        auto body = [](TcpPunchTest* self, transport::Connection conn,
                       std::vector<std::uint8_t> reply) -> asio::awaitable<void> {
            auto accepting = conn.accept_bi();
            auto stream = transport::to_protocol(co_await std::move(accepting));
            auto typing = protocol::read_message_type(*stream.recv);
            auto type = co_await std::move(typing);
            auto reading = protocol::read_payload<protocol::TcpPunchRequestPayload>(*stream.recv, 4096);
            auto request = co_await std::move(reading);
            self->seen_type = type;
            self->seen_request = request;
            // Stored last: a test that loads true may then read the two plain fields written
            // before it from its own thread.
            self->request_seen.store(true);
            // Returning here would drop the stream, and the requester could see it end instead of
            // running into its time limit. The coroutine therefore stays until the connection
            // closes.
            if (reply.empty()) {
                auto ending = conn.closed();
                co_await std::move(ending);
                co_return;
            }
            auto writing = stream.send->write_all(reply);
            co_await std::move(writing);
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
        };
        asio::co_spawn(pool.io, body(this, std::move(conn), std::move(reply)), asio::detached);
    }

    // Returns at once, so the test can accept, serve or move the clock while the exchange runs. An
    // exception from the exchange is rethrown by the future's get().
    std::future<Reply> start(const NodeId& holder) {
        return asio::co_spawn(
            pool.io,
            [this, holder]() -> asio::awaitable<Reply> {
                auto op = tcp_punch_exchange(handle, services, holder, "198.51.100.20", post_id);
                co_return co_await std::move(op);
            },
            asio::use_future);
    }

    Reply exchange(const NodeId& holder) {
        auto f = start(holder);
        // Real time, not the virtual clock: a guard against a hang. After it there is no result to
        // return, and the coroutine still uses this fixture, so the process is stopped instead of
        // the fixture being torn down.
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange never ended";
            std::abort();
        }
        return f.get();
    }

    // Gives the text of the exception, or a marker that the callers compare against when the
    // exchange succeeds.
    std::string failure(const NodeId& holder) {
        try {
            exchange(holder);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    std::atomic<bool> request_seen{false};
    std::optional<protocol::MessageType> seen_type;
    std::optional<protocol::TcpPunchRequestPayload> seen_request;
};

// All cases share one connection pair, and each exchange opens a new stream on it. The connection
// is entered either as a mesh entry or as a session.
TEST_F(TcpPunchTest, HolderIsAskedOnItsOwnConnectionAndItsReplyIsCapped) {
    auto [client, server] = connect_pair();
    NodeId holder = link_b.node_id();
    struct Case {
        const char* name;
        bool as_session;
        std::vector<std::uint8_t> reply;
        Reply expected;
        // A null pointer means the exchange must succeed and give `expected`.
        const char* error;  // "" for any failure, with the reader's own text
    };
    // Carries an address although success is false, so the expected empty answer shows that the
    // flag decides and not the presence of an address.
    auto refused_body = result_body(false, "203.0.113.5:8080");
    auto refused = frame(0xD7, static_cast<std::uint32_t>(refused_body.size()), refused_body);
    // The cap is tested on both sides: 4096 bytes are read, 4097 are refused. A frame of another
    // type gives an empty answer without an error, whereas a body of the right type that does not
    // parse is a failure.
    std::vector<Case> cases = {
        {"a result of exactly 4096 bytes is read", false,
         frame(0xD7, 4096, result_body(true, "203.0.113.5:8080", 4096)), "203.0.113.5:8080", nullptr},
        {"an announced 4097 bytes is refused", false, frame(0xD7, 4097, result_body(true, "x", 4097)), std::nullopt,
         "payload too large: 4097 bytes (max 4096)"},
        {"a frame of another type is no answer", false, frame(0x04, 2, "{}"), std::nullopt, nullptr},
        {"a punch not attempted gives no address", false, refused, std::nullopt, nullptr},
        {"a session serves when there is no mesh link", true, refused, std::nullopt, nullptr},
        {"a reply that is no result record fails", false, frame(0xD7, 2, "[]"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied so that the entry of the case before cannot serve this one.
        manager.connections.clear();
        manager.sessions.clear();
        if (c.as_session) {
            manager.add_session(holder, client, std::nullopt, SessionReachMethod::Direct);
        } else {
            add_entry(manager, holder, PeerSlotKind::Local, client);
        }
        // The holder of the case before set the flag ahead of its reply, so it cannot set it again
        // after this reset.
        request_seen = false;
        serve_once(server, c.reply);
        if (c.error) {
            auto text = failure(holder);
            if (*c.error) {
                EXPECT_EQ(text, c.error);
            }
            EXPECT_NE(text, "(no failure)");
        } else {
            EXPECT_EQ(exchange(holder), c.expected);
        }
        // Checked before the seen_ fields, which would otherwise still hold the values of an
        // earlier case.
        ASSERT_TRUE(request_seen.load());
        ASSERT_EQ(seen_type, protocol::MessageType::TcpPunchRequest);
        EXPECT_EQ(seen_request, (protocol::TcpPunchRequestPayload{"198.51.100.20", post_id}));
    }
    // Holds over all the cases: with a connection at hand, mesh or session, no address is looked
    // up and nothing is dialled.
    EXPECT_TRUE(services.resolved.empty());
    EXPECT_TRUE(services.dialled.empty());
}

// No connection is entered for either holder, so the exchange depends on services.resolve and
// fails before any dial.
TEST_F(TcpPunchTest, WithoutConnectionTheHolderMustResolveToAValidKey) {
    auto unknown = valid_id();
    EXPECT_EQ(failure(unknown), "No address for punch target");
    EXPECT_EQ(services.resolved, std::vector<NodeId>{unknown});

    // With an address now available, the second failure has to come from the key itself.
    services.resolve = [](const NodeId&) { return std::optional<std::string>("127.0.0.1:9"); };
    EXPECT_EQ(failure(ordered_id(5)), "Invalid endpoint ID");  // not a point of the curve
    EXPECT_TRUE(services.dialled.empty());
}

// The holder is reachable only through the resolved address, and the connection made for the
// exchange must not end up in the manager.
TEST_F(TcpPunchTest, AnUnconnectedHolderIsDialledForThisExchangeAlone) {
    live_connection();
    NodeId holder = link_b.node_id();
    auto holder_addr = storage::socket_addr_text(link_b.bound_sockets().front());
    services.resolve = [&](const NodeId&) { return std::optional<std::string>(holder_addr); };
    services.dial = [this](transport::EndpointAddr addr) { return link_a.connect(std::move(addr)); };
    // Accepting has to be under way while the exchange dials, and the server side it yields is
    // needed to answer the request.
    auto accepted = asio::co_spawn(pool.io, transport::test::accept_one(link_b), asio::use_future);
    auto f = start(holder);
    ASSERT_EQ(accepted.wait_for(60s), std::future_status::ready);
    auto server = accepted.get();
    auto body = result_body(true, "203.0.113.6:80");
    serve_once(server, frame(0xD7, static_cast<std::uint32_t>(body.size()), body));
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), "203.0.113.6:80");
    EXPECT_EQ(services.dialled, std::vector<NodeId>{holder});
    // Neither table gained an entry, so the dialled connection served this request and nothing
    // else.
    EXPECT_TRUE(manager.connections.empty());
    EXPECT_TRUE(manager.sessions.empty());
}

TEST_F(TcpPunchTest, AHolderSilentForFiveSecondsFailsTheRequest) {
    auto [client, server] = connect_pair();
    NodeId holder = link_b.node_id();
    add_entry(manager, holder, PeerSlotKind::Local, client);
    serve_once(server, {});
    auto started = clock->now();
    auto f = start(holder);
    // Polls in real time, since the request crosses a real link. The virtual clock stands still
    // until the holder has read it.
    for (int i = 0; i < 20'000 && !request_seen.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(request_seen.load());
    // The reply's limit starts once the request is out, so time moves only now.
    clock->advance(4999ms);
    // The short real wait gives the pool's threads a chance to end the exchange too early, which
    // would fail here.
    EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
    // The holder may have seen the request before the requester started its limit, in which case
    // part of the 4999 ms did not count. Small steps go on until the limit is reached, whenever it
    // began.
    for (int i = 0; i < 60'000 && f.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(1ms);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    // A lower bound only, for the same reason: the steps may carry the clock somewhat past 5 s.
    EXPECT_GE(clock->now() - started, 5s);
    try {
        f.get();
        ADD_FAILURE() << "a silent holder gave an answer";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "TCP punch reply timed out (5s)");
    }
    // Ends the holder's coroutine, which is still waiting in serve_once for this connection to
    // close.
    client.close(0, "done");
}

}  // namespace
}  // namespace nimbrel::connection::test
