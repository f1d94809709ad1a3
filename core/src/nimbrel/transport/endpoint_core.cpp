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
// What a waiting attempt keeps of packets after its first.
constexpr std::size_t kMaxEarlyBytes = 4096;
constexpr quic::Timestamp kRetryTokenValidity = 10'000'000'000ull;

quic::Addr addr_of(const UdpEndpoint& ep) {
    quic::Addr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
}

std::uint64_t ns(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(ms.count()) * 1000000ull;
}
}  // namespace

EndpointCore::EndpointCore(const asio::any_io_executor& ex, EndpointConfig cfg)
    : strand(asio::make_strand(ex)),
      config(std::move(cfg)),
      tls(config.key, quic::tls_verify_function(), config.present_certificate),
      incoming_signal(strand) {
    // Reset tokens outlive the process: a restarted node still ends, with a
    // stateless reset, the connections peers kept from before. The secret is
    // a one-way function of the node's key, so it reveals nothing of it.
    static constexpr char kResetContext[] = "nimbrel transport stateless reset secret v1";
    crypto_generichash(reset_secret.data(), reset_secret.size(),
                       reinterpret_cast<const unsigned char*>(kResetContext), sizeof kResetContext - 1,
                       config.key.seed().data(), config.key.seed().size());
    // Retry tokens live seconds; they need not survive a restart.
    randombytes_buf(token_secret_.data(), token_secret_.size());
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
    l.initial_ts = now();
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
            on_datagram(*socket, batch[i]);
            if ((i + 1) % kDatagramsPerTurn == 0 || i + 1 == batch.size()) {
                co_await asio::post(strand, asio::use_awaitable);
                if (closed) co_return;
            }
        }
    }
}

void EndpointCore::on_datagram(UdpSocket& socket, const UdpSocket::Received& datagram) {
    const auto data = datagram.data;
    const auto from = normalize(datagram.from);
    const auto h = quic::decode_header(data);
    switch (h.kind) {
        case quic::HeaderKind::invalid:
            return;
        case quic::HeaderKind::needs_version_negotiation: {
            // Only datagrams of full Initial size are answered, so that the
            // answer is never larger than what provoked it.
            if (data.size() < 1200) return;
            std::array<std::uint8_t, 256> out{};
            if (auto n = quic::write_version_negotiation(out, h)) {
                socket.send({out.data(), n}, n, from, datagram.to);
            }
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
    if (h.kind != quic::HeaderKind::long_header) {
        // A stateless reset carries no id of ours: the connections with its
        // sender look for their peer's token in it. A peer we still have a
        // connection with gets no reset of ours (an old id, reordered).
        std::vector<std::shared_ptr<ConnState>> with_sender;
        for (const auto& c : live) {
            if (c->usable() && c->remote == from) with_sender.push_back(c);
        }
        for (const auto& c : with_sender) c->receive(data, from);
        if (with_sender.empty()) send_stateless_reset(socket, datagram, from, h);
        return;
    }
    if (auto it = pending_by_dcid.find(h.dcid); it != pending_by_dcid.end()) {
        // More of the client's first flight, kept for the handshake: only
        // from the attempt's own address, and only a few packets' worth.
        auto& inc = *it->second;
        if (from == inc.from && inc.early_bytes + data.size() <= kMaxEarlyBytes) {
            inc.early_bytes += data.size();
            inc.packets.emplace_back(data.begin(), data.end());
        }
        return;
    }
    on_unknown_initial(socket, datagram, from, h);
}

void EndpointCore::on_unknown_initial(UdpSocket& socket, const UdpSocket::Received& datagram,
                                      const UdpEndpoint& from, const quic::Header&) {
    const auto data = datagram.data;
    if (closed) return;
    auto initial = quic::accept_initial(data);
    if (!initial) return;
    const auto remote = addr_of(from);
    bool validated = false;
    if (!initial->token.empty()) {
        // Only our own Retry tokens are handed out; anything else (forged,
        // stale, for another address) gets no answer at all.
        initial->original_dcid = quic::verify_retry_token(*initial, remote, token_secret_,
                                                          kRetryTokenValidity, now());
        if (!initial->original_dcid) return;
        validated = true;
    }
    const auto source = from.address();
    const auto counts = incoming_attempts(&source);
    const auto total = counts.waiting + counts.handshaking;
    // Attempts that failed lately count here as if they still held their
    // slots, but not toward the refusals below: failures alone never turn
    // away a client that proved its address.
    if (!validated && (total + counts.failed >= config.retry_threshold ||
                       counts.from_source + counts.failed_from_source >= config.retry_per_source)) {
        std::array<std::uint8_t, 256> out{};
        if (auto n = quic::write_retry(out, *initial, remote, token_secret_, now())) {
            socket.send({out.data(), n}, n, from, datagram.to);
        }
        return;
    }
    auto inc = std::make_shared<IncomingState>(strand, config.clock);
    inc->initial = *initial;
    inc->packets.emplace_back(data.begin(), data.end());
    inc->from = from;
    inc->to = datagram.to;
    inc->socket = &socket;
    if (incoming.size() >= config.max_pending_incoming || total >= config.max_handshakes ||
        counts.from_source >= config.max_handshakes_per_source) {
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
        inc.socket->send({out.data(), n}, n, inc.from, inc.to);
    }
}

std::shared_ptr<ConnState> EndpointCore::accept(IncomingState& inc) {
    if (inc.decided) throw Error("connection attempt already handled");
    if (closed) throw Error("endpoint closed");
    inc.decided = true;
    inc.expiry.cancel();
    pending_by_dcid.erase(inc.initial.dcid);
    auto c = std::make_shared<ConnState>(*this, false, *inc.socket, inc.from);
    c->local_address = inc.to;
    live.push_back(c);
    inbound_handshakes_.push_back(c);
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
                                              const std::string& alpn,
                                              std::optional<std::chrono::milliseconds> handshake_timeout) {
    if (closed) throw Error("endpoint closed");
    const auto addr = normalize(addr_raw);
    if (addr.port() == 0 || addr.address().is_unspecified()) {
        throw Error("invalid address " + endpoint_text(addr));
    }
    UdpSocket* socket = socket_for(addr);
    if (!socket) throw Error("no socket for the address family of " + endpoint_text(addr));
    auto c = std::make_shared<ConnState>(*this, true, *socket, addr);
    if (handshake_timeout) c->handshake_limit = ns(*handshake_timeout);
    live.push_back(c);
    try {
        c->start_client(id, alpn);
    } catch (...) {
        forget(*c);
        throw;
    }
    return c;
}

EndpointCore::Attempts EndpointCore::incoming_attempts(const asio::ip::address* source) {
    Attempts a;
    for (const auto& [dcid, inc] : pending_by_dcid) {
        ++a.waiting;
        if (source && inc->from.address() == *source) ++a.from_source;
    }
    // Bounded by the admission limits, so a walk per new attempt is cheap.
    const auto ts = now();
    std::erase_if(inbound_handshakes_, [&](const auto& c) {
        if (c->usable() && !c->established()) return false;
        if (!c->handshake_finished()) {
            if (recently_failed_.size() >= config.max_handshakes) recently_failed_.pop_front();
            recently_failed_.push_back({ts + ns(config.handshake_timeout), c->remote.address()});
        }
        return true;
    });
    for (const auto& c : inbound_handshakes_) {
        ++a.handshaking;
        if (source && c->remote.address() == *source) ++a.from_source;
    }
    while (!recently_failed_.empty() && recently_failed_.front().until <= ts) recently_failed_.pop_front();
    for (const auto& f : recently_failed_) {
        ++a.failed;
        if (source && f.from == *source) ++a.failed_from_source;
    }
    return a;
}

std::size_t EndpointCore::outgoing_handshakes() const {
    std::size_t n = 0;
    for (const auto& c : live) n += c->is_client && c->usable() && !c->established();
    return n;
}

void EndpointCore::send_stateless_reset(UdpSocket& socket, const UdpSocket::Received& datagram,
                                        const UdpEndpoint& from, const quic::Header& header) {
    if (closed || header.dcid.len == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - reset_window_ >= std::chrono::seconds(1)) {
        reset_window_ = now;
        resets_in_window_ = 0;
    }
    if (resets_in_window_ >= config.stateless_resets_per_second) return;
    // Shorter than what provoked it, so that two endpoints that both lost
    // their state cannot keep resetting each other.
    std::array<std::uint8_t, 64> out{};
    if (auto n = quic::write_stateless_reset(out, header.dcid, reset_secret, datagram.data.size() - 1)) {
        ++resets_in_window_;
        socket.send({out.data(), n}, n, from, datagram.to);
    }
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
    inbound_handshakes_.clear();
    for (auto& s : sockets) s->close();
    co_return;
}

}  // namespace nimbrel::transport::detail
