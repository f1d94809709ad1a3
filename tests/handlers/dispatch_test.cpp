// The node's stream dispatch: each message type reaches its registered case
// with its body read under the type's cap, and types that do not belong on
// the kind of stream they came on reach no case.
#include "nimbrel/handlers/dispatch.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

namespace nimbrel::handlers {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using protocol::MessageType;

// Tests check calls for zero as well as one, because a run that ends without an error may still
// have reached no case.
struct Seen {
    int calls = 0;
    MessageType type{};
    std::string body;
};

// The closures hold seen by reference, so seen must outlive the handler that takes the table; each
// test declares it first. Types left unregistered here serve the tests of dropped and missing
// cases.
std::shared_ptr<CaseTable> table_seeing(Seen& seen) {
    auto table = std::make_shared<CaseTable>();
    // A coroutine lambda reads its captures from the closure, not from the coroutine frame, so the
    // stored closure has to live until the coroutine ends. The run helpers finish io.run() while
    // the caller still holds the handler.
    auto request = [&seen](RequestCall call) -> asio::awaitable<void> {
        ++seen.calls;
        seen.type = call.type;
        seen.body = std::string(call.body.text());
        co_return;
    };
    auto push = [&seen](PushCall call) -> asio::awaitable<void> {
        ++seen.calls;
        seen.type = call.type;
        seen.body = std::string(call.body.text());
        co_return;
    };
    table->add_request(MessageType::BlobRequest, request);
    table->add_request(MessageType::NatFilterProbe, request);
    table->add_push(MessageType::ProfileUpdate, push);
    return table;
}

// Builds one type byte, the body length as four bytes with the highest first, then length fill
// bytes. For 4097 (0x1001) the length bytes are 00 00 10 01.
Bytes frame(MessageType type, std::size_t length, char fill = 'x') {
    Bytes wire{static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length)};
    wire.insert(wire.end(), length, static_cast<std::uint8_t>(fill));
    return wire;
}

// Runs one request stream through the dispatch: the type byte is taken off
// first, as the stream loops do. Returns the error text, empty on success.
std::string run_bi(NodeStreamHandler& handler, Bytes wire) {
    asio::io_context io;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ours, theirs] = protocol::make_duplex_pipe(io.get_executor());
            // The frame is written and finished before anything reads, all in one coroutine, so
            // the pipe has to accept it whole without a reader. Finishing gives a body shorter
            // than declared an end of stream to run into.
            co_await theirs.send->write_all(wire);
            co_await theirs.send->finish();
            const MessageType type = co_await protocol::read_message_type(*ours.recv);
            co_await handler.handle_bi({}, std::move(ours), type);
        },
        [&](std::exception_ptr e) {
            // Asio passes a null pointer on success, which leaves error empty. Catching here keeps
            // the exception from leaving io.run() and turns it into text that the tests compare.
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                error = x.what();
            }
        });
    io.run();
    return error;
}

// Unlike run_bi, this hands over the stream with the type byte still on it: handle_uni takes no
// type argument and has to read it.
std::string run_uni(NodeStreamHandler& handler, Bytes wire) {
    asio::io_context io;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pipe = protocol::make_pipe(io.get_executor());
            co_await pipe.send->write_all(wire);
            co_await pipe.send->finish();
            co_await handler.handle_uni({}, std::move(pipe.recv));
        },
        [&](std::exception_ptr e) {
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                error = x.what();
            }
        });
    io.run();
    return error;
}

TEST(NodeStreamHandlerTest, RequestBodiesAreReadUpToTheirTypesCap) {
    struct Case {
        MessageType type;
        std::size_t length;
        std::string error;  // empty: the case runs with the whole body
    };
    const std::vector<Case> cases = {
        {MessageType::BlobRequest, 4096, ""},
        {MessageType::BlobRequest, 4097, "payload too large: 4097 bytes (max 4096)"},
        {MessageType::NatFilterProbe, 256, ""},
        {MessageType::NatFilterProbe, 257, "payload too large: 257 bytes (max 256)"},
    };
    for (const auto& c : cases) {
        Seen seen;
        NodeStreamHandler handler(table_seeing(seen), runtime::system_clock());
        EXPECT_EQ(run_bi(handler, frame(c.type, c.length)), c.error) << c.length;
        // A refused body must not reach the case at all. The fresh Seen per row keeps the count
        // from carrying over.
        EXPECT_EQ(seen.calls, c.error.empty() ? 1 : 0) << c.length;
        if (c.error.empty()) {
            EXPECT_EQ(seen.type, c.type);
            EXPECT_EQ(seen.body, std::string(c.length, 'x'));
        }
    }
}

// The request types a node answers and the cap each is read under; every
// other type on a request stream is no request.
struct RequestCap {
    MessageType type;
    std::size_t cap;
};
constexpr std::size_t k64MiB = 67'108'864;
const std::vector<RequestCap> kRequestCaps = {
    {MessageType::InitialExchange, k64MiB},      {MessageType::AddressRequest, k64MiB},
    {MessageType::PullSyncRequest, k64MiB},      {MessageType::WormQuery, k64MiB},
    {MessageType::SocialCheckin, k64MiB},        {MessageType::BlobRequest, 4096},
    {MessageType::ManifestRefreshRequest, 1024}, {MessageType::GroupKeyRequest, 4096},
    {MessageType::RelayIntroduce, k64MiB},       {MessageType::SessionRelay, 4096},
    {MessageType::MeshPrefer, 4096},             {MessageType::AnchorReferralRequest, 4096},
    {MessageType::AnchorProbeRequest, 4096},     {MessageType::NatFilterProbe, 256},
    {MessageType::BlobHeaderRequest, k64MiB},    {MessageType::PostFetchRequest, 4096},
    {MessageType::TcpPunchRequest, 4096},        {MessageType::ReplicationRequest, k64MiB},
};

std::shared_ptr<CaseTable> table_seeing_all(Seen& seen) {
    auto table = std::make_shared<CaseTable>();
    for (const auto& row : kRequestCaps) {
        table->add_request(row.type, [&seen](RequestCall call) -> asio::awaitable<void> {
            ++seen.calls;
            seen.type = call.type;
            seen.body = std::string(call.body.text());
            co_return;
        });
    }
    return table;
}

// A frame that declares `declared` bytes and carries `sent` of them.
Bytes short_frame(MessageType type, std::size_t declared, std::size_t sent) {
    // frame() first writes sent as the length; the four bytes after the type are then overwritten.
    // With declared 257 and sent 10 the length bytes are 00 00 01 01 and ten body bytes follow.
    Bytes wire = frame(type, sent);
    wire[1] = static_cast<std::uint8_t>(declared >> 24);
    wire[2] = static_cast<std::uint8_t>(declared >> 16);
    wire[3] = static_cast<std::uint8_t>(declared >> 8);
    wire[4] = static_cast<std::uint8_t>(declared);
    return wire;
}

TEST(NodeStreamHandlerTest, EveryRequestTypeIsReadUnderItsCap) {
    for (const auto& row : kRequestCaps) {
        const auto name = std::string(protocol::name(row.type));
        {
            Seen seen;
            NodeStreamHandler handler(table_seeing_all(seen), runtime::system_clock());
            const std::string too_large = "payload too large: " + std::to_string(row.cap + 1) + " bytes (max " +
                                          std::to_string(row.cap) + ")";
            // Only ten body bytes follow, so getting the size error and not the early end of the
            // stream shows that the length is checked before the body is read.
            EXPECT_EQ(run_bi(handler, short_frame(row.type, row.cap + 1, 10)), too_large) << name;
            EXPECT_EQ(seen.calls, 0) << name;
        }
        Seen seen;
        NodeStreamHandler handler(table_seeing_all(seen), runtime::system_clock());
        // Caps up to 4096 are tried with a full body. The 64 MiB rows would need that much memory
        // per type, so they go by the error that a short body gives.
        if (row.cap <= 4096) {
            EXPECT_EQ(run_bi(handler, frame(row.type, row.cap)), "") << name;
            EXPECT_EQ(seen.body.size(), row.cap) << name;
        } else {
            // A length at the cap is taken: the read goes on and finds the
            // stream ended, where one past the cap is refused unread.
            EXPECT_EQ(run_bi(handler, short_frame(row.type, row.cap, 10)), protocol::kStreamEndedEarly) << name;
            EXPECT_EQ(seen.calls, 0) << name;
        }
    }
}

TEST(NodeStreamHandlerTest, AllOtherTypesOnARequestStreamAreWarnedAndDropped) {
    auto logger = util::logger("handlers");
    // Holds 64 lines, more than the 28 expected, so no warning is pushed out before the count is
    // checked.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    logger->sinks().push_back(sink);
    // Puts the logger back even when an ASSERT returns early. pop_back takes off the last sink, so
    // the one added above must still be last when the test ends.
    struct Unhook {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
        ~Unhook() {
            logger->sinks().pop_back();
            logger->set_level(level);
        }
    } unhook{logger, logger->level()};
    // spdlog levels rise with severity, so a level above warn would swallow the warnings this test
    // counts.
    if (logger->level() > spdlog::level::warn) logger->set_level(spdlog::level::warn);
    Seen seen;
    NodeStreamHandler handler(table_seeing_all(seen), runtime::system_clock());
    int others = 0;
    for (const auto& info : protocol::message_types()) {
        bool request = false;
        for (const auto& row : kRequestCaps) request = request || row.type == info.type;
        if (request) continue;
        ++others;
        EXPECT_EQ(run_bi(handler, frame(info.type, 2)), "") << info.name;
    }
    // With the 18 rows of kRequestCaps this makes 46 message types. A new type must either get a
    // row there or raise this count and the one for the logged lines.
    EXPECT_EQ(others, 28);
    EXPECT_EQ(seen.calls, 0);
    // One warning per stream, naming the type.
    const auto lines = sink->last_formatted();
    // ASSERT, because front() and back() below must not run on an empty vector. The sink gives the
    // lines oldest first, so they follow the order of message_types().
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_NE(lines.front().find("Unexpected message type on bi-stream msg_type=NodeListUpdate"), std::string::npos);
    EXPECT_NE(lines.back().find("msg_type=ReplicationResponse"), std::string::npos);
}

// ProfileUpdate has a push case in this table, yet on a request stream it is dropped too: the kind
// of stream decides which cases a type can reach.
TEST(NodeStreamHandlerTest, TypesThatAreNoRequestReachNoCaseAndFailNothing) {
    for (MessageType type : {MessageType::PullSyncResponse, MessageType::MeshKeepalive,
                             MessageType::PortScanHeartbeat, MessageType::ProfileUpdate}) {
        Seen seen;
        NodeStreamHandler handler(table_seeing(seen), runtime::system_clock());
        EXPECT_EQ(run_bi(handler, frame(type, 2)), "") << protocol::name(type);
        EXPECT_EQ(seen.calls, 0);
    }
}

// One Seen serves all three streams, so calls staying at 1 shows that the last two reached no
// case.
TEST(NodeStreamHandlerTest, OneWayStreamsCarryPushesAndTheBareKeepAlive) {
    Seen seen;
    NodeStreamHandler handler(table_seeing(seen), runtime::system_clock());
    EXPECT_EQ(run_uni(handler, frame(MessageType::ProfileUpdate, 3, 'p')), "");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.body, "ppp");

    // The keep-alive is the type byte alone. Ending without an error means the handler does not go
    // on to need a length.
    EXPECT_EQ(run_uni(handler, Bytes{static_cast<std::uint8_t>(MessageType::MeshKeepalive)}), "");
    EXPECT_EQ(run_uni(handler, frame(MessageType::BlobRequest, 2)), "");  // a request type: warned, dropped
    EXPECT_EQ(seen.calls, 1);
}

// Types that do not belong on a stream are dropped without an error. These two do belong on
// theirs, so a missing registration surfaces as an exception.
TEST(NodeStreamHandlerTest, AKnownTypeWithoutARegisteredCaseFails) {
    Seen seen;
    NodeStreamHandler handler(table_seeing(seen), runtime::system_clock());
    EXPECT_EQ(run_bi(handler, frame(MessageType::PostFetchRequest, 2)), "no handler for PostFetchRequest");
    EXPECT_EQ(run_uni(handler, frame(MessageType::DeleteRecord, 2)), "no handler for DeleteRecord");
    EXPECT_EQ(seen.calls, 0);
}

TEST(CaseTableTest, ATypeIsRegisteredOnce) {
    CaseTable table;
    auto none = [](RequestCall) -> asio::awaitable<void> { co_return; };
    table.add_request(MessageType::BlobRequest, none);
    // A second registration throws instead of replacing the first case, even when the same
    // callable is given.
    EXPECT_THROW(table.add_request(MessageType::BlobRequest, none), Error);
}

}  // namespace
}  // namespace nimbrel::handlers
