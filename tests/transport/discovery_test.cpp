// Local discovery pointed at loopback: two endpoints hear each other and a
// dial by node id alone finds the address; malformed announcements are ignored.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Binding to port 0 lets the kernel pick an unused port. The number is needed before either
// endpoint exists, because each one's config names the port of the other. The socket closes on
// return, so the endpoint can then bind that port itself.
std::uint16_t free_udp_port(asio::io_context& io) {
    asio::ip::udp::socket s(io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

TEST(TransportDiscovery, EndpointsOnLoopbackFindEachOtherAndDialByIdAlone) {
    Pool pool;
    const auto loop = asio::ip::make_address("127.0.0.1");
    const auto pa = free_udp_port(pool.io);
    const auto pb = free_udp_port(pool.io);
    // Called with (pa, pb) for one endpoint and (pb, pa) for the other, so each listens where the
    // other announces. With multicast off, announcements go only to the listed loopback address,
    // and the 100 ms interval keeps the wait for the first one short.
    auto with_discovery = [&](std::uint16_t listen, std::uint16_t peer) {
        auto c = loopback_config();
        DiscoveryConfig d;
        d.listen = UdpEndpoint(loop, listen);
        d.announce_to = {UdpEndpoint(loop, peer)};
        d.join_multicast = false;
        d.interval = 100ms;
        c.discovery = d;
        return c;
    };
    auto a = Endpoint::bind(pool.io.get_executor(), with_discovery(pa, pb));
    auto b = Endpoint::bind(pool.io.get_executor(), with_discovery(pb, pa));
    pool.run([&]() -> asio::awaitable<void> {
        auto heard = co_await a.next_discovered();
        EXPECT_EQ(heard.node_id, b.node_id());
        // The address to dial is b's transport socket, not pb, the port b listens on for
        // announcements.
        EXPECT_EQ(heard.address, b.bound_sockets().front());
        auto peers = co_await a.discovered_peers();
        EXPECT_EQ(peers.size(), 1u);  // never itself

        // No socket address is filled in, so the dial can succeed only through what discovery has
        // learned for this id.
        EndpointAddr by_id;
        by_id.node_id = b.node_id();
        auto [client, server] = co_await (a.connect(by_id) && accept_one(b));
        EXPECT_EQ(client.remote_node_id(), b.node_id());
    }());
}

TEST(TransportDiscovery, ForgedAnnouncementsNeitherRedirectAPeerNorGrowTheTable) {
    Pool pool;
    const auto loop = asio::ip::make_address("127.0.0.1");
    const auto pa = free_udp_port(pool.io);
    const auto pb = free_udp_port(pool.io);
    auto with_discovery = [&](std::uint16_t listen, std::uint16_t peer) {
        auto c = loopback_config();
        DiscoveryConfig d;
        d.listen = UdpEndpoint(loop, listen);
        d.announce_to = {UdpEndpoint(loop, peer)};
        d.join_multicast = false;
        d.interval = 100ms;
        // The cap the 3,000 forged ids below are measured against.
        d.max_peers = 64;
        c.discovery = d;
        return c;
    };
    auto a = Endpoint::bind(pool.io.get_executor(), with_discovery(pa, pb));
    auto b = Endpoint::bind(pool.io.get_executor(), with_discovery(pb, pa));
    asio::ip::udp::socket forger(pool.io, UdpEndpoint(loop, 0));
    const UdpEndpoint to_a(loop, pa);
    pool.run([&]() -> asio::awaitable<void> {
        // b's genuine entry has to be in the table before the forging starts, since the test is
        // about whether a later claim can replace it.
        auto heard = co_await a.next_discovered();
        EXPECT_EQ(heard.node_id, b.node_id());
        // Sends a well-formed announcement straight to a's discovery port, from a socket that
        // belongs to neither endpoint. The id and the port it claims are free to choose.
        auto forge = [&](const NodeId& id, std::uint16_t port) -> asio::awaitable<void> {
            co_await forger.async_send_to(asio::buffer(encode_announcement(id, port)), to_a,
                                          asio::use_awaitable);
        };
        // Looks the id up in a fresh copy of the table on every call; nullopt means the id is not
        // listed, which is what the marker loop polls on.
        auto address_of = [&](const NodeId& id) -> asio::awaitable<std::optional<UdpEndpoint>> {
            for (const auto& p : co_await a.discovered_peers()) {
                if (p.node_id == id) co_return p.address;
            }
            co_return std::nullopt;
        };
        // b's id from another address, then a marker: once the marker is
        // in, the forgery has been heard too.
        co_await forge(b.node_id(), 9);
        const auto marker = SecretKey::generate().public_key();
        co_await forge(marker, 9);
        while (!co_await address_of(marker)) co_await sleep_for(10ms);
        // Had the forgery been believed, this would show port 9 instead of b's bound port.
        EXPECT_EQ(co_await address_of(b.node_id()), b.bound_sockets().front());

        // 3,000 forged ids: the table stays at its cap, and b stays in it.
        for (int i = 0; i < 3000; ++i) co_await forge(SecretKey::generate().public_key(), 9);
        // Polls for up to about a second (100 rounds of 10 ms) until the table is full. Reaching
        // 64 takes b and 63 other ids, so the flood has to be heard, not merely sent.
        std::size_t size = 0;
        for (int i = 0; i < 100 && size < 64; ++i) {
            size = (co_await a.discovered_peers()).size();
            co_await sleep_for(10ms);
        }
        co_await sleep_for(200ms);  // whatever is still queued arrives
        // Equality checks both sides: the table did fill, and the ids arriving after that did not
        // push it past the cap.
        EXPECT_EQ((co_await a.discovered_peers()).size(), 64u);
        EXPECT_EQ(co_await address_of(b.node_id()), b.bound_sockets().front());
    }());
}

TEST(TransportDiscovery, AnnouncementsDecodeStrictly) {
    const auto id = SecretKey::generate().public_key();
    const auto good = encode_announcement(id, 4433);
    auto decoded = decode_announcement(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->first, id);
    EXPECT_EQ(decoded->second, 4433);

    // Each variant starts from a valid announcement and breaks one thing, so a rejection points at
    // that check alone.
    auto bad_magic = good;
    bad_magic[0] = 'X';
    auto short_one = good;
    short_one.pop_back();
    auto long_one = good;
    // One trailing byte is enough to refuse: the length must match exactly, not just be
    // sufficient.
    long_one.push_back(0);
    // The encoder writes port 0 and the bad key below as given, so refusing them is up to the
    // decoder.
    auto zero_port = encode_announcement(id, 0);
    NodeId not_a_point{};
    not_a_point[0] = 2;  // small-order / off-curve encodings are refused
    auto bad_key = encode_announcement(not_a_point, 4433);
    for (const auto* bad : {&bad_magic, &short_one, &long_one, &zero_port, &bad_key}) {
        EXPECT_FALSE(decode_announcement(*bad).has_value());
    }
}

TEST(TransportKeys, PublicKeysAreDerivedAndValidated) {
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed of bytes 0 to 31, so both keys below come from identical input and must agree.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    auto k1 = SecretKey::from_seed(seed);
    auto k2 = SecretKey::from_seed(seed);
    EXPECT_EQ(k1.public_key(), k2.public_key());
    EXPECT_NE(k1.public_key(), SecretKey::generate().public_key());
    EXPECT_EQ(public_key_from_bytes(k1.public_key()), k1.public_key());
    NodeId zero{};
    EXPECT_THROW(public_key_from_bytes(zero), Error);
    // 31 bytes of a good 32-byte seed: the length check has to throw, for public keys and seeds
    // alike, rather than read past the span or pad it.
    EXPECT_THROW(public_key_from_bytes(std::span<const std::uint8_t>(seed.data(), 31)), Error);
    EXPECT_THROW(SecretKey::from_seed(std::span<const std::uint8_t>(seed.data(), 31)), Error);
}

}  // namespace
}  // namespace nimbrel::transport::test
