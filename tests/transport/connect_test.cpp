// Dialling and accepting: authentication bound to node ids, refusal before
// the handshake, ALPN, version negotiation, and sockets shared both ways.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>
#include <optional>

#include "support.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs real endpoints against each other over loopback and checks what each end reports about its
// peer, or how an attempt fails. A dial and its accept are joined with &&, because neither
// completes without the other. As && cancels one half when the other throws, a half that is
// expected to fail is wrapped in error_of, which turns the exception into text and lets the other
// half run to its own end. The version tests put a bare UDP socket in the place of one endpoint
// and handle the packet bytes by hand.
TEST(TransportConnect, BothSidesSeeEachOthersNodeIdAndExchangeData) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        EXPECT_EQ(client.remote_node_id(), b.node_id());
        EXPECT_EQ(server.remote_node_id(), a.node_id());
        // The dial leaves from the socket that a is bound to, so the server sees that very address
        // and port and not a fresh one.
        EXPECT_EQ(server.remote_address(), a.bound_sockets().front());
        // Each end has a stable id of its own; the two ends of one connection do not share it.
        EXPECT_NE(client.stable_id(), server.stable_id());

        auto [send, recv] = co_await client.open_bi();
        auto msg = bytes_of("hello over quic");
        // A QUIC stream becomes known to the peer only through its frames, so the client has to
        // write before accept_bi on the server can return.
        co_await send.write_all(msg);
        co_await send.finish();
        auto peer = co_await server.accept_bi();
        auto got = co_await peer.recv.read_to_end(1024);
        EXPECT_EQ(got, msg);
        co_await peer.send.write_all(bytes_of("back"));
        co_await peer.send.finish();
        EXPECT_EQ(co_await recv.read_to_end(1024), bytes_of("back"));
    }());
}


// The error text a failed task ended with ("" when it succeeded).
template <typename T>
asio::awaitable<std::string> error_of(asio::awaitable<T> task) {
    try {
        // The result is thrown away, so a connection that does come up is not kept; callers learn
        // only that the text is empty.
        co_await std::move(task);
    } catch (const Error& e) {
        // Only Error becomes text. Any other exception leaves through the caller, so an unexpected
        // kind of failure still fails the test.
        co_return e.what();
    }
    co_return "";
}

TEST(TransportConnect, DialFailsUnlessThePeerProvesTheExpectedKey) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto wrong = addr_of(b);
        // The address stays that of b and only the id changes, to that of a fresh key no endpoint
        // here holds. The dial therefore reaches b and has to fail on the key alone.
        wrong.node_id = SecretKey::generate().public_key();
        auto server_side = [&]() -> asio::awaitable<std::string> {
            auto inc = co_await b.accept();
            co_return co_await error_of(inc.accept());
        };
        auto [client_err, server_err] = co_await (error_of(a.connect(wrong)) && server_side());
        // The client is the one that rejects the certificate, so it reports its own alert as a
        // failed handshake. The server receives the same alert and words it as a refusal by the
        // peer.
        EXPECT_EQ(client_err, "TLS handshake failed: TLS alert 42 (Certificate is bad)");
        EXPECT_EQ(server_err, "peer refused the handshake: TLS alert 42 (Certificate is bad)");

        // The right id on the same endpoints still works afterwards.
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        // The failed dial must leave nothing behind that spoils a later one between the same two
        // endpoints.
        EXPECT_EQ(client.remote_node_id(), b.node_id());
    }());
}

TEST(TransportConnect, PeersSeenBeforeAreStillBoundToTheirOwnKeys) {
    // One thread, so every handshake here follows the ones that showed it
    // the same certificates before.
    Pool pool(1);
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto c = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto refused_by = [](Endpoint& ep) -> asio::awaitable<std::string> {
            auto inc = co_await ep.accept();
            co_return co_await error_of(inc.accept());
        };
        // The first round shows each certificate for the first time and the second shows it again,
        // so the ids are checked both for new and for already seen peers.
        for (int round = 0; round < 2; ++round) {
            for (auto* peer : {&b, &c}) {
                auto pair = co_await (a.connect(addr_of(*peer)) && accept_one(*peer));
                EXPECT_EQ(std::get<0>(pair).remote_node_id(), peer->node_id());
                EXPECT_EQ(std::get<1>(pair).remote_node_id(), a.node_id());
            }
        }
        // Each answers where the other's id is expected.
        for (auto* answering : {&b, &c}) {
            // When b answers, the target is the id of c at the address of b, and the other way
            // round. Both keys are genuine and known to a by now, so having seen a key before must
            // not be enough to pass.
            Endpoint& expected = answering == &b ? c : b;
            const EndpointAddr target{expected.node_id(), {answering->bound_sockets().front()}};
            auto errs = co_await (error_of(a.connect(target)) && refused_by(*answering));
            EXPECT_EQ(std::get<0>(errs), "TLS handshake failed: TLS alert 42 (Certificate is bad)");
            // The server only has to fail; its wording is not pinned here.
            EXPECT_NE(std::get<1>(errs), "");
        }
        // A server tells apart two clients it has both seen.
        auto from_c = co_await (c.connect(addr_of(b)) && accept_one(b));
        // The connecting clients differ while the server stays the same, so an id remembered from
        // an earlier handshake would show up here as the wrong one.
        EXPECT_EQ(std::get<1>(from_c).remote_node_id(), c.node_id());
        auto from_a = co_await (a.connect(addr_of(b)) && accept_one(b));
        EXPECT_EQ(std::get<1>(from_a).remote_node_id(), a.node_id());
    }());
}

TEST(TransportConnect, RefusedAttemptFailsTheDialAtOnce) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto refuse = [&]() -> asio::awaitable<void> {
            auto inc = co_await b.accept();
            // The address of the caller is known before any handshake has taken place, which lets
            // a server decide on it first.
            EXPECT_EQ(inc.remote_address(), a.bound_sockets().front());
            inc.refuse();
        };
        const auto start = std::chrono::steady_clock::now();
        auto err = co_await (error_of(a.connect(addr_of(b))) && refuse());
        EXPECT_EQ(err, "connection refused by peer (refused)");
        // The time bound shows that the refusal itself ended the dial quickly, with no long wait
        // for an answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }());
}

TEST(TransportConnect, ClientWithoutCertificateIsNeverReportedUp) {
    Pool pool;
    auto cfg = loopback_config();
    // Only the client leaves out its certificate; b keeps the usual configuration and is the side
    // that must object.
    cfg.present_certificate = false;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto server_side = [&]() -> asio::awaitable<std::string> {
            auto inc = co_await b.accept();
            co_return co_await error_of(inc.accept());
        };
        auto [client_err, server_err] = co_await (error_of(a.connect(addr_of(b))) && server_side());
        EXPECT_NE(client_err, "");
        // Alert 116 is certificate_required in TLS 1.3. There a client can finish its own side
        // before the server has judged its certificate, so connect must not report success at that
        // point: the late alert has to come out as the error of the dial.
        EXPECT_NE(client_err.find("TLS alert 116"), std::string::npos) << client_err;
        EXPECT_NE(server_err, "");
    }());
}

TEST(TransportConnect, OtherApplicationProtocolIsRefused) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto server_side = [&]() -> asio::awaitable<std::string> {
            auto inc = co_await b.accept();
            co_return co_await error_of(inc.accept());
        };
        auto [client_err, server_err] =
            co_await (error_of(a.connect(addr_of(b), "other/1")) && server_side());
        // Alert 120 is no_application_protocol: the client offered only a name that b does not
        // accept. The search leaves the wording around the alert number open.
        EXPECT_NE(client_err.find("TLS alert 120"), std::string::npos) << client_err;
        EXPECT_NE(server_err, "");
    }());
}

// Passes a client's first datagram and holds the rest until it is told to
// let go; the next datagram then leaves with all that was held, so that the
// server reads the end of the handshake and what followed it in one go.
struct HoldBack : LinkShim {
    // Guards sent and held, which on_send changes while the test polls held_count. The release
    // flag is atomic because the test sets it without taking this lock.
    std::mutex mutex;
    std::size_t sent = 0;
    std::vector<Datagram> held;
    std::atomic<bool> release{false};
    std::vector<Datagram> on_send(Datagram d) override {
        std::lock_guard lock(mutex);
        // The first datagram has to pass, or the server would never hear of the attempt and there
        // would be no handshake to finish.
        if (sent++ == 0) return {std::move(d)};
        // Setting release sends nothing by itself. What is held waits for the next call, so the
        // client must still have something to send after the flag is set.
        if (!release) {
            held.push_back(std::move(d));
            return {};
        }
        std::vector<Datagram> out = std::move(held);
        // A moved-from vector is valid but its contents are unspecified; clearing it makes sure
        // that nothing is sent twice.
        held.clear();
        // The newest datagram goes last, which keeps the order in which the client produced them.
        out.push_back(std::move(d));
        return out;
    }
    std::size_t held_count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
};

// A client that finishes its side of the handshake and leaves at once: its
// last handshake flight and its close reach the server together. The server
// finished the handshake, so the attempt is an accepted connection that is
// already closed, not a failed handshake (which callers count against the
// peer's address).
TEST(TransportConnect, AHandshakeFinishedAndClosedInOneReadIsStillAccepted) {
    Pool pool(1);  // one thread: the server reads only once the client has sent everything
    auto shim = std::make_shared<HoldBack>();
    auto cfg = loopback_config();
    cfg.shim = shim;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto server_side = [&]() -> asio::awaitable<std::optional<CloseInfo>> {
            auto inc = co_await b.accept();
            // The handle is made inside the try block but has to outlive it, so that closed can be
            // awaited on it below.
            std::optional<Connection> conn;
            try {
                conn.emplace(co_await inc.accept());
            } catch (const Error& e) {
                // Records the failure without leaving the coroutine; the empty result then lets
                // the joined client side finish as usual.
                ADD_FAILURE() << "the finished handshake was reported as failed: " << e.what();
                co_return std::nullopt;
            }
            EXPECT_EQ(conn->remote_node_id(), a.node_id());
            co_return co_await conn->closed();
        };
        auto client_side = [&]() -> asio::awaitable<void> {
            auto give_up = [&]() -> asio::awaitable<void> {
                while (shim->held_count() == 0) co_await sleep_for(1ms);
                co_await sleep_for(50ms);  // all of the client's last flight
                // From here on the next datagram takes the held ones along. That is the close
                // which follows when the dial is cancelled.
                shim->release = true;
            };
            // The dial is given up before the server's confirmation can
            // arrive (it is held too): its close follows the held flight.
            auto outcome = co_await (a.connect(addr_of(b)) || give_up());
            // With || the first half to finish cancels the other. Index 1 means give_up won; index
            // 0 would mean that the dial completed and the case under test never arose.
            EXPECT_EQ(outcome.index(), 1u);
        };
        auto closed = co_await (server_side() && client_side());
        // An empty result means that accept failed. Otherwise the close must be the one the client
        // sent, not an error or a limit on the server.
        EXPECT_TRUE(closed.has_value() && closed->by_peer) << (closed ? closed->text : "not accepted");
    }());
}

TEST(TransportConnect, OneSocketServesInboundAndOutboundAcrossThreeEndpoints) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto c = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        // b dials c while a dials b: b's one socket carries both.
        auto [ab, ba] = co_await (a.connect(addr_of(b)) && accept_one(b));
        auto [bc, cb] = co_await (b.connect(addr_of(c)) && accept_one(c));
        EXPECT_EQ(ba.remote_node_id(), a.node_id());
        EXPECT_EQ(cb.remote_node_id(), b.node_id());
        // The port on which b accepts a is also the source port of its own dial to c.
        EXPECT_EQ(cb.remote_address(), b.bound_sockets().front());
        // Both streams are open before either is read, so b sends on one connection while data for
        // it arrives on the other.
        for (auto* conn : {&ab, &bc}) {
            auto s = co_await conn->open_uni();
            co_await s.write_all(bytes_of("ping"));
            co_await s.finish();
        }
        auto r1 = co_await ba.accept_uni();
        auto r2 = co_await cb.accept_uni();
        EXPECT_EQ(co_await r1.read_to_end(16), bytes_of("ping"));
        EXPECT_EQ(co_await r2.read_to_end(16), bytes_of("ping"));
    }());
}

TEST(TransportConnect, FirstAnsweringAddressWins) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    // A port where nothing listens: its attempt just never answers.
    asio::ip::udp::socket silent(pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    pool.run([&]() -> asio::awaitable<void> {
        // Both addresses differ only in their port, which the system picks, so either may come
        // first in the set. The dial has to succeed in both orders.
        EndpointAddr target{b.node_id(), {silent.local_endpoint(), b.bound_sockets().front()}};
        auto [client, server] = co_await (a.connect(target) && accept_one(b));
        EXPECT_EQ(client.remote_address(), b.bound_sockets().front());
    }());
}

TEST(TransportConnect, DialAnsweredWithUnknownVersionFailsWithinTheHandshakeLimit) {
    Pool pool;
    auto cfg = loopback_config();
    cfg.handshake_timeout = 3s;
    auto a = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    asio::ip::udp::socket fake(pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    pool.run([&]() -> asio::awaitable<void> {
        // A server that answers every Initial with a version list we do not speak.
        auto answer = [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf{};
            UdpEndpoint from;
            auto n = co_await fake.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            // A QUIC client pads a datagram that carries an Initial to at least 1200 bytes.
            EXPECT_GE(n, 1200u);
            // In a long header, byte 0 holds flags and bytes 1 to 4 the version. Byte 5 is the
            // length of the destination id, which starts at byte 6, and the source id with its
            // length follows. With an 8 byte destination id, the source length is at 14 and the
            // source id starts at 15.
            const std::uint8_t dcid_len = buf[5];
            const std::uint8_t scid_len = buf[6 + dcid_len];
            // A version field of zero marks the packet as version negotiation.
            std::vector<std::uint8_t> vn{0xc0, 0, 0, 0, 0};
            // The two ids go back swapped: the source id of the client becomes the destination. A
            // client drops a version list whose ids do not match its own.
            vn.push_back(scid_len);
            vn.insert(vn.end(), buf.begin() + 7 + dcid_len, buf.begin() + 7 + dcid_len + scid_len);
            vn.push_back(dcid_len);
            vn.insert(vn.end(), buf.begin() + 6, buf.begin() + 6 + dcid_len);
            // This follows the pattern 0x?a?a?a?a, which QUIC reserves for versions that are never
            // real.
            static constexpr std::uint8_t kUnknown[] = {0x1a, 0x2a, 0x3a, 0x4a};
            vn.insert(vn.end(), std::begin(kUnknown), std::end(kUnknown));
            co_await fake.async_send_to(asio::buffer(vn), from, asio::use_awaitable);
        };
        EndpointAddr target;
        // Any id will do, since the dial ends before a certificate is shown.
        target.node_id = SecretKey::generate().public_key();
        target.direct_addresses.insert(fake.local_endpoint());
        const auto start = std::chrono::steady_clock::now();
        auto err = co_await (error_of(a.connect(target)) && answer());
        EXPECT_EQ(err, "peer speaks no common QUIC version");
        // The dial must end because of the answer, before its own 3 s limit could.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }());
}

TEST(TransportConnect, UnknownVersionIsAnsweredWithVersionNegotiation) {
    Pool pool;
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    asio::ip::udp::socket probe(pool.io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    pool.run([&]() -> asio::awaitable<void> {
        // The packet has the full size of a client Initial, since a server may ignore an unknown
        // version in a smaller one. Beyond the header it is all zeros: the server has to answer
        // from the version and the ids alone.
        std::vector<std::uint8_t> pkt(1200, 0);
        pkt[0] = 0xc0;
        pkt[1] = 0x0a; pkt[2] = 0x0a; pkt[3] = 0x0a; pkt[4] = 0x0a;  // a reserved version
        pkt[5] = 8;
        for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<std::uint8_t>(i + 1);
        pkt[14] = 4;
        for (int i = 0; i < 4; ++i) pkt[15 + i] = static_cast<std::uint8_t>(0xa0 + i);
        co_await probe.async_send_to(asio::buffer(pkt), b.bound_sockets().front(), asio::use_awaitable);
        std::array<std::uint8_t, 512> buf{};
        UdpEndpoint from;
        auto n = co_await probe.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        EXPECT_GE(n, 7u + 4 + 8 + 4);
        // EXPECT does not stop the test, and the ASSERT macros cannot be used in a coroutine
        // because they contain a plain return.
        if (n < 7u + 4 + 8 + 4) co_return;
        EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);  // version 0: negotiation
        EXPECT_EQ(buf[5], 4);                              // our source id comes back as destination
        EXPECT_EQ(buf[6], 0xa0);
        // The list starts after flags and version (5), a length byte, our 4 byte id, another
        // length byte and the 8 byte id: offset 19. The shortest reply with one version is thus 23
        // bytes.
        const std::size_t list = 5 + 1 + 4 + 1 + 8;
        bool offers_v1 = false;
        // Versions are 4 bytes each, and a shorter remainder is not read. With n at 23 the loop
        // runs once, over bytes 19 to 22.
        for (std::size_t i = list; i + 4 <= n; i += 4) {
            offers_v1 = offers_v1 || (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1);
        }
        EXPECT_TRUE(offers_v1) << util::hex_encode(std::span<const std::uint8_t>(buf.data(), n));
    }());
}

TEST(TransportConnect, EndpointCloseEndsConnectionsAndAccept) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto [client, server] = co_await (a.connect(addr_of(b)) && accept_one(b));
        // The client has made no call to close, so what closed returns below can only stem from
        // the close on this side.
        co_await b.close();
        auto info = co_await client.closed();
        EXPECT_TRUE(info.by_peer);
        EXPECT_EQ(info.text, "closed by peer: code 0 (endpoint closed)");
        EXPECT_EQ(co_await error_of(b.accept()), "endpoint closed");
        // Endpoint a is still open, so this failure comes from the closed state of b and not from
        // its target.
        EXPECT_EQ(co_await error_of(b.connect(addr_of(a))), "endpoint closed");
    }());
}

TEST(TransportConnect, BindErrorsNameTheAddress) {
    Pool pool;
    auto a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    auto cfg = loopback_config();
    // Endpoint a stays alive through the test and so keeps this port busy.
    cfg.bind = {a.bound_sockets().front()};
    try {
        Endpoint::bind(pool.io.get_executor(), std::move(cfg));
        ADD_FAILURE() << "bound a busy port";
    } catch (const Error& e) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The port and the reason after it are left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to bind 127.0.0.1:", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace nimbrel::transport::test
