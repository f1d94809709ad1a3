// One QUIC connection on its endpoint's strand: turns library events into
// stream state, writes packets in segmented batches, runs the connection's
// timer, and carries the close from whichever side ends it.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/crypto/text_checks.hpp"
#include "nimbrel/transport/core.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::transport::detail {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> next_connection_id{1};

std::string alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
}

// The peer's reason as text for logs and results: a byte that does not start
// a well-formed UTF-8 sequence becomes U+FFFD.
std::string checked_text(std::string_view bytes) {
    if (!crypto::utf8_fault({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
        return std::string(bytes);
    }
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n > 1 && (i + n > bytes.size() ||
                      crypto::utf8_fault({reinterpret_cast<const std::uint8_t*>(bytes.data() + i), n}))) {
            n = 0;
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

CloseInfo translate(const quic::CloseError& e) {
    CloseInfo info;
    info.code = e.code;
    info.reason = checked_text(e.reason);
    using K = quic::CloseError::Kind;
    switch (e.kind) {
        case K::idle:
            info.kind = CloseInfo::Kind::idle_timeout;
            info.text = "timed out";
            break;
        case K::handshake_timeout:
            info.kind = CloseInfo::Kind::handshake_timeout;
            info.text = "handshake timed out";
            break;
        case K::version_negotiation:
            info.kind = CloseInfo::Kind::no_common_version;
            info.by_peer = true;
            info.text = "peer speaks no common QUIC version";
            break;
        case K::local:
            if (e.tls_alert) {
                info.kind = CloseInfo::Kind::handshake_failed;
                info.text = "TLS handshake failed: " + alert_text(e.tls_alert);
            } else {
                info.kind = CloseInfo::Kind::error;
                info.text = "protocol error: " + info.reason;
            }
            break;
        case K::application:
            info.kind = CloseInfo::Kind::application;
            info.by_peer = true;
            info.text = "closed by peer: code " + std::to_string(e.code) +
                        (info.reason.empty() ? "" : " (" + info.reason + ")");
            break;
        case K::stateless_reset:
            // The peer lost the connection's state (a restart, a crash).
            info.kind = CloseInfo::Kind::transport;
            info.by_peer = true;
            info.text = "connection reset by peer";
            break;
        case K::transport:
        case K::none:
            info.by_peer = true;
            if (e.tls_alert) {
                info.kind = CloseInfo::Kind::handshake_failed;
                info.text = "peer refused the handshake: " + alert_text(e.tls_alert);
            } else if (e.code == 0x2) {
                info.kind = CloseInfo::Kind::refused;
                info.text = "connection refused by peer" + (info.reason.empty() ? "" : " (" + info.reason + ")");
            } else if (e.code == 0) {
                info.kind = CloseInfo::Kind::application;
                info.text = "closed by peer: code 0";
            } else {
                info.kind = CloseInfo::Kind::transport;
                char buf[32];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(e.code));
                info.text = std::string("closed by peer: transport error ") + buf +
                            (info.reason.empty() ? "" : " (" + info.reason + ")");
            }
            break;
    }
    return info;
}

UdpEndpoint to_endpoint(const quic::Addr& a) {
    UdpEndpoint ep;
    if (a.len > 0 && a.len <= ep.capacity()) {
        std::memcpy(ep.data(), &a.storage, a.len);
        ep.resize(a.len);
    }
    return ep;
}

quic::Addr to_addr(const UdpEndpoint& ep) {
    quic::Addr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
}

constexpr std::size_t kMaxChunk = 64 * 1024;
constexpr std::size_t kSpareChunks = 2;
constexpr std::size_t kSpareMinCapacity = 256 * 1024;

}  // namespace

Signal::Signal(const Strand& strand) : strand_(strand) {}

asio::awaitable<void> Signal::wait() {
    if (!timer_) {
        timer_.emplace(strand_);
        timer_->expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

StreamState::StreamState(const Strand& strand, std::int64_t id_, bool bidi_, bool local_)
    : id(id_),
      bidi(bidi_),
      local(local_),
      can_send(bidi_ || local_),
      can_receive(bidi_ || !local_),
      rx_signal(strand),
      tx_signal(strand) {}

ConnState::ConnState(EndpointCore& ep_, bool client, UdpSocket& socket_, const UdpEndpoint& remote_)
    : ep(ep_),
      is_client(client),
      stable_id(next_connection_id++),
      socket(&socket_),
      remote(remote_),
      state_signal(ep_.strand),
      accept_signal(ep_.strand),
      open_signal(ep_.strand),
      frame_budget((ep_.config.frame_budget_process ? ep_.config.frame_budget_process
                                                     : runtime::ByteBudget::frames())
                       ->child(ep_.config.frame_budget_per_connection)),
      remote_signal(ep_.strand),
      timer_(ep_.strand, ep_.config.clock),
      drain_timer_(ep_.strand, ep_.config.clock),
      published_{remote_, std::nullopt} {}

ConnState::~ConnState() = default;

ConnState::Published ConnState::published() const {
    std::lock_guard lock(published_mutex_);
    return published_;
}

// The path the library writes to moved (the peer's address changed under a
// NAT, or it migrated).
void ConnState::set_remote(const UdpEndpoint& to) {
    util::logger("transport")->debug("Connection {} now at {}", stable_id, endpoint_text(to));
    remote = to;
    {
        std::lock_guard lock(published_mutex_);
        published_.remote = to;
    }
    remote_signal.notify();
}

void ConnState::publish_close() {
    std::lock_guard lock(published_mutex_);
    published_.close_info = close_info_;
}

quic::Path ConnState::path() const {
    return quic::Path{to_addr(local_endpoint()), to_addr(remote)};
}

UdpEndpoint ConnState::local_endpoint() const {
    const auto& bound = socket->local_endpoint();
    return local_address.is_unspecified() ? bound : UdpEndpoint(local_address, bound.port());
}

void ConnState::start_client(const NodeId& expected, const std::string& alpn) {
    expected_peer = expected;
    requested_alpn_ = alpn;
    auto limits = ep.limits();
    if (handshake_limit) limits.handshake_timeout = *handshake_limit;
    q_ = quic::Conn::client(*this, ep.tls, path(), alpn, limits, ep.reset_secret);
    auto self = shared_from_this();
    for (const auto& c : q_->own_cids()) {
        cids.push_back(c);
        ep.register_cid(c, self);
    }
    flush();
}

void ConnState::start_server(const IncomingState& incoming) {
    q_ = quic::Conn::server(*this, ep.tls, path(), incoming.initial, ep.config.alpns, ep.limits(),
                            ep.reset_secret);
    auto self = shared_from_this();
    for (const auto& c : q_->own_cids()) {
        cids.push_back(c);
        ep.register_cid(c, self);
    }
    // Retransmitted Initials still carry the id the client chose.
    client_dcid = incoming.initial.dcid;
    cids.push_back(incoming.initial.dcid);
    ep.register_cid(incoming.initial.dcid, self);
    for (const auto& p : incoming.packets) {
        receive(p, incoming.from);
        if (finished()) return;
    }
    flush();
}

void ConnState::receive(std::span<const std::uint8_t> packet, const UdpEndpoint& from) {
    auto self = shared_from_this();
    if (phase_ == Phase::closing) {
        // Answer a peer that did not get our close, a few times at most.
        if (!close_packet_.empty() && close_resends_ < 8) {
            ++close_resends_;
            send_packet(close_packet_, remote);
        }
        return;
    }
    if (!q_ || finished()) return;
    quic::Path p{to_addr(local_endpoint()), to_addr(from)};
    switch (q_->read(p, packet, ep.now())) {
        case quic::ReadStatus::ok:
            schedule_flush();
            return;
        case quic::ReadStatus::closing:
            return;
        case quic::ReadStatus::draining:
            enter_draining_period(translate(q_->close_error()));
            return;
        case quic::ReadStatus::version_negotiation:
            finish(translate(q_->close_error()));
            return;
        case quic::ReadStatus::fatal:
            fail(translate(q_->close_error()), true);
            return;
    }
}

void ConnState::schedule_flush() {
    if (flush_pending_ || !q_) return;
    flush_pending_ = true;
    asio::post(ep.strand, [self = shared_from_this()] {
        self->flush_pending_ = false;
        self->flush();
    });
}

void ConnState::send_packet(std::span<const std::uint8_t> bytes, const UdpEndpoint& to) {
    socket->send(bytes, bytes.size(), to, local_address);
}

void ConnState::flush() {
    if (!q_ || finished()) return;
    auto self = shared_from_this();
    const std::size_t mtu = q_->max_udp_payload();
    const std::size_t max_packets = std::clamp<std::size_t>(q_->send_quantum() / mtu, 1, 64);
    ep.ensure_send_buffer(max_packets * mtu);
    std::uint8_t* buf = ep.send_buffer.get();
    std::size_t off = 0, segment = 0, packets = 0;
    bool paced = false;
    UdpEndpoint batch_to;
    auto send_batch = [&] {
        if (off > 0) socket->send({buf, off}, segment, batch_to, local_address);
        off = 0;
        segment = 0;
    };
    const auto ts = ep.now();
    quic::Path po = path();
    std::array<std::span<const std::uint8_t>, 16> vec;
    while (packets < max_packets) {
        std::shared_ptr<StreamState> s;
        while (!send_queue_.empty()) {
            auto& f = send_queue_.front();
            if (f->has_pending_send() && !f->blocked && !f->closed) {
                s = f;
                break;
            }
            f->in_send_queue = false;
            send_queue_.pop_front();
        }
        std::size_t nv = 0, offered = 0;
        bool fin = false;
        if (s) {
            std::uint64_t pos = s->tx_base;
            for (const auto& chunk : s->tx) {
                const std::uint64_t end = pos + chunk.size();
                if (end > s->tx_sent) {
                    if (nv == vec.size()) break;
                    const auto start = static_cast<std::size_t>(std::max(pos, s->tx_sent) - pos);
                    vec[nv++] = std::span<const std::uint8_t>(chunk.data() + start, chunk.size() - start);
                    offered += chunk.size() - start;
                }
                pos = end;
            }
            fin = s->fin_requested && s->tx_sent + offered == s->tx_written;
        }
        auto r = q_->write(po, {buf + off, mtu}, s ? s->id : -1, {vec.data(), nv}, fin, s != nullptr, ts);
        auto advance = [&] {
            if (!s || r.consumed < 0) return;
            s->tx_sent += static_cast<std::uint64_t>(r.consumed);
            if (fin && static_cast<std::size_t>(r.consumed) == offered) s->fin_sent = true;
        };
        auto drop_front = [&] {
            s->in_send_queue = false;
            send_queue_.pop_front();
        };
        using S = quic::WriteResult::Status;
        switch (r.status) {
            case S::more:
                advance();
                if (!s->has_pending_send() || r.consumed <= 0) drop_front();
                continue;
            case S::blocked:
                s->blocked = true;
                drop_front();
                continue;
            case S::stream_closed:
                // The library shut the sending side: the peer sent STOP_SENDING
                // (it resets the stream itself; the code is not reported).
                if (!s->reset_sent && !s->closed) {
                    s->stop_code = s->stop_code.value_or(0);
                    s->tx_signal.notify();
                }
                drop_front();
                continue;
            case S::fatal:
                send_batch();
                fail(translate(q_->close_error()), true);
                return;
            case S::nothing:
                break;
            case S::packet: {
                advance();
                if (s) {
                    drop_front();
                    // Round-robin: a stream with more to send goes to the back.
                    if (s->has_pending_send()) {
                        s->in_send_queue = true;
                        send_queue_.push_back(s);
                    }
                }
                const UdpEndpoint to = to_endpoint(po.remote);
                if (off > 0 && (r.packet_len > segment || to != batch_to)) {
                    // The new packet does not join the batch: send the batch
                    // and move the packet to the front of the buffer.
                    socket->send({buf, off}, segment, batch_to, local_address);
                    std::memmove(buf, buf + off, r.packet_len);
                    off = 0;
                }
                if (off == 0) {
                    segment = r.packet_len;
                    batch_to = to;
                }
                off += r.packet_len;
                ++packets;
                if (r.packet_len * 2 >= mtu) paced = true;
                if (to != remote) set_remote(to);
                if (r.packet_len < segment) send_batch();
                continue;
            }
        }
        break;
    }
    send_batch();
    // Only full packets (data, retransmissions, probes) are paced: a wait
    // after acknowledgements and window updates alone holds back nothing,
    // yet costs the receiving side of a transfer a timer wake-up each time.
    if (paced) q_->update_tx_time(ts);
    const bool full = packets == max_packets;
    if (full) schedule_flush();
    arm_timer(full);
}


// ---- timer --------------------------------------------------------------

void ConnState::arm_timer(bool after_full_batch) {
    if (!q_ || finished()) return;
    const auto exp = q_->expiry();
    if (exp == UINT64_MAX) return;
    if (after_full_batch && exp <= ep.now() && !expiry_stuck_) {
        // Already due because a full batch takes longer to write than the
        // pacing gap it opens: handled in turn on the strand, where a timer
        // would cost two kernel calls and a wake-up. Other due deadlines
        // keep the timer: handling every one of them this way made many
        // handshakes sharing one thread about a tenth slower.
        if (!expiry_posted_) {
            expiry_posted_ = true;
            asio::post(ep.strand, [self = shared_from_this()] {
                self->expiry_posted_ = false;
                self->run_expiry();
            });
        }
        return;
    }
    if (exp >= armed_) return;
    // Re-armed only when the deadline moves earlier: a later deadline is
    // found when the early timer fires and finds nothing due.
    armed_ = exp;
    timer_.expires_at(exp);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_timer();
    });
}

void ConnState::on_timer() {
    armed_ = UINT64_MAX;
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        finish(*close_info_);
        return;
    }
    run_expiry();
}

void ConnState::run_expiry() {
    if (!q_ || finished()) return;
    const auto ts = ep.now();
    if (ts >= q_->expiry() && !q_->handle_expiry(ts)) {
        auto e = q_->close_error();
        const bool silent = e.kind == quic::CloseError::Kind::idle ||
                            e.kind == quic::CloseError::Kind::handshake_timeout;
        fail(translate(e), !silent);
        return;
    }
    // A deadline the library left in the past goes to the real timer, so
    // that it cannot keep the strand spinning.
    expiry_stuck_ = q_->expiry() <= ts;
    flush();
}

// ---- ending -------------------------------------------------------------

void ConnState::wake_all() {
    state_signal.notify();
    accept_signal.notify();
    open_signal.notify();
    remote_signal.notify();
    if (watcher) watcher->notify();
    for (auto& [id, s] : streams_) {
        s->rx_signal.notify();
        s->tx_signal.notify();
    }
    for (auto& s : incoming_bidi_) s->rx_signal.notify();
    for (auto& s : incoming_uni_) s->rx_signal.notify();
}

void ConnState::fail(CloseInfo info, bool send_error_close) {
    if (finished()) return;
    if (send_error_close && q_) {
        quic::Path po = path();
        auto pkt = q_->write_close_for_error(po, ep.now());
        if (!pkt.empty()) {
            enter_closing_period(std::move(info), std::move(pkt));
            return;
        }
    }
    finish(std::move(info));
}

void ConnState::enter_closing_period(CloseInfo info, std::vector<std::uint8_t> close_packet) {
    phase_ = Phase::closing;
    close_info_ = std::move(info);
    publish_close();
    close_packet_ = std::move(close_packet);
    send_packet(close_packet_, remote);
    util::logger("transport")->debug("Connection closing: {}", close_info_->text);
    wake_all();
    // Stay a while to repeat the close to a peer that missed it.
    const auto linger = std::chrono::nanoseconds(std::max<quic::Timestamp>(3 * q_->pto(), 1000000));
    armed_ = 0;
    timer_.expires_after(linger);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_timer();
    });
}

void ConnState::enter_draining_period(CloseInfo info) {
    // The peer closed (or reset) the connection: its ids stay routed here a
    // while, so its last packets find no stranger (and draw no reset).
    phase_ = Phase::draining;
    close_info_ = std::move(info);
    publish_close();
    util::logger("transport")->debug("Connection draining: {}", close_info_->text);
    wake_all();
    const auto linger = std::chrono::nanoseconds(std::max<quic::Timestamp>(3 * q_->pto(), 1000000));
    armed_ = 0;
    timer_.expires_after(linger);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->on_timer();
    });
}

void ConnState::finish(CloseInfo info) {
    if (phase_ == Phase::closed) return;
    auto self = shared_from_this();
    if (!close_info_) close_info_ = std::move(info);
    publish_close();
    if (phase_ != Phase::closing) {
        util::logger("transport")->debug("Connection ended: {}", close_info_->text);
    }
    phase_ = Phase::closed;
    timer_.cancel();
    drain_timer_.cancel();
    wake_all();
    ep.forget(*this);
    // The library no longer reads the send buffers once the connection is gone.
    q_.reset();
    for (auto& [id, s] : streams_) {
        s->tx.clear();
        s->tx_spare.clear();
        s->closed = true;
    }
    send_queue_.clear();
}

void ConnState::close(std::uint64_t code, std::string_view reason) {
    if (finished() || !q_) return;
    CloseInfo info;
    info.kind = CloseInfo::Kind::local;
    info.code = code;
    info.reason = std::string(reason);
    info.text = "closed locally: code " + std::to_string(code) +
                (reason.empty() ? "" : " (" + std::string(reason) + ")");
    quic::Path po = path();
    auto pkt = q_->write_close(po, code, reason, ep.now());
    if (pkt.empty()) {
        finish(std::move(info));
    } else {
        enter_closing_period(std::move(info), std::move(pkt));
    }
}

void ConnState::abandon(CloseInfo info) { finish(std::move(info)); }

bool ConnState::has_unacked_send() const {
    for (const auto& [id, s] : streams_) {
        if (s->reset_sent || s->stop_code || s->closed) continue;
        if (s->tx_acked < s->tx_written || (s->fin_requested && !s->fin_sent)) return true;
    }
    return false;
}

void ConnState::close_when_drained() {
    if (finished()) return;
    if (!has_unacked_send()) {
        close(0, "");
        return;
    }
    close_when_drained_ = true;
    drain_timer_.expires_after(std::min(ep.config.idle_timeout, std::chrono::milliseconds(10000)));
    drain_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->close(0, "");
    });
}

void ConnState::check_drained() {
    if (!close_when_drained_ || finished() || has_unacked_send()) return;
    close_when_drained_ = false;
    // Not from inside a library callback: the close writes a packet.
    asio::post(ep.strand, [self = shared_from_this()] {
        self->drain_timer_.cancel();
        self->close(0, "");
    });
}

bool ConnState::initiate_key_update() {
    if (!q_ || !established()) return false;
    const bool ok = q_->initiate_key_update(ep.now());
    schedule_flush();
    return ok;
}

quic::Stats ConnState::stats() const { return q_ ? q_->stats() : quic::Stats{}; }

std::uint64_t ConnState::send_unacked() const {
    std::uint64_t n = 0;
    for (const auto& [id, s] : streams_) {
        if (!s->reset_sent && !s->stop_code) n += s->tx_written - s->tx_acked;
    }
    return n;
}

std::size_t ConnState::receive_held() const {
    auto held = [](const StreamState& s) {
        std::size_t n = 0;
        for (const auto& chunk : s.rx) n += chunk.capacity();
        return n;
    };
    std::size_t total = 0;
    for (const auto& [id, s] : streams_) total += held(*s);
    // Streams that ended before anyone took them are no longer in streams_.
    for (const auto* q : {&incoming_bidi_, &incoming_uni_}) {
        for (const auto& s : *q) {
            if (s->closed) total += held(*s);
        }
    }
    return total;
}

// ---- library events -----------------------------------------------------

bool ConnState::on_verify_peer(const NodeId& key) {
    if (expected_peer && key != *expected_peer) return false;
    peer = key;
    peer_verified = true;
    return true;
}

bool ConnState::on_handshake_completed(const std::optional<std::string>& alpn) {
    if (!peer_verified || !alpn) return false;
    if (is_client) {
        if (*alpn != requested_alpn_) return false;
    } else if (std::find(ep.config.alpns.begin(), ep.config.alpns.end(), *alpn) ==
               ep.config.alpns.end()) {
        return false;
    }
    handshake_done_ = true;
    // A server has judged the client's certificate by now; a client has not
    // heard the server's verdict on its own until confirmation.
    if (!is_client) become_established();
    return true;
}

void ConnState::on_handshake_confirmed() {
    if (is_client && handshake_done_) become_established();
}

void ConnState::become_established() {
    if (phase_ != Phase::handshaking) return;
    phase_ = Phase::established;
    handshake_finished_ = true;
    // The client has our ids now and sends no more Initials: its own first
    // id stops naming the connection.
    if (client_dcid) {
        on_retired_cid(*client_dcid);
        client_dcid.reset();
    }
    state_signal.notify();
    if (watcher) watcher->notify();
}

void ConnState::on_stream_opened(std::int64_t id) {
    const bool bidi = quic::Conn::is_bidi_stream(id);
    auto s = std::make_shared<StreamState>(ep.strand, id, bidi, false);
    s->arrival = ++arrivals_;
    streams_[id] = s;
    (bidi ? incoming_bidi_ : incoming_uni_).push_back(s);
    accept_signal.notify();
}

bool ConnState::on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return true;
    auto& s = *it->second;
    if (s.read_stopped || s.reset_code) {
        if (len && q_) q_->consumed(id, len);
        return true;
    }
    if (len && s.rx_buffered == 0 && s.rx_target_filled < s.rx_target.size()) {
        const std::size_t take = std::min(len, s.rx_target.size() - s.rx_target_filled);
        std::memcpy(s.rx_target.data() + s.rx_target_filled, data, take);
        s.rx_target_filled += take;
        data += take;
        len -= take;
    }
    if (len) {
        if (s.rx.empty() || s.rx.back().size() + len > s.rx.back().capacity()) {
            // Sized to what the stream already holds: a few bytes cost a few
            // bytes (a peer opening many streams pins no slack), and a backlog
            // doubles its chunks up to kMaxChunk, so it costs few allocations
            // and never more than twice the unread bytes the window allows.
            s.rx.emplace_back();
            s.rx.back().reserve(std::clamp(s.rx_buffered, len, std::max(len, kMaxChunk)));
        }
        s.rx.back().insert(s.rx.back().end(), data, data + len);
        s.rx_buffered += len;
    }
    if (fin) s.fin_received = true;
    s.rx_signal.notify();
    return true;
}

void ConnState::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    s.tx_acked = std::max(s.tx_acked, offset + len);
    bool freed = false;
    while (!s.tx.empty() && s.tx_base + s.tx.front().size() <= s.tx_acked &&
           s.tx_base + s.tx.front().size() <= s.tx_sent) {
        s.tx_base += s.tx.front().size();
        // A writer that keeps the stream busy refills acknowledged chunks
        // rather than allocating (and page-faulting) fresh ones.
        if (s.tx_spare.size() < kSpareChunks && s.tx.front().capacity() >= kSpareMinCapacity) {
            s.tx_spare.push_back(std::move(s.tx.front()));
        }
        s.tx.pop_front();
        freed = true;
    }
    // Everything acknowledged: an idle stream keeps no spare memory.
    if (s.tx.empty()) s.tx_spare.clear();
    // Writers wait for a freed chunk, finish() for the last byte.
    if (freed || s.tx_acked >= s.tx_written) s.tx_signal.notify();
    check_drained();
}

void ConnState::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    s.reset_code = code;
    if (s.rx_buffered && q_) q_->consumed(id, s.rx_buffered);
    s.rx.clear();
    s.rx_buffered = 0;
    s.rx_front_offset = 0;
    s.rx_signal.notify();
    stream_read_done(s);
}

void ConnState::on_stream_stop_requested(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    if (!s.can_send || s.reset_sent || s.closed || s.stop_code) return;
    // Everything already acknowledged: nothing was lost, the stream simply
    // ended (the library sends no reset either).
    if (s.fin_sent && s.tx_acked >= s.tx_written) return;
    // A writer waiting for room or for the acknowledgement in finish(), and
    // a drain, hear of it now. The send buffer stays until the stream
    // closes: frames in flight still point into it.
    s.stop_code = code;
    s.tx_signal.notify();
    check_drained();
}

void ConnState::on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto s = it->second;
    // Closed with a code we did not send while data was still unacknowledged:
    // the peer stopped the stream. The code the library reports is the first
    // one either side gave (our own stop of the receiving half, say), so the
    // one the peer's request carried, when seen, is kept.
    if (code && !s->stop_code && s->can_send && !s->reset_sent &&
        (s->tx_acked < s->tx_written || (s->fin_requested && !s->fin_sent))) {
        s->stop_code = *code;
    }
    s->closed = true;
    s->tx.clear();
    s->tx_spare.clear();
    s->rx_signal.notify();
    s->tx_signal.notify();
    streams_.erase(it);
    return_credit(*s);
    check_drained();
}

// Lets the peer open another stream in place of one of its own, but only once
// the application took it: streams nobody accepted stay within the limit
// however fast the peer ends them.
void ConnState::return_credit(StreamState& s) {
    if (s.local || s.credit_returned) return;
    if (!s.taken) {
        s.credit_owed = true;
        return;
    }
    s.credit_returned = true;
    if (q_) {
        q_->extend_streams(s.bidi, 1);
        schedule_flush();
    }
}

// The library (0.12) never reports the close of a peer's one-way stream, so
// such a stream ends here once its reader saw the end, the peer's reset or
// its own stop: without this the peer could open only as many one-way streams
// as the first limit, ever, and each would stay in streams_.
void ConnState::stream_read_done(StreamState& s) {
    if (s.local || s.bidi || s.closed) return;
    s.closed = true;
    std::shared_ptr<StreamState> keep;  // the map may hold the last reference
    if (auto it = streams_.find(s.id); it != streams_.end()) {
        keep = std::move(it->second);
        streams_.erase(it);
    }
    return_credit(s);
}

void ConnState::on_stream_credit(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    s.blocked = false;
    if (s.has_pending_send()) stream_queue_send(s);
}

void ConnState::on_stream_limit_raised() { open_signal.notify(); }

void ConnState::on_new_cid(const quic::Cid& cid) {
    cids.push_back(cid);
    ep.register_cid(cid, shared_from_this());
}

void ConnState::on_retired_cid(const quic::Cid& cid) {
    cids.erase(std::remove(cids.begin(), cids.end(), cid), cids.end());
    ep.unregister_cid(cid);
}

// ---- application side of streams ----------------------------------------

std::shared_ptr<StreamState> ConnState::open_stream(bool bidi) {
    if (!q_ || !usable()) return nullptr;
    auto id = q_->open_stream(bidi);
    if (!id) return nullptr;
    auto s = std::make_shared<StreamState>(ep.strand, *id, bidi, true);
    streams_[*id] = s;
    return s;
}

std::shared_ptr<StreamState> ConnState::take_incoming(bool bidi) {
    auto& q = bidi ? incoming_bidi_ : incoming_uni_;
    if (q.empty()) return nullptr;
    auto s = q.front();
    q.pop_front();
    s->taken = true;
    if (s->credit_owed) return_credit(*s);
    return s;
}

std::shared_ptr<StreamState> ConnState::take_incoming_any() {
    if (incoming_bidi_.empty() && incoming_uni_.empty()) return nullptr;
    const bool bidi = incoming_uni_.empty() ||
                      (!incoming_bidi_.empty() &&
                       incoming_bidi_.front()->arrival < incoming_uni_.front()->arrival);
    return take_incoming(bidi);
}

void ConnState::stream_consumed(StreamState& s, std::size_t bytes) {
    if (!q_ || bytes == 0) return;
    q_->consumed(s.id, bytes);
    schedule_flush();
}

void ConnState::stream_queue_send(StreamState& s) {
    if (!q_ || finished()) return;
    if (!s.in_send_queue && !s.blocked) {
        auto it = streams_.find(s.id);
        if (it == streams_.end()) return;
        s.in_send_queue = true;
        send_queue_.push_back(it->second);
    }
    schedule_flush();
}

void ConnState::stream_reset(StreamState& s, std::uint64_t code) {
    if (s.reset_sent || s.closed || !q_ || finished()) return;
    s.reset_sent = true;
    s.reset_sent_code = code;
    q_->shutdown_write(s.id, code);
    s.tx_signal.notify();
    schedule_flush();
}

void ConnState::stream_stop(StreamState& s, std::uint64_t code) {
    if (s.read_stopped || s.closed || !q_ || finished()) return;
    s.read_stopped = true;
    s.stop_sent_code = code;
    q_->shutdown_read(s.id, code);
    if (s.rx_buffered) q_->consumed(s.id, s.rx_buffered);
    s.rx.clear();
    s.rx_buffered = 0;
    s.rx_front_offset = 0;
    s.rx_signal.notify();
    stream_read_done(s);
    schedule_flush();
}

void ConnState::release_send(StreamState& s) {
    s.send_handle = false;
    // An unfinished stream whose writer went away ends normally.
    if (!s.fin_requested && !s.reset_sent && !s.stop_code && !s.closed) {
        s.fin_requested = true;
        stream_queue_send(s);
    }
}

void ConnState::release_recv(StreamState& s) {
    s.recv_handle = false;
    if (s.closed || s.reset_code) return;
    if (s.fin_received && s.rx_buffered == 0) {
        // Every byte and the end arrived, though the reader never read to the
        // end: the stream is done all the same, and a one-way one gives its
        // slot back.
        stream_read_done(s);
        return;
    }
    stream_stop(s, 0);
}

}  // namespace nimbrel::transport::detail
