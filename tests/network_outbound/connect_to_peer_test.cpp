// Mesh links to peers on 127.0.0.1: acceptance with and without the
// duplicate report, refusals and what their redirects may store, and the
// limits of the dial and the handshake.
#include "nimbrel/network/connect_to_peer.hpp"

#include "outbound_fixture.hpp"

namespace nimbrel::network::test {
namespace {

class ConnectToPeerTest : public OutboundTest {
protected:
    asio::awaitable<void> link(OutNode& from, const OutNode& to) {
        co_await connect_to_peer(from.out, to.id, to.dial_addr());
    }
    std::size_t duplicate_warnings() { return logged("Duplicate identity detected by anchor").size(); }
};

TEST_F(ConnectToPeerTest, AnAcceptedLinkIsALocalSlotServedByItsStreamLoop) {
    auto& a = add_node();
    auto& b = add_node();
    EXPECT_EQ(outcome(link(a, b)), "");
    EXPECT_EQ(held(a, b.id), 'm');
    run([&]() -> asio::awaitable<void> {
        auto m = co_await a.manager->lock();
        EXPECT_EQ(m->connections.at(b.id).slot_kind, PeerSlotKind::Local);
    }());
    EXPECT_EQ(a.mesh->running(), 1u);
    EXPECT_FALSE(a.duplicate->load());
    EXPECT_EQ(duplicate_warnings(), 0u);
    auto record = peer_record(a, b.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addresses, std::vector<SocketAddr>{b.addr()});
    // Linked already: nothing more is dialled.
    EXPECT_EQ(outcome(link(a, b)), "");
    EXPECT_EQ(b.handler->seen.inbound, 1);
}

TEST_F(ConnectToPeerTest, ADuplicateReportRaisesTheFlagOnceAndKeepsTheLink) {
    auto& a = add_node();
    auto& anchor = add_node();
    anchor.handler->script.report_duplicate = true;
    EXPECT_EQ(outcome(link(a, anchor)), "");
    EXPECT_TRUE(a.duplicate->load());
    EXPECT_EQ(duplicate_warnings(), 1u);
    EXPECT_EQ(logged("Duplicate identity detected by anchor — this identity is active elsewhere peer=" +
                     anchor.hex())
                  .size(),
              1u);
    const auto entries = a.activity_log->entries();
    const auto dup = std::count_if(entries.begin(), entries.end(), [](const activity::ActivityEvent& e) {
        return e.message == "Duplicate identity active on network";
    });
    EXPECT_EQ(dup, 1);
    for (const auto& e : entries) {
        if (e.message != "Duplicate identity active on network") continue;
        EXPECT_EQ(e.level, activity::ActivityLevel::Warn);
        EXPECT_EQ(e.category, activity::ActivityCategory::Connection);
        EXPECT_FALSE(e.peer.has_value());
    }
    EXPECT_EQ(held(a, anchor.id), 'm');
    EXPECT_EQ(a.mesh->running(), 1u);
}

TEST_F(ConnectToPeerTest, ARefusalWithdrawsTheSlotAndStoresOnlyAUsableRedirect) {
    const NodeId known = [] {
        NodeId id{};
        id.fill(0xab);
        return id;
    }();
    const auto known_hex = types::id_to_hex(known);
    const SocketAddr stored_before(asio::ip::make_address("127.0.0.9"), 4000);

    struct Case {
        const char* name;
        std::function<std::optional<types::PeerWithAddress>(const OutNode& self)> redirect;
        bool stored;  // the redirect id's row after the call
        std::vector<SocketAddr> addresses;
        bool woken;
    };
    const std::vector<Case> cases = {
        {"no redirect", [](const OutNode&) { return std::optional<types::PeerWithAddress>{}; }, false, {}, false},
        {"valid",
         [&](const OutNode&) {
             return std::optional(types::PeerWithAddress{known_hex, {"127.0.0.5:5000", "not an address", "[::1]:7"}});
         },
         true,
         {SocketAddr(asio::ip::make_address("127.0.0.5"), 5000), SocketAddr(asio::ip::make_address("::1"), 7)},
         true},
        {"63 digits",
         [&](const OutNode&) { return std::optional(types::PeerWithAddress{known_hex.substr(1), {"127.0.0.5:5000"}}); },
         false, {}, false},
        {"not hexadecimal",
         [&](const OutNode&) {
             return std::optional(types::PeerWithAddress{"zz" + known_hex.substr(2), {"127.0.0.5:5000"}});
         },
         false, {}, false},
        {"our own id",
         [](const OutNode& self) { return std::optional(types::PeerWithAddress{self.hex(), {"127.0.0.5:5000"}}); },
         false, {}, false},
        // Known before with an address: a redirect without a usable one keeps it.
        {"no address parses",
         [&](const OutNode&) { return std::optional(types::PeerWithAddress{known_hex, {"nowhere", "1.2.3.4"}}); },
         true, {stored_before}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& a = add_node();
        auto& full = add_node();
        const bool pre_stored = std::string(c.name) == "no address parses";
        if (pre_stored) store_address(a, known, stored_before);
        full.handler->script.exchange = OutScript::Exchange::Refuse;
        full.handler->script.redirect = c.redirect(a);
        // No slot to fill, so that the withdrawal itself wakes no growth:
        // any wake is the redirect's.
        run([&]() -> asio::awaitable<void> {
            auto m = co_await a.manager->lock();
            m->max_preferred = m->max_local = m->max_wide = 0;
        }());
        a.growth.drain();
        const auto infos = logged("Mesh refused, trying redirect peer").size();

        EXPECT_EQ(outcome(link(a, full)), "mesh refused: slots full");
        EXPECT_EQ(held(a, full.id), '-');
        EXPECT_EQ(a.mesh->running(), 0u);
        auto record = peer_record(a, c.name == std::string("our own id") ? a.id : known);
        EXPECT_EQ(record.has_value(), c.stored);
        if (record) EXPECT_EQ(record->addresses, c.addresses);
        EXPECT_EQ(logged("Mesh refused, trying redirect peer").size() - infos, c.redirect(a) ? 1u : 0u);
        EXPECT_EQ(a.growth.drain(), c.woken ? 1u : 0u);
    }
}

// With the node's own services, registration starts the link's stream loop
// before the handshake: a refused or failed handshake must end the loop and
// close the connection, or it lives on sending keep-alives.
TEST_F(ConnectToPeerTest, ARefusedOrFailedLinkIsClosedWithItsStreamLoop) {
    for (auto exchange : {OutScript::Exchange::Refuse, OutScript::Exchange::Silent}) {
        SCOPED_TRACE(exchange == OutScript::Exchange::Refuse ? "refused" : "silent");
        auto& a = add_node(true);
        auto& b = add_node();
        b.handler->script.exchange = exchange;
        auto s = start(link(a, b));
        ASSERT_TRUE(drive_until([&] { return s->done || b.handler->seen.exchanges == 1; }));
        const bool refused = exchange == OutScript::Exchange::Refuse;
        // Only a silent peer keeps the handshake open long enough to look: a
        // refusal may come back and end the loop within the same slice.
        if (!refused) EXPECT_EQ(a.mesh->running(), 1u) << "the loop runs from the registration on";
        if (refused) {
            ASSERT_TRUE(drive_until([&] { return s->done; }));
            EXPECT_EQ(s->error, "mesh refused: slots full");
        } else {
            EXPECT_EQ(advance_until_done(s, 10s), "initial exchange timed out");
        }
        EXPECT_EQ(held(a, b.id), '-');
        EXPECT_TRUE(drive_until([&] { return a.mesh->running() == 0; }, 5s)) << "the stream loop outlived the handshake";
        // B's side of a refused connection ends too: only its accept loop is left.
        if (refused) EXPECT_TRUE(drive_until([&] { return b.accepts->running() == 1; }, 5s));
    }
}

// A refusing node chooses its redirect: it may add to what is stored of a
// known peer, never replace it, and only with addresses a peer can be at.
TEST_F(ConnectToPeerTest, ARedirectToAKnownPeerAddsToItsAddressesWithoutReplacingThem) {
    auto& a = add_node();
    auto& full = add_node();
    NodeId known{};
    known.fill(0xcd);
    const std::vector<SocketAddr> own{SocketAddr(asio::ip::make_address("198.51.100.1"), 4000),
                                      SocketAddr(asio::ip::make_address("198.51.100.2"), 4000)};
    run([&]() -> asio::awaitable<void> {
        auto db = co_await a.pool->get();
        db->upsert_peer(known, own, std::nullopt);
    }());
    types::PeerWithAddress redirect{types::id_to_hex(known), {"0.0.0.0:53", "224.0.0.251:5353", "198.51.100.1:4000"}};
    for (int i = 0; i < 20; ++i) redirect.a.push_back("203.0.113." + std::to_string(i) + ":9");
    full.handler->script.exchange = OutScript::Exchange::Refuse;
    full.handler->script.redirect = redirect;
    EXPECT_EQ(outcome(link(a, full)), "mesh refused: slots full");
    auto record = peer_record(a, known);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->addresses.size(), 16u);
    EXPECT_EQ(record->addresses[0], own[0]);
    EXPECT_EQ(record->addresses[1], own[1]);
    for (std::size_t i = 2; i < 16; ++i) {
        EXPECT_EQ(record->addresses[i].address(), asio::ip::make_address("203.0.113." + std::to_string(i - 2)));
    }
    // Another refusal with more fresh addresses finds no room left.
    full.handler->script.redirect = types::PeerWithAddress{types::id_to_hex(known), {"192.0.2.1:1"}};
    EXPECT_EQ(outcome(link(a, full)), "mesh refused: slots full");
    EXPECT_EQ(peer_record(a, known)->addresses, record->addresses);
}

TEST_F(ConnectToPeerTest, AMuteHandshakeEndsAfterTenSecondsAndLeavesNoSlot) {
    auto& a = add_node();
    auto& b = add_node();
    b.handler->script.exchange = OutScript::Exchange::Silent;
    auto s = start(link(a, b));
    ASSERT_TRUE(drive_until([&] { return s->done || b.handler->seen.exchanges == 1; }));
    EXPECT_EQ(held(a, b.id), 'm');  // registered before the handshake
    EXPECT_EQ(advance_until_done(s, 10s), "initial exchange timed out");
    EXPECT_EQ(held(a, b.id), '-');
    EXPECT_EQ(a.mesh->running(), 0u);
}

TEST_F(ConnectToPeerTest, ADialToASilentAddressEndsAfterFifteenSecondsAndStoresNothing) {
    auto& a = add_node();
    auto& b = add_node();
    SilentSocket silent(net.io);
    transport::EndpointAddr addr{b.id, {silent.addr()}};
    const auto before = clock->sleeps_started();
    auto dialling = [&]() -> asio::awaitable<void> { co_await connect_to_peer(a.out, b.id, addr); };
    auto s = start(dialling());
    EXPECT_EQ(outcome_after(s, before, 15s), "connect timed out (15s)");
    EXPECT_FALSE(peer_record(a, b.id)) << "an address no dial reached was stored";
    EXPECT_EQ(held(a, b.id), '-');
}

// The address dialled is stored only once a connection stands, and then
// beside the stored ones: a dead address (a stale route's, say) never takes
// the place of a peer's good one, and a link made through a new address puts
// it first (where a reconnect looks) and keeps the peer's others.
TEST_F(ConnectToPeerTest, ADeadAddressLeavesTheStoredGoodOneAndALinkAddsItsAddress) {
    auto& a = add_node();
    auto& b = add_node();
    store_address(a, b.id, b.addr());
    SilentSocket dead(net.io);
    transport::EndpointAddr through_dead{b.id, {dead.addr()}};
    const auto before = clock->sleeps_started();
    auto dialling = [&]() -> asio::awaitable<void> { co_await connect_to_peer(a.out, b.id, through_dead); };
    auto s = start(dialling());
    EXPECT_EQ(outcome_after(s, before, 15s), "connect timed out (15s)");
    auto record = peer_record(a, b.id);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->addresses, std::vector<SocketAddr>{b.addr()});
    // The stored address still makes the link.
    EXPECT_EQ(outcome(link(a, b)), "");
    EXPECT_EQ(held(a, b.id), 'm');
    EXPECT_EQ(peer_record(a, b.id)->addresses, std::vector<SocketAddr>{b.addr()});

    auto& c = add_node();
    const SocketAddr elsewhere(asio::ip::make_address("127.0.0.9"), 4000);  // stored, never dialled
    store_address(a, c.id, elsewhere);
    EXPECT_EQ(outcome(link(a, c)), "");
    EXPECT_EQ(peer_record(a, c.id)->addresses, (std::vector<SocketAddr>{c.addr(), elsewhere}));
}

TEST(RedirectParse, OnlyA32ByteIdOtherThanOursAndAtMostSixteenAddresses) {
    NodeId ours{};
    ours.fill(1);
    NodeId other{};
    other.fill(0xcd);
    types::PeerWithAddress r{types::id_to_hex(other), {}};
    for (int i = 0; i < 20; ++i) r.a.push_back("127.0.0.1:" + std::to_string(1000 + i));
    auto parsed = parse_redirect(r, ours);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, other);
    ASSERT_EQ(parsed->addresses.size(), 16u);
    EXPECT_EQ(parsed->addresses.front().port(), 1000);
    std::string upper = types::id_to_hex(other);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(parse_redirect({upper, {}}, ours));
    EXPECT_FALSE(parse_redirect({types::id_to_hex(ours), {}}, ours));
    EXPECT_FALSE(parse_redirect({types::id_to_hex(other) + "00", {}}, ours));
    EXPECT_FALSE(parse_redirect({"", {}}, ours));
    // Only addresses a peer can be at; loopback only for a node on loopback.
    types::PeerWithAddress hostile{types::id_to_hex(other),
                                   {"0.0.0.0:53", "255.255.255.255:53", "224.0.0.251:5353", "[ff02::1]:9", "127.0.0.1:53",
                                    "198.51.100.7:0", "198.51.100.7:700", "[::ffff:198.51.100.7]:700"}};
    auto kept = parse_redirect(hostile, ours, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->addresses, (std::vector<SocketAddr>{SocketAddr(asio::ip::make_address("198.51.100.7"), 700)}));
    EXPECT_EQ(parse_redirect(hostile, ours, true)->addresses.size(), 2u);
}

}  // namespace
}  // namespace nimbrel::network::test
