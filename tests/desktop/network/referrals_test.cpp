// request_referrals through the command table, with bare network fronts on
// 127.0.0.1 scripted as anchors and as the peers they refer.
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nimbrel/util/error.hpp"

#include "network/network_fixture.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/relay.hpp"

namespace nimbrel::desktop::testing {
namespace {

using protocol::AnchorReferral;
using protocol::MessageType;

class Referrals : public NetworkCommandsTest {
protected:
    Referrals() {
        // Names never leave the machine: every name is refused, and recorded.
        node().resolver = [this](const std::string& host) -> std::vector<boost::asio::ip::address> {
            std::lock_guard lock(names_mutex);
            names.push_back(host);
            throw Error("no such host: " + host);
        };
    }

    // `anchor` answers a referral request with `frame`.
    static void answers(network::test::TestNode& anchor, std::vector<std::uint8_t> frame) {
        anchor.handler->set_answer([frame](MessageType type, const std::string&,
                                           const NodeId&) -> std::optional<std::vector<std::uint8_t>> {
            if (type != MessageType::AnchorReferralRequest) return std::nullopt;
            return frame;
        });
    }
    static std::vector<std::uint8_t> referral_frame(std::vector<AnchorReferral> referrals) {
        return frame_of(MessageType::AnchorReferralResponse,
                        protocol::encode_payload(protocol::AnchorReferralResponsePayload{std::move(referrals)}));
    }
    // An empty referral list padded with blanks to `size` bytes.
    static std::vector<std::uint8_t> padded_frame(std::size_t size) {
        std::string body = R"({"referrals":[]})";
        body.resize(size, ' ');
        return frame_of(MessageType::AnchorReferralResponse, body);
    }

    // A known anchor row; `successes` orders the list (most first).
    void known(const NodeId& id, std::vector<types::SocketAddr> addresses, int successes) {
        db([&](storage::Storage& d) {
            for (int i = 0; i < successes; ++i) d.upsert_known_anchor(id, addresses);
        });
    }
    void known(network::test::TestNode& anchor, int successes) { known(anchor.id(), {first_addr(anchor)}, successes); }
    void flagged(network::test::TestNode& anchor) {
        db([&](storage::Storage& d) {
            d.upsert_peer(anchor.id(), {first_addr(anchor)}, std::nullopt);
            d.set_peer_anchor(anchor.id(), true);
        });
    }

    std::mutex names_mutex;
    std::vector<std::string> names;
};

TEST_F(Referrals, NoAnchorAtAllIsANormalAnswer) {
    EXPECT_EQ(f.ok("request_referrals"), "No known anchors");
    EXPECT_TRUE(f.ok("list_connections").empty());
}

TEST_F(Referrals, EachAnchorIsCountedOnlyWhenItsReplyReads) {
    auto& full = add_node();       // a 4096-byte reply: read, its referrals unusable
    auto& too_long = add_node();   // 4097 bytes: fails
    auto& wrong_type = add_node(); // another message type: fails
    auto& referring = add_node();  // asked after the failures all the same
    auto& b = add_node();
    auto& c = add_node();
    const std::string usable = protocol::encode_payload(protocol::AnchorReferralResponsePayload{
        {AnchorReferral{node().node_id, {"127.0.0.1:9"}},  // ourselves
         AnchorReferral{b.id(), {}}}});                     // no address
    std::string body = usable;
    body.resize(4096, ' ');
    answers(full, frame_of(MessageType::AnchorReferralResponse, body));
    answers(too_long, padded_frame(4097));
    answers(wrong_type, frame_of(MessageType::MeshKeepalive, "{}"));
    answers(referring,
            referral_frame({AnchorReferral{c.id(), {"unresolvable.test:4433", util::socket_address_text(first_addr(c))}},
                            AnchorReferral{b.id(), {util::socket_address_text(first_addr(b))}}}));
    known(node().node_id, {first_addr(full)}, 6);  // our own id among the anchors: skipped
    known(full, 5);
    known(too_long, 4);
    known(wrong_type, 3);
    known(referring, 2);

    EXPECT_EQ(f.ok("request_referrals"), "Got 1 referrals from 2 anchors");
    EXPECT_TRUE(node_has_link(b.id()));
    EXPECT_FALSE(node_has_link(c.id()));
    // The unresolvable first address was asked for; its valid second one was never tried.
    {
        std::lock_guard lock(names_mutex);
        EXPECT_EQ(names, std::vector<std::string>{"unresolvable.test"});
    }
    EXPECT_EQ(full.handler->requests_seen(), 1u);
    EXPECT_EQ(referring.handler->requests_seen(), 1u);  // B was reached directly: no introduction asked
}

TEST_F(Referrals, FlaggedPeersStandInOnlyForAMissingOrUnreadableKnownList) {
    auto& flagged_anchor = add_node();
    answers(flagged_anchor, referral_frame({}));
    flagged(flagged_anchor);
    // A known anchor nobody answers at: the flagged peer is not asked.
    known(transport::SecretKey::generate().public_key(), {}, 1);
    EXPECT_EQ(f.ok("request_referrals"), "Got 0 referrals from 0 anchors");
    EXPECT_EQ(flagged_anchor.handler->requests_seen(), 0u);

    // Without a readable known-anchor list the flagged peers are the candidates.
    db([](storage::Storage& d) { d.db().exec("DROP TABLE known_anchors"); });
    EXPECT_EQ(f.ok("request_referrals"), "Got 0 referrals from 1 anchors");
    EXPECT_EQ(flagged_anchor.handler->requests_seen(), 1u);
}

TEST_F(Referrals, AMuteAnchorCostsItsLimitAndTheNextIsAsked) {
    auto& mute = add_node();
    auto& next = add_node();
    mute.handler->set_mute(true);
    answers(next, referral_frame({}));
    known(mute, 2);
    known(next, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.ok("request_referrals"), "Got 0 referrals from 1 anchors");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(next.handler->requests_seen(), 1u);
}

// The referral's first address answers nothing; its second would, but only
// the first is used. The direct connect fails, the anchor introduces, and
// the punch to the address it names leaves a punched session, no mesh link.
TEST_F(Referrals, AReferralWhoseFirstAddressIsDeadEndsInAPunchedSessionThroughTheAnchor) {
    auto& anchor = add_node();
    auto& peer = add_node();
    std::string dead;
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        dead = util::socket_address_text(taken.local_endpoint());
    }
    const std::string live = util::socket_address_text(first_addr(peer));
    const auto referrals = referral_frame({AnchorReferral{peer.id(), {dead, live}}});
    std::mutex seen_mutex;
    std::vector<NodeId> introduced;
    anchor.handler->set_answer([&](MessageType type, const std::string& body,
                                   const NodeId&) -> std::optional<std::vector<std::uint8_t>> {
        if (type == MessageType::AnchorReferralRequest) return referrals;
        if (type != MessageType::RelayIntroduce) return std::nullopt;
        const auto ask = protocol::decode_payload<protocol::RelayIntroducePayload>(body);
        {
            std::lock_guard lock(seen_mutex);
            introduced.push_back(ask.target);
        }
        protocol::RelayIntroduceResultPayload result;
        result.intro_id = ask.intro_id;
        result.accepted = true;
        result.target_addresses = {live};
        return frame_of(MessageType::RelayIntroduceResult, protocol::encode_payload(result));
    });
    known(anchor, 1);

    EXPECT_EQ(f.ok("request_referrals"), "Got 1 referrals from 1 anchors");
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(introduced, std::vector<NodeId>{peer.id()});
    }
    EXPECT_FALSE(node_has_link(peer.id()));
    const bool session = f.run([&]() -> boost::asio::awaitable<bool> {
        connection::ConnHandle h = net().conn_handle;
        auto asking = h.has_session(peer.id());
        co_return co_await std::move(asking);
    }());
    EXPECT_TRUE(session);
}

}  // namespace
}  // namespace nimbrel::desktop::testing
