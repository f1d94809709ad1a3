// What a rebalance pass does with the links the actor's slot pass made:
// the questions it asks even for none, each link's initial exchange with a
// peer that accepts, refuses (with or without a redirect worth keeping; a
// refused planned link ends with the stream loop its registration started)
// or stays mute, and the stream loop each link still held gets, one per link.
#include "nimbrel/network/rebalance.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

using connection::ConnCommand;

class RebalancePassTest : public OutboundTest {
protected:
    asio::awaitable<void> finish(OutNode& at, std::vector<NodeId> links) {
        co_await finish_new_links(at.out, std::move(links));
    }
    std::size_t logged_count(const std::string& text) const { return logged(text).size(); }
};

TEST_F(RebalancePassTest, NoNewLinkStillAsksTheAnchorAddressTheNatTypeAndTheMap) {
    auto& a = add_node();
    // An actor of the test's own that notes what it is asked.
    auto [tx, rx] = runtime::make_channel<ConnCommand>(16);
    std::vector<std::string> asked;
    auto served = start([](runtime::Receiver<ConnCommand> commands, std::vector<std::string>& out) -> asio::awaitable<void> {
        while (auto cmd = co_await commands.recv()) {
            if (auto* c = std::get_if<ConnCommand::BuildAnchorAdvertisedAddr>(&cmd->op)) {
                out.push_back("anchor address");
                c->reply.send(std::nullopt);
            } else if (auto* c = std::get_if<ConnCommand::NatType>(&cmd->op)) {
                out.push_back("nat type");
                c->reply.send(types::NatType::Easy);
            } else if (auto* c = std::get_if<ConnCommand::GetConnectionMap>(&cmd->op)) {
                out.push_back("connection map");
                c->reply.send({});
            } else {
                out.push_back("other");
            }
        }
    }(std::move(rx), asked));
    Outbound view = a.out;
    view.conn = std::make_shared<connection::ConnHandle>(tx);
    run(finish_new_links(view, {}));
    EXPECT_EQ(asked, (std::vector<std::string>{"anchor address", "nat type", "connection map"}));
    EXPECT_EQ(a.mesh->running(), 0u);
    view.conn.reset();
    tx = {};
    EXPECT_TRUE(drive_until([&] { return served->done; }));
}

TEST_F(RebalancePassTest, AnAcceptedLinkStaysAndGetsItsStreamLoopOnce) {
    auto& a = add_node();
    auto& b = add_node();
    auto conn = mesh_link(a, b);
    run(finish(a, {b.id}));
    EXPECT_EQ(b.handler->seen.exchanges, 1);
    EXPECT_EQ(held(a, b.id), 'm');
    EXPECT_EQ(a.mesh->running(), 1u);
    EXPECT_FALSE(a.mesh->begin_serving(conn));
    // A second pass naming the same link leaves it to its loop.
    b.handler->script.exchange = OutScript::Exchange::Accept;
    run(finish(a, {b.id}));
    EXPECT_EQ(a.mesh->running(), 1u);
    EXPECT_EQ(logged_count("Auto-connect"), 0u);
}

TEST_F(RebalancePassTest, AFailedExchangeKeepsTheLinkWithOneLoop) {
    auto& a = add_node();
    auto& b = add_node();
    mesh_link(a, b);
    // The actor's dial has started the link's loop already.
    auto links = run([&]() -> asio::awaitable<std::vector<connection::MeshLink>> {
        co_return co_await a.handle->get_connection_map();
    }());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_TRUE(a.mesh->serve(links[0].conn, b.id, links[0].last_activity));
    ASSERT_EQ(a.mesh->running(), 1u);
    b.handler->script.exchange = OutScript::Exchange::Silent;
    auto s = start(finish(a, {b.id}));
    EXPECT_EQ(advance_until_done(s, 5s), "");
    const auto failed = logged("Auto-connect initial exchange failed peer=" + b.hex() + " error=");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("initial exchange timed out"), std::string::npos) << failed[0];
    EXPECT_EQ(held(a, b.id), 'm');
    EXPECT_EQ(a.mesh->running(), 1u);
    EXPECT_EQ(logged_count("Auto-connect refused"), 0u);
}

TEST_F(RebalancePassTest, ARefusalDisconnectsTheLinkAndKeepsOnlyAUsableRedirect) {
    const NodeId known = [] {
        NodeId id{};
        id.fill(0xcd);
        return id;
    }();
    const std::string known_hex = types::id_to_hex(known);
    struct Case {
        const char* name;
        std::optional<types::PeerWithAddress> redirect;
        bool stored;
        std::vector<SocketAddr> addresses;
    };
    const std::vector<Case> cases = {
        {"no redirect", std::nullopt, false, {}},
        {"usable", types::PeerWithAddress{known_hex, {"127.0.0.5:5000", "bad"}}, true,
         {SocketAddr(asio::ip::make_address("127.0.0.5"), 5000)}},
        {"63 digits", types::PeerWithAddress{known_hex.substr(1), {"127.0.0.5:5000"}}, false, {}},
        {"66 digits", types::PeerWithAddress{known_hex + "ab", {"127.0.0.5:5000"}}, false, {}},
        {"not hexadecimal", types::PeerWithAddress{"g" + known_hex.substr(1), {"127.0.0.5:5000"}}, false, {}},
        {"no address parses", types::PeerWithAddress{known_hex, {"nowhere"}}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& a = add_node();
        auto& b = add_node();
        mesh_link(a, b);
        b.handler->script.exchange = OutScript::Exchange::Refuse;
        b.handler->script.redirect = c.redirect;
        const auto before = logged_count("Auto-connect refused, disconnecting peer=" + b.hex());
        run(finish(a, {b.id}));
        EXPECT_EQ(logged_count("Auto-connect refused, disconnecting peer=" + b.hex()), before + 1);
        EXPECT_EQ(held(a, b.id), '-');
        // The refused link gets no loop.
        EXPECT_EQ(a.mesh->running(), 0u);
        const auto record = peer_record(a, known);
        EXPECT_EQ(record.has_value(), c.stored);
        if (record) EXPECT_EQ(record->addresses, c.addresses);
    }
}

// With the node's own services the actor's planned dial starts the link's
// stream loop as it registers it; a planned peer that refuses the link must
// leave neither the loop nor the connection behind.
TEST_F(RebalancePassTest, APlannedPeerThatRefusesLeavesNoConnectionAndNoStreamLoop) {
    auto& a = add_node(true);
    auto& b = add_node();
    b.handler->script.exchange = OutScript::Exchange::Refuse;
    run([&]() -> asio::awaitable<void> {
        auto db = co_await a.pool->get();
        db->add_preferred_peer(b.id, 1000);
        db->upsert_peer(b.id, {b.addr()}, std::nullopt);
    }());
    auto links = run(a.handle->rebalance_slots());
    ASSERT_EQ(links, std::vector<NodeId>{b.id});
    EXPECT_EQ(a.mesh->running(), 1u) << "the loop runs from the registration on";
    run(finish(a, links));
    EXPECT_EQ(b.handler->seen.exchanges, 1);
    EXPECT_EQ(logged_count("Auto-connect refused, disconnecting peer=" + b.hex()), 1u);
    EXPECT_EQ(held(a, b.id), '-');
    EXPECT_TRUE(drive_until([&] { return a.mesh->running() == 0; }, 5s)) << "the refused link's stream loop lives on";
    // B's side of the refused connection ends too: only its accept loop is left.
    EXPECT_TRUE(drive_until([&] { return b.accepts->running() == 1; }, 5s)) << "the refused connection stays open";
}

TEST_F(RebalancePassTest, APeerWithoutAConnectionGetsNoExchange) {
    auto& a = add_node();
    auto& b = add_node();
    run(finish(a, {b.id}));
    EXPECT_EQ(b.handler->seen.exchanges, 0);
    EXPECT_EQ(a.mesh->running(), 0u);
}

}  // namespace
}  // namespace nimbrel::network::test
