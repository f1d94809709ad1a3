// What a connection tells other threads without a hop onto its endpoint's
// strand (its remote address and close reason), and the notice that its
// remote address changed, shown with a NAT that rebinds the client's port.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "support.hpp"

namespace nimbrel::transport::test {
namespace {

// Reads the snapshot on a thread of its own, in a loop, while the connection
// carries data on the pool's threads and the peer closes it.
TEST(TransportConnectionState, SnapshotIsReadableFromAnyThreadWhileTheConnectionRuns) {
    Pair p;
    const UdpEndpoint server_addr = p.b.bound_sockets().front();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong_address{0};
    std::optional<CloseInfo> seen_close;
    std::thread reader([&] {
        for (;;) {
            const bool last = stop;
            if (p.client.remote_address() != server_addr) ++wrong_address;
            auto info = p.client.close_info_now();
            ++reads;
            if (info) {
                seen_close = std::move(info);
                return;
            }
            if (last) return;
        }
    });
    p.pool.run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE(p.client.close_info_now());
        for (int i = 0; i < 20; ++i) {
            auto s = co_await p.client.open_uni();
            co_await s.write_all(random_bytes(64 * 1024, i));
            co_await s.finish();
            auto r = co_await p.server.accept_uni();
            co_await r.read_to_end(1 << 20);
        }
        p.server.close(4, "done");
        co_await p.client.closed();
    }());
    // The close is published before closed() returns: the reader's last
    // read, after this, sees it.
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong_address.load(), 0);
    ASSERT_TRUE(seen_close);
    EXPECT_EQ(seen_close->kind, CloseInfo::Kind::application);
    EXPECT_TRUE(seen_close->by_peer);
    EXPECT_EQ(seen_close->code, 4u);
    EXPECT_EQ(seen_close->text, "closed by peer: code 4 (done)");
    // Both ends agree with what the strand says.
    auto on_strand = p.pool.run(p.client.close_info());
    ASSERT_TRUE(on_strand);
    EXPECT_EQ(on_strand->text, seen_close->text);
    const auto ours = p.server.close_info_now();
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->kind, CloseInfo::Kind::local);
    EXPECT_EQ(ours->code, 4u);
}

// A NAT between client and server on loopback: the client talks to `outside`,
// the server sees the client's datagrams come from the NAT's current port
// (`ports[0]`, later `ports[1]`), and answers there.
class RebindingNat {
public:
    RebindingNat(const UdpEndpoint& server) : server_(server) {
        outside_ = bound_socket();
        ports_[0] = bound_socket();
        ports_[1] = bound_socket();
        thread_ = std::thread([this] { run(); });
    }
    ~RebindingNat() {
        stop_ = true;
        thread_.join();
        for (int fd : {outside_, ports_[0], ports_[1]}) ::close(fd);
    }
    UdpEndpoint outside() const { return address_of(outside_); }
    UdpEndpoint port(int i) const { return address_of(ports_[i]); }
    void rebind() { current_ = 1; }

private:
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        UdpEndpoint any(asio::ip::make_address("127.0.0.1"), 0);
        if (fd < 0 || ::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) std::abort();
        return fd;
    }
    static UdpEndpoint address_of(int fd) {
        UdpEndpoint ep;
        socklen_t len = static_cast<socklen_t>(ep.capacity());
        ::getsockname(fd, ep.data(), &len);
        ep.resize(len);
        return ep;
    }
    void run() {
        std::vector<std::uint8_t> buf(65536);
        UdpEndpoint client;
        bool have_client = false;
        while (!stop_) {
            pollfd fds[3] = {{outside_, POLLIN, 0}, {ports_[0], POLLIN, 0}, {ports_[1], POLLIN, 0}};
            if (::poll(fds, 3, 20) <= 0) continue;
            for (int i = 0; i < 3; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                UdpEndpoint from;
                socklen_t len = static_cast<socklen_t>(from.capacity());
                const auto n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, from.data(), &len);
                if (n < 0) continue;
                from.resize(len);
                if (i == 0) {
                    client = from;
                    have_client = true;
                    ::sendto(ports_[current_], buf.data(), static_cast<std::size_t>(n), 0, server_.data(),
                             static_cast<socklen_t>(server_.size()));
                } else if (have_client) {
                    ::sendto(outside_, buf.data(), static_cast<std::size_t>(n), 0, client.data(),
                             static_cast<socklen_t>(client.size()));
                }
            }
        }
    }

    UdpEndpoint server_;
    int outside_ = -1;
    int ports_[2] = {-1, -1};
    std::atomic<int> current_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(TransportConnectionState, RemoteAddressChangeIsNoticedWhenTheClientsNatRebinds) {
    Pool pool;
    Endpoint a = Endpoint::bind(pool.io.get_executor(), loopback_config());
    Endpoint b = Endpoint::bind(pool.io.get_executor(), loopback_config());
    RebindingNat nat(b.bound_sockets().front());
    pool.run([&]() -> asio::awaitable<void> {
        EndpointAddr through_nat{b.node_id(), {}};
        through_nat.direct_addresses.insert(nat.outside());
        auto [client, server] = co_await (a.connect(through_nat) && accept_one(b));
        const UdpEndpoint before = nat.port(0);
        const UdpEndpoint after = nat.port(1);
        EXPECT_EQ(server.remote_address(), before);
        // Already different from what the caller saw: at once.
        const auto at_once = co_await server.remote_address_changed(nat.outside());
        EXPECT_EQ(at_once, before);

        auto ex = co_await asio::this_coro::executor;
        auto changed = asio::co_spawn(ex, server.remote_address_changed(before), asio::use_future);
        co_await sleep_for(20ms);
        EXPECT_NE(changed.wait_for(0s), std::future_status::ready) << "noticed a change before any";

        // The next datagrams of the client leave the NAT from its other port.
        nat.rebind();
        const auto message = bytes_of("after the rebinding");
        auto s = co_await client.open_uni();
        co_await s.write_all(message);
        co_await s.finish();
        auto r = co_await server.accept_uni();
        const auto got = co_await r.read_to_end(64);
        EXPECT_EQ(got, message);

        asio::steady_timer limit(ex, 10s);
        while (changed.wait_for(0s) != std::future_status::ready && limit.expiry() > std::chrono::steady_clock::now()) {
            co_await sleep_for(10ms);
        }
        EXPECT_EQ(changed.wait_for(0s), std::future_status::ready) << "no notice of the new address";
        if (changed.wait_for(0s) != std::future_status::ready) co_return;
        EXPECT_EQ(changed.get(), after);
        EXPECT_EQ(server.remote_address(), after);
        // The client still sees the NAT's outside address.
        EXPECT_EQ(client.remote_address(), nat.outside());

        // The end of the connection ends a wait for a change.
        auto ended = asio::co_spawn(ex, server.remote_address_changed(after), asio::use_future);
        const std::string no_reason;
        client.close(0, no_reason);
        co_await server.closed();
        while (ended.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
        EXPECT_EQ(ended.get(), std::nullopt);
    }());
}

}  // namespace
}  // namespace nimbrel::transport::test
