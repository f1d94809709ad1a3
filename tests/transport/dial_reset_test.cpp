// A node that lost its state (a crash, a restart) ends the connections its
// peers still hold with a stateless reset, since the reset secret comes
// from the node's key; the peer does not wait out its idle timeout.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "support.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Silences an endpoint, as a crash does: nothing it sends leaves.
struct Mute : LinkShim {
    std::atomic<bool> on{false};
    std::vector<Datagram> on_send(Datagram d) override {
        if (on) return {};
        return {std::move(d)};
    }
};

TEST(TransportReset, RestartedNodeResetsConnectionsPeersStillHold) {
    Pool pool;
    const auto key = SecretKey::generate();
    auto mute = std::make_shared<Mute>();
    auto cfg = loopback_config(key);
    cfg.shim = mute;
    auto node = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    const auto where = node.bound_sockets().front();
    auto peer = Endpoint::bind(pool.io.get_executor(), loopback_config());  // idle timeout 45 s
    pool.run([&]() -> asio::awaitable<void> {
        auto [c, s] = co_await (peer.connect(addr_of(node)) && accept_one(node));
        // The node dies without a word, and comes back on the same port.
        mute->on = true;
        co_await node.close();
        s = Connection();
        node = Endpoint();
        auto again = loopback_config(key);
        again.bind = {where};
        auto restarted = Endpoint::bind(co_await asio::this_coro::executor, std::move(again));

        // The peer writes on its old connection; the answer is a reset. The
        // reset may end the write itself before it returns: either way the
        // connection must end with it.
        try {
            auto out = co_await c.open_uni();
            co_await out.write_all(bytes_of("anyone there?"));
        } catch (const nimbrel::Error&) {
        }
        auto ended = co_await (c.closed() || sleep_for(10s));
        EXPECT_EQ(ended.index(), 0u) << "the peer kept its dead connection";
        if (ended.index() == 0) {
            EXPECT_EQ(std::get<0>(ended).text, "connection reset by peer");
        }
        co_await restarted.close();
    }());
}

// After every datagram, one more to the same peer from the same socket: a
// short-header packet for no connection, random through and through.
struct Garbage : LinkShim {
    std::atomic<bool> on{false};
    std::mt19937_64 rng{5};
    std::vector<Datagram> on_send(Datagram d) override {
        std::vector<Datagram> out{d};
        if (on) {
            Datagram g{std::vector<std::uint8_t>(60), d.to};
            for (auto& b : g.bytes) b = static_cast<std::uint8_t>(rng());
            g.bytes[0] = static_cast<std::uint8_t>(0x40 | (g.bytes[0] & 0x3f));
            out.push_back(std::move(g));
        }
        return out;
    }
};

TEST(TransportReset, StrayPacketsFromThePeersAddressLeaveTheConnectionAlone) {
    // Packets of unknown ids from a peer's address are shown to its
    // connections (one may be a reset); anything else must do no harm.
    Pool pool;
    auto garbage = std::make_shared<Garbage>();
    auto cfg = loopback_config();
    cfg.shim = garbage;
    auto node = Endpoint::bind(pool.io.get_executor(), std::move(cfg));
    auto peer = Endpoint::bind(pool.io.get_executor(), loopback_config());
    pool.run([&]() -> asio::awaitable<void> {
        auto [c, s] = co_await (peer.connect(addr_of(node)) && accept_one(node));
        garbage->on = true;
        const auto data = random_bytes(256 * 1024, 3);
        auto out = co_await s.open_uni();
        co_await out.write_all(data);
        co_await out.finish();
        auto in = co_await c.accept_uni();
        EXPECT_EQ(co_await in.read_to_end(data.size()), data);
        EXPECT_FALSE((co_await c.close_info()).has_value());
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
