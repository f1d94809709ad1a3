// A social check-in whose target answers with a message of another type: the
// caller fails with the text that names the type it got, over a mesh link
// and over a connection of its own.
#include "nimbrel/network/social_checkin.hpp"

#include <array>
#include <string>

#include "net_fixture.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/storage/storage.hpp"

namespace nimbrel::network::test {
namespace {

// Answers every request with an AnchorReferralResponse frame.
class OtherTypeReplier final : public connection::StreamHandler {
public:
    // Incoming one-way streams are drained and thrown away, so only request streams can move
    // `checkins`; a read error just ends the drain instead of escaping the handler.
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream> stream) override {
        std::array<std::uint8_t, 4096> rest{};
        try {
            for (;;) {
                auto reading = stream->read_some(rest);
                if (co_await std::move(reading) == 0) break;
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream stream,
                                    protocol::MessageType type) override {
        // Every request type gets the same reply, but only check-ins are counted, so other
        // requests on the link cannot disturb the count of 1 the test expects.
        if (type == protocol::MessageType::SocialCheckin) ++checkins;
        static const std::string body = R"({"referrals":[]})";
        // The span only points into `body`, which has to stay alive across the awaited write;
        // being static, it does.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        auto writing = protocol::write_frame(*stream.send, protocol::MessageType::AnchorReferralResponse, bytes);
        co_await std::move(writing);
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }

    std::atomic<int> checkins{0};
};

class SocialCheckinTest : public NetworkTest {};

TEST_F(SocialCheckinTest, AReplyOfAnotherTypeFailsWithTheTypeItGot) {
    // `mesh` picks the route to the target. The two error texts differ by the word "reply" and are
    // compared whole, so each also shows which route failed.
    struct Case {
        bool mesh;
        const char* error;
    };
    for (const Case& c : {Case{true, "expected SocialCheckin reply, got AnchorReferralResponse"},
                          Case{false, "expected SocialCheckin, got AnchorReferralResponse"}}) {
        SCOPED_TRACE(c.mesh ? "mesh link" : "own connection");
        auto replier = std::make_shared<OtherTypeReplier>();
        // Has to be set before the target is made: the next node added takes it and clears it, so
        // `n` below keeps its recording handler.
        next_stream_handler = replier;
        auto& target = add_node();
        auto& n = add_node();
        ASSERT_TRUE(start_accept_loop(target.net));
        const auto target_id = target.net->node_id;
        if (c.mesh) {
            run(connect_to_peer(outbound_of(*n.net), target_id, target.dial_addr()));
        } else {
            // Without a link, the target's address is stored in the caller's own database for the
            // check-in to dial. `bind` will do, as its port was picked before the node started and
            // is not zero.
            run([](std::shared_ptr<storage::StoragePool> pool, types::NodeId id,
                   types::SocketAddr addr) -> asio::awaitable<void> {
                auto getting = pool->get();
                auto db = co_await std::move(getting);
                db->upsert_peer(id, {addr}, std::nullopt);
            }(n.pool, target_id, target.bind));
        }
        std::string error;
        try {
            // `run` rethrows the task's exception here; if the check-in returned normally, `error`
            // would stay empty and the comparison below would fail.
            run(send_social_checkin(*n.net, target_id, {"127.0.0.1:1"}, {}));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // Exactly one: the request did reach the target, and the wrong answer was not followed by
        // a second try.
        EXPECT_EQ(replier->checkins.load(), 1);
    }
}

}  // namespace
}  // namespace nimbrel::network::test
