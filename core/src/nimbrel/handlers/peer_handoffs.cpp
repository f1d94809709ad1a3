// Requests whose work other routines do: the initial exchange on a link
// already up, the NAT filter probe and the TCP punch towards a browser. Each
// collects what it needs under the manager's lock, lets the lock go, and
// only then touches the stream, the database or the network.
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/connection/relays.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/tcp_punch.hpp"
#include "nimbrel/util/close_on_exec.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;
using tcp = asio::ip::tcp;

namespace {

auto log() { return util::logger("handlers"); }

inline constexpr std::chrono::milliseconds kTcpPunchAttempt{500};

// One connection attempt from the HTTP port towards the browser at port 80;
// its outcome is not waited for beyond the attempt's time on the node's
// clock. False only when the socket cannot be made or bound.
asio::awaitable<void> connect_once(tcp::socket& socket, tcp::endpoint remote) {
    boost::system::error_code ec;
    co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> tcp_punch_towards(runtime::Clock& clock, const asio::ip::address& browser,
                                        std::uint16_t local_port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    const tcp::endpoint remote(browser, 80);
    boost::system::error_code ec;
    socket.open(remote.protocol(), ec);
    if (ec) {
        log()->debug("TCP punch: failed to create socket: {}", ec.message());
        co_return false;
    }
    util::close_on_exec(socket.native_handle());
    transport::share_port(socket.native_handle());
    const auto any = browser.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any());
    socket.bind(tcp::endpoint(any, local_port), ec);
    if (ec) {
        log()->debug("TCP punch: failed to bind port {}: {}", local_port, ec.message());
        co_return false;
    }
    // Whether the attempt ended or ran out of time is not looked at: the SYN
    // has left either way.
    auto attempt = runtime::timeout(clock, kTcpPunchAttempt, connect_once(socket, remote));
    co_await std::move(attempt);
    log()->debug("TCP punch SYN sent browser_ip={} port={}", browser.to_string(), local_port);
    co_return true;
}

}  // namespace

asio::awaitable<void> handle_initial_exchange(RequestCall call) {
    bool duplicate = false;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<runtime::Clock> clock;
    connection::ExchangeSelf self;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        // Another connection of the same identity in the mesh is the duplicate;
        // the link this exchange runs on (a re-run on a mesh link) is not.
        if (auto it = m->connections.find(call.origin.peer); it != m->connections.end()) {
            duplicate = !(it->second.conn && call.origin.conn && it->second.conn.stable_id() == call.origin.conn.stable_id());
        }
        pool = m->storage;
        clock = m->clock;
        self.node_id = m->our_node_id;
        self.anchor_addr = connection::build_anchor_advertised_addr(*m);
        self.nat_type = m->nat_type;
        self.http_capable = m->http_capable;
        self.http_addr = m->http_addr;
    }
    auto accepting = connection::initial_exchange_accept(*clock, std::move(call.stream), *pool, call.origin.peer,
                                                         std::nullopt, std::move(self), duplicate);
    co_await std::move(accepting);
}

asio::awaitable<void> handle_nat_filter_probe_case(RequestCall call, std::shared_ptr<PeerServices> services) {
    const auto request = protocol::decode_payload<protocol::NatFilterProbePayload>(call.body.text());
    std::optional<types::SocketAddr> observed;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        if (request.node_id == call.origin.peer) {
            if (auto it = m->connections.find(request.node_id); it != m->connections.end()) observed = it->second.remote_addr;
            if (!observed) {
                if (auto it = m->sessions.find(request.node_id); it != m->sessions.end()) observed = it->second.remote_addr;
            }
        }
    }
    auto probing = connection::handle_nat_filter_probe(services->executor, *clock, *call.stream.send, request.node_id,
                                                       observed, services->nat_probes);
    co_await std::move(probing);
}

asio::awaitable<void> handle_tcp_punch_request(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::TcpPunchRequestPayload>(call.body.text());
    log()->info("Received TcpPunch request peer={} browser_ip={} post={}", types::id_to_hex(call.origin.peer),
                request.browser_ip, types::id_to_hex(request.post_id));
    std::uint16_t local_port = 0;
    std::shared_ptr<storage::StoragePool> pool;
    std::shared_ptr<runtime::Clock> clock;
    bool http_capable = false;
    std::optional<std::string> http_addr;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        if (m->endpoint && !m->endpoint.bound_sockets().empty()) local_port = m->endpoint.bound_sockets().front().port();
        pool = m->storage;
        clock = m->clock;
        http_capable = m->http_capable;
        http_addr = m->http_addr;
    }
    bool is_public = false;
    {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        try {
            auto post = db->get_post_with_visibility(request.post_id);
            is_public = post && post->second.is_public();
        } catch (const std::exception&) {
            is_public = false;
        }
    }
    boost::system::error_code ec;
    const auto browser = asio::ip::make_address(request.browser_ip, ec);
    protocol::TcpPunchResultPayload reply;
    if (is_public && http_capable && !ec) {
        auto punching = tcp_punch_towards(*clock, browser, local_port);
        reply.success = co_await std::move(punching);
        reply.http_addr = http_addr;
    }
    auto replying = write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::TcpPunchResult, reply);
    co_await std::move(replying);
}

}  // namespace nimbrel::handlers
