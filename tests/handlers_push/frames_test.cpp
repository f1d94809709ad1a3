// Raw one-way frames through the node's dispatch with the push cases
// registered: the size cap at its edge, bodies that do not decode, and types
// that do not belong on a one-way stream.
#include <gtest/gtest.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/runtime/byte_budget.hpp"
#include "push_fixture.hpp"

namespace nimbrel::handlers::push_test {
namespace {

using protocol::MessageType;
using Bytes = std::vector<std::uint8_t>;

Bytes header(MessageType type, std::uint32_t length) {
    return {protocol::to_byte(type), static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

class PushFramesTest : public PushTest {
protected:
    // Runs one one-way stream carrying `wire` through the node's dispatch, as
    // from `sender`. With `finish` false the stream stays open after the
    // bytes, so a reader that wanted more would wait for good.
    std::string run_uni(PushNode& n, const NodeId& sender, const Bytes& wire, bool finish = true) {
        return run_error([&]() -> asio::awaitable<void> {
            auto pipe = protocol::make_pipe(io.get_executor());
            co_await pipe.send->write_all(wire);
            if (finish) co_await pipe.send->finish();
            connection::StreamOrigin origin{n.manager, sender, {}};
            co_await n.dispatch->handle_uni(std::move(origin), std::move(pipe.recv));
        }());
    }
    bool has_profile(PushNode& n, const NodeId& id) {
        return with_db(n, [&](storage::Storage& db) { return db.get_profile(id).has_value(); });
    }
};

TEST_F(PushFramesTest, ABodyAtTheCapIsAppliedAndOneByteMoreIsRefusedUnread) {
    auto& us = add_node();
    const NodeId sender = some_id(1);
    types::PublicProfile profile;
    profile.node_id = sender;
    profile.updated_at = 5;
    std::string body = json::write(protocol::ProfileUpdatePayload{{profile}});
    body.resize(protocol::kCap64MiB, ' ');  // whitespace after the value is allowed
    Bytes wire = header(MessageType::ProfileUpdate, static_cast<std::uint32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    EXPECT_EQ(run_uni(us, sender, wire), "");
    EXPECT_TRUE(has_profile(us, sender));

    // Only the header of the longer frame is sent and the stream stays open:
    // the refusal comes without waiting for a body.
    const NodeId late = some_id(2);
    EXPECT_EQ(run_uni(us, late, header(MessageType::ProfileUpdate, protocol::kCap64MiB + 1), false),
              "payload too large: 67108865 bytes (max 67108864)");
    EXPECT_EQ(run_uni(us, late, header(MessageType::BlobHeaderDiff, 0xFFFFFFFFu), false),
              "payload too large: 4294967295 bytes (max 67108864)");
    EXPECT_FALSE(has_profile(us, late));
}

TEST_F(PushFramesTest, ABodyThatDoesNotDecodeFailsWithoutTakingTheManagersLock) {
    auto& us = add_node();
    // The manager stays locked throughout: a case that reached for it would wait.
    std::optional<connection::ManagerCell::Locked> held;
    run([&]() -> asio::awaitable<void> { held.emplace(co_await us.manager->lock()); }());
    for (MessageType type : {MessageType::NodeListUpdate, MessageType::DeleteRecord, MessageType::ManifestPush,
                             MessageType::BlobHeaderDiff, MessageType::CircleProfileUpdate}) {
        const std::string cut = R"({"records":[)";
        Bytes wire = header(type, static_cast<std::uint32_t>(cut.size()));
        wire.insert(wire.end(), cut.begin(), cut.end());
        EXPECT_NE(run_uni(us, some_id(1), wire), "") << protocol::name(type);
    }
    held.reset();
}

TEST_F(PushFramesTest, TypesThatAreNoPushAreWarnedAboutOnceAndReadNoFurther) {
    auto& us = add_node();
    EXPECT_EQ(run_uni(us, some_id(1), Bytes{0xE0}), "");
    EXPECT_TRUE(logged("Unexpected message type").empty());
    // A request type with a whole frame behind it, on a stream left open.
    EXPECT_EQ(run_uni(us, some_id(1), header(MessageType::InitialExchange, 1 << 20), false), "");
    EXPECT_EQ(logged("Unexpected message type on uni-stream msg_type=InitialExchange").size(), 1u);
    EXPECT_EQ(run_uni(us, some_id(1), Bytes{0xC5}), "");
    EXPECT_EQ(logged("msg_type=PortScanHeartbeat").size(), 1u);
    EXPECT_EQ(run_uni(us, some_id(1), Bytes{0x00}), "unknown message type: 0x00");
    EXPECT_EQ(run_uni(us, some_id(1), Bytes{0xFF}), "unknown message type: 0xff");
    EXPECT_NE(run_uni(us, some_id(1), Bytes{}), "");
}

TEST_F(PushFramesTest, BodiesWaitingForTheManagerStillCountAgainstTheFramesBudget) {
    // Three 1 MiB pushes on streams of one budget of 2.5 MiB while the
    // manager is locked: two are read and wait for the manager holding their
    // bytes, the third waits for room before it is read whole.
    auto& us = add_node();
    constexpr std::size_t kBody = 1 << 20;
    auto budget = runtime::ByteBudget::make(kBody * 5 / 2);
    std::optional<connection::ManagerCell::Locked> held;
    run([&]() -> asio::awaitable<void> { held.emplace(co_await us.manager->lock()); }());
    std::vector<NodeId> senders{some_id(1), some_id(2), some_id(3)};
    int done = 0;
    for (const NodeId& sender : senders) {
        types::PublicProfile profile;
        profile.node_id = sender;
        profile.display_name = "Ann";
        profile.updated_at = 5;
        std::string body = json::write(protocol::ProfileUpdatePayload{{profile}});
        body.resize(kBody, ' ');
        Bytes wire = header(MessageType::ProfileUpdate, static_cast<std::uint32_t>(body.size()));
        wire.insert(wire.end(), body.begin(), body.end());
        protocol::PipeOptions options;
        options.frame_budget = budget;
        auto pipe = protocol::make_pipe(io.get_executor(), options);
        asio::co_spawn(
            io,
            [](PushNode& n, NodeId from, Bytes bytes, protocol::PipeHalves p) -> asio::awaitable<void> {
                co_await p.send->write_all(bytes);
                co_await p.send->finish();
                connection::StreamOrigin origin{n.manager, from, {}};
                co_await n.dispatch->handle_uni(std::move(origin), std::move(p.recv));
            }(us, sender, std::move(wire), std::move(pipe)),
            [&](std::exception_ptr) { ++done; });
    }
    drive_for(300ms);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(budget->held(), 2 * kBody);
    EXPECT_EQ(budget->waiting(), 1u);
    held.reset();
    ASSERT_TRUE(drive_until([&] { return done == 3; }));
    EXPECT_EQ(budget->held(), 0u);
    for (const NodeId& sender : senders) EXPECT_TRUE(has_profile(us, sender));
}

}  // namespace
}  // namespace nimbrel::handlers::push_test
