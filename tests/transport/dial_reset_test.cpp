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

        // The peer writes on its old connection; the answer is a reset.
        auto out = co_await c.open_uni();
        co_await out.write_all(bytes_of("anyone there?"));
        auto ended = co_await (c.closed() || sleep_for(10s));
        EXPECT_EQ(ended.index(), 0u) << "the peer kept its dead connection";
        if (ended.index() == 0) EXPECT_TRUE(std::get<0>(ended).by_peer);
        co_await restarted.close();
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
