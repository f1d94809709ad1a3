// The endpoint on its strand: binds the sockets, reads datagrams in batches,
// routes them to connections by connection id, answers unknown versions,
// queues incoming attempts until the application accepts or refuses them,
// and starts outgoing dials from the same sockets.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "nimbrel/transport/core.hpp"
#include "nimbrel/transport/discovery.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::transport::detail {

namespace asio = boost::asio;

UdpEndpoint normalize(const UdpEndpoint& ep) {
    const auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
    }
    return ep;
}

std::string endpoint_text(const UdpEndpoint& ep) {
    const auto a = ep.address();
    std::string text = a.to_string();
    if (a.is_v6()) text = "[" + text + "]";
    text += ':';
    text += std::to_string(ep.port());
    return text;
}

namespace {
constexpr std::size_t kDatagramsPerTurn = 32;

std::uint64_t ns(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(ms.count()) * 1000000ull;
}
}  // namespace

EndpointCore::EndpointCore(const asio::any_io_executor& ex, EndpointConfig cfg)
    : strand(asio::make_strand(ex)),
      config(std::move(cfg)),
      tls(config.key, quic::tls_verify_function(), config.present_certificate),
      incoming_signal(strand) {
    randombytes_buf(reset_secret.data(), reset_secret.size());
    if (config.alpns.empty()) throw Error("no application protocol given");
    if (config.bind.empty()) {
        sockets.push_back(std::make_unique<UdpSocket>(
            strand, UdpEndpoint(asio::ip::address_v4::any(), 0)));
        // The same port for IPv6 when it is free; IPv6 is optional here.
        const auto port = sockets.front()->local_endpoint().port();
        for (auto p : {port, static_cast<unsigned short>(0)}) {
            try {
                sockets.push_back(std::make_unique<UdpSocket>(
                    strand, UdpEndpoint(asio::ip::address_v6::any(), p)));
                break;
            } catch (const Error&) {
            }
        }
    } else {
        for (const auto& b : config.bind) sockets.push_back(std::make_unique<UdpSocket>(strand, b));
    }
    for (auto& s : sockets) {
        if (config.shim) s->set_shim(config.shim);
        bound.push_back(s->local_endpoint());
    }
}

EndpointCore::~EndpointCore() = default;

quic::Limits EndpointCore::limits() const {
    quic::Limits l;
    l.handshake_timeout = ns(config.handshake_timeout);
    l.idle_timeout = ns(config.idle_timeout);
    l.keep_alive = ns(config.keep_alive);
    l.max_udp_payload = config.max_udp_payload;
    l.jumbo = config.jumbo_datagrams;
    l.stream_window = config.stream_window;
    l.max_stream_window = config.max_stream_window;
    l.connection_window = config.connection_window;
    l.max_connection_window = config.max_connection_window;
    l.max_streams_bidi = config.max_concurrent_bidi_streams;
    l.max_streams_uni = config.max_concurrent_uni_streams;
    return l;
}

void EndpointCore::ensure_send_buffer(std::size_t size) {
    if (size <= send_buffer_size) return;
    send_buffer.reset(new std::uint8_t[size]);
    send_buffer_size = size;
}

void EndpointCore::start() {
    auto self = shared_from_this();
    for (auto& s : sockets) {
        asio::co_spawn(strand, receive_loop(s.get()), asio::detached);
    }
}

asio::awaitable<void> EndpointCore::receive_loop(UdpSocket* socket) {
    auto self = shared_from_this();
    std::vector<UdpSocket::Received> batch;
    while (!closed) {
        if (socket->receive_batch(batch) == 0) {
            try {
                co_await socket->wait_readable();
            } catch (const boost::system::system_error&) {
                co_return;  // the socket was closed
            }
            continue;
        }
        // Let the connections write (acknowledgements above all) after every
        // few dozen datagrams: one read may carry hundreds of coalesced ones,
        // and a sender that hears nothing for that long stalls.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            on_datagram(*socket, batch[i].data, batch[i].from);
            if ((i + 1) % kDatagramsPerTurn == 0 || i + 1 == batch.size()) {
                co_await asio::post(strand, asio::use_awaitable);
                if (closed) co_return;
            }
        }
    }
}

void EndpointCore::on_datagram(UdpSocket& socket, std::span<const std::uint8_t> data,
                               const UdpEndpoint& from_raw) {
    const auto from = normalize(from_raw);
    const auto h = quic::decode_header(data);
    switch (h.kind) {
        case quic::HeaderKind::invalid:
            return;
        case quic::HeaderKind::needs_version_negotiation: {
            // Only datagrams of full Initial size are answered, so that the
            // answer is never larger than what provoked it.
            if (data.size() < 1200) return;
            std::array<std::uint8_t, 256> out{};
            if (auto n = quic::write_version_negotiation(out, h)) socket.send({out.data(), n}, n, from);
            return;
        }
        case quic::HeaderKind::short_header:
        case quic::HeaderKind::long_header:
            break;
    }
    if (auto it = by_cid.find(h.dcid); it != by_cid.end()) {
        auto conn = it->second;
        conn->receive(data, from);
        return;
    }
    if (h.kind != quic::HeaderKind::long_header) return;
    if (auto it = pending_by_dcid.find(h.dcid); it != pending_by_dcid.end()) {
        if (it->second->packets.size() < 16) it->second->packets.emplace_back(data.begin(), data.end());
        return;
    }
    on_unknown_initial(socket, data, from, h);
}

void EndpointCore::on_unknown_initial(UdpSocket& socket, std::span<const std::uint8_t> data,
                                      const UdpEndpoint& from, const quic::Header&) {
    if (closed) return;
    auto initial = quic::accept_initial(data);
    if (!initial) return;
    auto inc = std::make_shared<IncomingState>(strand);
    inc->initial = *initial;
    inc->packets.emplace_back(data.begin(), data.end());
    inc->from = from;
    inc->socket = &socket;
    if (incoming.size() >= config.max_pending_incoming) {
        refuse(*inc, "busy");
        return;
    }
    pending_by_dcid[initial->dcid] = inc;
    incoming.push_back(inc);
    incoming_signal.notify();
    // An attempt nobody takes up is refused rather than left to time out.
    inc->expiry.expires_after(config.handshake_timeout);
    inc->expiry.async_wait([self = shared_from_this(), inc](boost::system::error_code ec) {
        if (!ec) self->refuse(*inc, "not accepted");
    });
}

std::shared_ptr<IncomingState> EndpointCore::take_incoming() {
    while (!incoming.empty()) {
        auto inc = incoming.front();
        incoming.pop_front();
        if (!inc->decided) return inc;
    }
    return nullptr;
}

void EndpointCore::refuse(IncomingState& inc, std::string_view reason) {
    if (inc.decided) return;
    inc.decided = true;
    inc.expiry.cancel();
    if (auto it = pending_by_dcid.find(inc.initial.dcid); it != pending_by_dcid.end() &&
                                                          it->second.get() == &inc) {
        pending_by_dcid.erase(it);
    }
    std::array<std::uint8_t, 1500> out{};
    if (auto n = quic::write_refusal(out, inc.initial, reason)) {
        inc.socket->send({out.data(), n}, n, inc.from);
    }
}

std::shared_ptr<ConnState> EndpointCore::accept(IncomingState& inc) {
    if (inc.decided) throw Error("connection attempt already handled");
    if (closed) throw Error("endpoint closed");
    inc.decided = true;
    inc.expiry.cancel();
    pending_by_dcid.erase(inc.initial.dcid);
    auto c = std::make_shared<ConnState>(*this, false, *inc.socket, inc.from);
    live.push_back(c);
    try {
        c->start_server(inc);
    } catch (...) {
        forget(*c);
        throw;
    }
    return c;
}

UdpSocket* EndpointCore::socket_for(const UdpEndpoint& remote) {
    for (auto& s : sockets) {
        if (s->is_v6() == remote.address().is_v6()) return s.get();
    }
    return nullptr;
}

std::shared_ptr<ConnState> EndpointCore::dial(const NodeId& id, const UdpEndpoint& addr_raw,
                                              const std::string& alpn) {
    if (closed) throw Error("endpoint closed");
    const auto addr = normalize(addr_raw);
    if (addr.port() == 0 || addr.address().is_unspecified()) {
        throw Error("invalid address " + endpoint_text(addr));
    }
    UdpSocket* socket = socket_for(addr);
    if (!socket) throw Error("no socket for the address family of " + endpoint_text(addr));
    auto c = std::make_shared<ConnState>(*this, true, *socket, addr);
    live.push_back(c);
    try {
        c->start_client(id, alpn);
    } catch (...) {
        forget(*c);
        throw;
    }
    return c;
}

void EndpointCore::register_cid(const quic::Cid& cid, const std::shared_ptr<ConnState>& conn) {
    by_cid[cid] = conn;
}

void EndpointCore::unregister_cid(const quic::Cid& cid) { by_cid.erase(cid); }

void EndpointCore::forget(ConnState& conn) {
    for (const auto& cid : conn.cids) {
        auto it = by_cid.find(cid);
        if (it != by_cid.end() && it->second.get() == &conn) by_cid.erase(it);
    }
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const auto& c) { return c.get() == &conn; }),
               live.end());
}

asio::awaitable<void> EndpointCore::close_all(CloseInfo info) {
    if (closed) co_return;
    closed = true;
    auto self = shared_from_this();
    if (discovery) discovery->stop();
    for (auto& inc : incoming) refuse(*inc, "endpoint closed");
    incoming.clear();
    incoming_signal.notify();
    auto conns = live;
    for (auto& c : conns) {
        c->close(0, "endpoint closed");
        c->abandon(info);
    }
    for (auto& s : sockets) s->close();
    co_return;
}

}  // namespace nimbrel::transport::detail
