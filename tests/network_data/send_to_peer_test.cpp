// One typed request over a held connection: a peer that reads the request
// and never answers holds the caller for 10 s and no longer.
#include <gtest/gtest.h>

#include "network_data/data_fixture.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/mesh.hpp"

namespace nimbrel::network::test {
namespace {

using protocol::MessageType;

class SendToPeerTest : public NetDataFixture {
protected:
    SendToPeerTest() { open_pair(); }
};

TEST_F(SendToPeerTest, MutePeerEndsTheRequestAfterTenSeconds) {
    const auto before = clock->sleeps_started();
    auto held = serve_unfinished(server, {});
    auto f = start<protocol::SocialCheckinPayload>([this]() -> asio::awaitable<protocol::SocialCheckinPayload> {
        auto op = request_on<protocol::SocialCheckinPayload>(client, MessageType::SocialCheckin,
                                                             protocol::SocialCheckinPayload{}, MessageType::SocialCheckin,
                                                             clock);
        co_return co_await std::move(op);
    });
    expect_ends_at_limit(std::move(f), before, 10s, "request timed out (10s)");
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests()[0].type, MessageType::SocialCheckin);
    server.close(0, "done");
    await(std::move(held));
}

}  // namespace
}  // namespace nimbrel::network::test
