// Internal state of endpoints, connections and streams. Everything here is
// touched only on its endpoint's strand; the public handles (Endpoint,
// Connection, SendStream, RecvStream) hop onto that strand for every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nimbrel/transport/close_info.hpp"
#include "nimbrel/transport/config.hpp"
#include "nimbrel/transport/deadline_timer.hpp"
#include "nimbrel/transport/quic_adapter.hpp"
#include "nimbrel/transport/tls_credentials.hpp"
#include "nimbrel/transport/udp_socket.hpp"

namespace nimbrel::transport {
class Discovery;
}

namespace nimbrel::transport::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A condition variable for coroutines on one strand: wait() returns after the
// next notify(), and throws when the waiting coroutine is cancelled. Its timer
// is made by the first wait: most signals of a connection are never waited on,
// and a timer costs a look-up of Asio's timer service to make and a lock of
// the reactor to destroy.
class Signal {
public:
    explicit Signal(const Strand& strand);
    boost::asio::awaitable<void> wait();
    void notify() {
        if (timer_) timer_->cancel();
    }

private:
    Strand strand_;
    std::optional<boost::asio::steady_timer> timer_;
};

class EndpointCore;
class ConnState;

struct StreamState {
    StreamState(const Strand& strand, std::int64_t id, bool bidi, bool local);

    std::int64_t id;
    bool bidi;
    bool local;
    bool can_send;
    bool can_receive;

    // Receive side: data delivered by QUIC and not yet read.
    std::deque<std::vector<std::uint8_t>> rx;
    std::size_t rx_front_offset = 0;
    std::size_t rx_buffered = 0;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer reset its sending side
    bool read_stopped = false;                // we sent STOP_SENDING
    std::uint64_t stop_sent_code = 0;
    bool recv_handle = false;
    // The buffer of a reader waiting for data; what arrives meanwhile is
    // copied straight into it.
    std::span<std::uint8_t> rx_target;
    std::size_t rx_target_filled = 0;
    Signal rx_signal;
    std::uint64_t arrival = 0;  // order among the peer's streams
    bool taken = false;         // the application accepted it
    bool credit_owed = false;   // closed before it was taken: its credit waits for the take
    bool credit_returned = false;

    // Send side: chunks from tx_base on; [tx_base, tx_sent) is in flight,
    // [tx_sent, tx_written) waits for QUIC to take it.
    std::deque<std::vector<std::uint8_t>> tx;
    std::vector<std::vector<std::uint8_t>> tx_spare;  // acknowledged chunks kept for reuse
    std::uint64_t tx_base = 0;
    std::uint64_t tx_acked = 0;
    std::uint64_t tx_sent = 0;
    std::uint64_t tx_written = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool reset_sent = false;
    std::uint64_t reset_sent_code = 0;
    std::optional<std::uint64_t> stop_code;  // the peer asked us to stop
    bool in_send_queue = false;
    bool blocked = false;
    bool send_handle = false;
    Signal tx_signal;

    bool closed = false;  // QUIC is done with the stream

    bool has_pending_send() const {
        return !reset_sent && !stop_code && (tx_sent < tx_written || (fin_requested && !fin_sent));
    }
};

struct IncomingState {
    IncomingState(const Strand& strand, std::shared_ptr<runtime::Clock> clock)
        : expiry(strand, std::move(clock)) {}
    quic::InitialPacket initial;
    std::vector<std::vector<std::uint8_t>> packets;
    UdpEndpoint from;
    boost::asio::ip::address to;  // the address the client sent to (wildcard sockets)
    std::size_t early_bytes = 0;  // of the packets after the first
    UdpSocket* socket = nullptr;
    bool decided = false;
    DeadlineTimer expiry;
};

class ConnState : public quic::Events, public std::enable_shared_from_this<ConnState> {
public:
    enum class Phase { handshaking, established, closing, draining, closed };

    ConnState(EndpointCore& ep, bool client, UdpSocket& socket, const UdpEndpoint& remote);
    ~ConnState() override;

    // Creation (the endpoint registers the ids afterwards).
    void start_client(const NodeId& expected, const std::string& alpn);
    void start_server(const IncomingState& incoming);

    // Input and output.
    void receive(std::span<const std::uint8_t> packet, const UdpEndpoint& from);
    void flush();
    void schedule_flush();
    // after_full_batch: the flush stopped at its packet limit and runs again.
    void arm_timer(bool after_full_batch = false);

    // Application side.
    std::shared_ptr<StreamState> open_stream(bool bidi);  // nullptr while at the limit
    std::shared_ptr<StreamState> take_incoming(bool bidi);
    // The peer's stream that arrived first, of either kind.
    std::shared_ptr<StreamState> take_incoming_any();
    void stream_consumed(StreamState& s, std::size_t bytes);
    // The application saw the end of a stream it receives (or its reset).
    void stream_read_done(StreamState& s);
    void stream_queue_send(StreamState& s);
    void stream_reset(StreamState& s, std::uint64_t code);
    void stream_stop(StreamState& s, std::uint64_t code);
    void release_send(StreamState& s);
    void release_recv(StreamState& s);
    void close(std::uint64_t code, std::string_view reason);
    // The application let go: close once the peer has what was queued (bounded).
    void close_when_drained();
    void abandon(CloseInfo info);  // drop without a packet (endpoint closing hard)
    bool initiate_key_update();

    bool usable() const { return phase_ == Phase::handshaking || phase_ == Phase::established; }
    bool established() const { return phase_ == Phase::established; }
    // The handshake finished at some point, even if the connection has been
    // closed since (a peer may leave before an accept gets to look).
    bool handshake_finished() const { return handshake_finished_; }
    bool finished() const { return phase_ != Phase::handshaking && phase_ != Phase::established; }
    const std::optional<CloseInfo>& close_info() const { return close_info_; }
    quic::Stats stats() const;
    std::size_t receive_held() const;
    std::uint64_t send_unacked() const;

    EndpointCore& ep;
    const bool is_client;
    const std::uint64_t stable_id;
    UdpSocket* socket;
    UdpEndpoint remote;
    // The host's address the path uses, when the socket is bound to the
    // unspecified address and the peer named one; packets leave from it.
    boost::asio::ip::address local_address;
    UdpEndpoint local_endpoint() const;
    NodeId peer{};
    std::optional<NodeId> expected_peer;
    // A dial's own handshake limit, in place of the endpoint's.
    std::optional<quic::Timestamp> handshake_limit;
    // On a server, the id the client chose first: routed only until the
    // handshake completes.
    std::optional<quic::Cid> client_dcid;
    bool peer_verified = false;
    std::size_t app_handles = 0;
    std::shared_ptr<Signal> watcher;  // notified on every change of phase
    Signal state_signal;
    Signal accept_signal;
    Signal open_signal;
    std::vector<quic::Cid> cids;
    // Bytes of frames being read from this connection's streams.
    const std::shared_ptr<runtime::ByteBudget> frame_budget;

    // What any thread may read without a hop onto the strand: a copy kept
    // under its own lock, updated where the strand changes the originals.
    struct Published {
        UdpEndpoint remote;
        std::optional<CloseInfo> close_info;
    };
    Published published() const;
    // Notified when the remote address changes and when the connection ends.
    Signal remote_signal;

private:
    // quic::Events
    bool on_verify_peer(const NodeId& key) override;
    bool on_handshake_completed(const std::optional<std::string>& alpn) override;
    void on_handshake_confirmed() override;
    void on_stream_opened(std::int64_t id) override;
    bool on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t len) override;
    void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) override;
    void on_stream_reset(std::int64_t id, std::uint64_t code) override;
    void on_stream_stop_requested(std::int64_t id, std::uint64_t code) override;
    void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) override;
    void on_stream_credit(std::int64_t id) override;
    void on_stream_limit_raised() override;
    void on_new_cid(const quic::Cid& cid) override;
    void on_retired_cid(const quic::Cid& cid) override;

    void become_established();
    void set_remote(const UdpEndpoint& to);
    void publish_close();
    void fail(CloseInfo info, bool send_error_close);
    void enter_closing_period(CloseInfo info, std::vector<std::uint8_t> close_packet);
    void enter_draining_period(CloseInfo info);
    void finish(CloseInfo info);
    void wake_all();
    void return_credit(StreamState& s);
    void on_timer();
    void run_expiry();
    bool has_unacked_send() const;
    void check_drained();
    quic::Path path() const;
    void send_packet(std::span<const std::uint8_t> bytes, const UdpEndpoint& to);

    Phase phase_ = Phase::handshaking;
    bool handshake_finished_ = false;
    std::unique_ptr<quic::Conn> q_;
    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> incoming_bidi_;
    std::deque<std::shared_ptr<StreamState>> incoming_uni_;
    std::uint64_t arrivals_ = 0;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::optional<CloseInfo> close_info_;
    std::vector<std::uint8_t> close_packet_;
    std::size_t close_resends_ = 0;
    DeadlineTimer timer_;
    quic::Timestamp armed_ = UINT64_MAX;
    bool flush_pending_ = false;
    bool expiry_posted_ = false;
    bool expiry_stuck_ = false;  // handling did not move a past deadline
    bool close_when_drained_ = false;
    DeadlineTimer drain_timer_;
    bool handshake_done_ = false;
    std::string requested_alpn_;
    mutable std::mutex published_mutex_;
    Published published_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    EndpointCore(const boost::asio::any_io_executor& ex, EndpointConfig config);
    ~EndpointCore();

    void start();
    boost::asio::awaitable<void> close_all(CloseInfo info);
    // The endpoint's clock (config.clock, or real time), in nanoseconds.
    quic::Timestamp now() const { return DeadlineTimer::now(config.clock.get()); }

    // Routing.
    void register_cid(const quic::Cid& cid, const std::shared_ptr<ConnState>& conn);
    void unregister_cid(const quic::Cid& cid);
    void forget(ConnState& conn);
    UdpSocket* socket_for(const UdpEndpoint& remote);
    quic::Limits limits() const;

    // Outbound and inbound connections.
    std::shared_ptr<ConnState> dial(const NodeId& id, const UdpEndpoint& addr, const std::string& alpn,
                                    std::optional<std::chrono::milliseconds> handshake_timeout = {});
    std::shared_ptr<IncomingState> take_incoming();
    void refuse(IncomingState& incoming, std::string_view reason);
    std::shared_ptr<ConnState> accept(IncomingState& incoming);

    Strand strand;
    EndpointConfig config;
    TlsIdentity tls;
    std::array<std::uint8_t, 32> reset_secret{};
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<UdpEndpoint> bound;
    std::unordered_map<quic::Cid, std::shared_ptr<ConnState>, quic::CidHash> by_cid;
    std::unordered_map<quic::Cid, std::shared_ptr<IncomingState>, quic::CidHash> pending_by_dcid;
    std::deque<std::shared_ptr<IncomingState>> incoming;
    Signal incoming_signal;
    std::vector<std::shared_ptr<ConnState>> live;  // every connection not yet forgotten
    void ensure_send_buffer(std::size_t size);
    std::unique_ptr<std::uint8_t[]> send_buffer;
    std::size_t send_buffer_size = 0;
    bool closed = false;
    std::shared_ptr<Discovery> discovery;

    // Incoming attempts waiting for accept() and accepted ones handshaking,
    // in all or from one address; and our own dials still handshaking.
    struct Attempts {
        std::size_t waiting = 0;
        std::size_t handshaking = 0;
        std::size_t from_source = 0;
        // Accepted attempts that ended unfinished within the last handshake
        // timeout, in all and from the one address: they count toward the
        // address check only (see recently_failed_).
        std::size_t failed = 0;
        std::size_t failed_from_source = 0;
    };
    Attempts incoming_attempts(const boost::asio::ip::address* source = nullptr);
    std::size_t outgoing_handshakes() const;

private:
    void send_stateless_reset(UdpSocket& socket, const UdpSocket::Received& datagram,
                              const UdpEndpoint& from, const quic::Header& header);
    std::array<std::uint8_t, 32> token_secret_{};
    std::vector<std::shared_ptr<ConnState>> inbound_handshakes_;
    // Inbound handshakes that ended unfinished, each kept for one handshake
    // timeout: an attempt that fails at once (a forged Initial the library
    // cannot read) frees its slot at once, and without these a flood of them
    // would be admitted one after another, each costing a connection's
    // set-up, instead of meeting the address check. At most max_handshakes.
    struct FailedAttempt {
        quic::Timestamp until = 0;
        boost::asio::ip::address from;
    };
    std::deque<FailedAttempt> recently_failed_;
    std::chrono::steady_clock::time_point reset_window_{};
    std::size_t resets_in_window_ = 0;

    boost::asio::awaitable<void> receive_loop(UdpSocket* socket);
    void on_datagram(UdpSocket& socket, const UdpSocket::Received& datagram);
    void on_unknown_initial(UdpSocket& socket, const UdpSocket::Received& datagram,
                            const UdpEndpoint& from, const quic::Header& header);
};

// Runs body on the endpoint's strand and returns its result to the caller's
// executor. A cancellation of the caller reaches the body on the strand; the
// caller always resumes after the body has ended, so whatever the body writes
// through the caller's references stays valid. A caller whose calls can be
// cancelled (raced against timers) must run on a strand or on one thread, as
// Asio's cancellation requires.
template <typename T>
boost::asio::awaitable<T> on_strand(const Strand& strand, boost::asio::awaitable<T> body);

UdpEndpoint normalize(const UdpEndpoint& ep);
std::string endpoint_text(const UdpEndpoint& ep);

}  // namespace nimbrel::transport::detail

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::transport::detail {

// The caller's cancellation, carried onto the strand. Asio's own forwarding
// into a co_spawn on another executor posts an emit that points into state
// freed when the spawned body finishes at the same moment (a use after free
// when a call loses a race with a timer). Here every emit runs on the strand,
// and only while the body runs there; one that comes before the body started
// is kept for the start.
struct CancelBridge {
    boost::asio::cancellation_signal signal;
    boost::asio::cancellation_type_t pending = boost::asio::cancellation_type::none;
    bool started = false;  // strand only, as are the other fields
    bool done = false;

    void request(boost::asio::cancellation_type_t type) {
        if (done) return;
        if (!started) {
            pending = pending | type;
            return;
        }
        signal.emit(type);
    }
};

template <typename T>
boost::asio::awaitable<T> run_bridged(std::shared_ptr<CancelBridge> bridge,
                                      boost::asio::awaitable<T> body) {
    struct MarkDone {
        CancelBridge& bridge;
        ~MarkDone() { bridge.done = true; }
    } mark{*bridge};
    bridge->started = true;
    if (bridge->pending != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return co_await std::move(body);
}

template <typename T>
boost::asio::awaitable<T> on_strand(const Strand& strand, boost::asio::awaitable<T> body) {
    namespace asio = boost::asio;
    auto bridge = std::make_shared<CancelBridge>();
    auto state = co_await asio::this_coro::cancellation_state;
    // Already cancelled (a caller that does not throw on that): the body ends at once.
    bridge->pending = state.cancelled();
    auto outer = state.slot();
    if (outer.is_connected()) {
        outer.assign([bridge, strand](asio::cancellation_type_t type) {
            asio::post(strand, [bridge, type] { bridge->request(type); });
        });
    }
    co_return co_await asio::co_spawn(
        strand, run_bridged(bridge, std::move(body)),
        asio::bind_cancellation_slot(bridge->signal.slot(), asio::use_awaitable));
}

}  // namespace nimbrel::transport::detail
