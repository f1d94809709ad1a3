// The one seam between the transport and the QUIC library (ngtcp2 0.12 with
// its GnuTLS helper). Nothing else in the transport includes ngtcp2: a later
// upgrade of the library touches this header's implementation only.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/transport/keys.hpp"
#include "nimbrel/transport/tls_credentials.hpp"


namespace nimbrel::transport::quic {

// Nanoseconds on the steady clock.
using Timestamp = std::uint64_t;
Timestamp now();

struct Cid {
    std::uint8_t len = 0;
    std::array<std::uint8_t, 20> data{};

    static Cid random(std::size_t length);
    static Cid from(const std::uint8_t* bytes, std::size_t length);
    std::span<const std::uint8_t> bytes() const { return {data.data(), len}; }
    bool operator==(const Cid& o) const {
        return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
    }
};
struct CidHash {
    std::size_t operator()(const Cid& c) const noexcept;
};

inline constexpr std::size_t kCidLength = 16;

// A socket address as the library wants it.
struct Addr {
    sockaddr_storage storage{};
    socklen_t len = 0;
};
struct Path {
    Addr local;
    Addr remote;
};

enum class HeaderKind { short_header, long_header, needs_version_negotiation, invalid };
struct Header {
    HeaderKind kind = HeaderKind::invalid;
    std::uint32_t version = 0;
    Cid dcid;
    Cid scid;
};
Header decode_header(std::span<const std::uint8_t> packet);

// A client's first Initial packet, checked enough to start a server connection.
struct InitialPacket {
    Cid dcid;  // chosen by the client; names the connection until our own ids take over
    Cid scid;
    std::uint32_t version = 0;
    std::vector<std::uint8_t> token;  // as the client sent it (empty: none)
    // Set once a Retry token was verified: the id the client first chose.
    std::optional<Cid> original_dcid;
};
std::optional<InitialPacket> accept_initial(std::span<const std::uint8_t> packet);

// Address validation: a Retry answering initial, with a token bound to the
// client's address (0 on failure), and the check of the token an Initial
// brings back (the original id when it is ours, fresh and for that address).
std::size_t write_retry(std::span<std::uint8_t> out, const InitialPacket& initial,
                        const Addr& remote, std::span<const std::uint8_t> secret, Timestamp ts);
std::optional<Cid> verify_retry_token(const InitialPacket& initial, const Addr& remote,
                                      std::span<const std::uint8_t> secret, Timestamp validity,
                                      Timestamp ts);

// A stateless reset for a packet to dcid, no longer than max_len (at least
// 22 bytes are needed; 0 when max_len is smaller).
std::size_t write_stateless_reset(std::span<std::uint8_t> out, const Cid& dcid,
                                  std::span<const std::uint8_t> secret, std::size_t max_len);

// Answers for packets that have no connection. Return the length written, 0 on failure.
std::size_t write_version_negotiation(std::span<std::uint8_t> out, const Header& header);
std::size_t write_refusal(std::span<std::uint8_t> out, const InitialPacket& initial,
                          std::string_view reason);

// Settings of one connection.
struct Limits {
    std::optional<Timestamp> initial_ts;  // the connection's start; none: now()
    Timestamp handshake_timeout = 0;
    Timestamp idle_timeout = 0;
    Timestamp keep_alive = 0;  // 0 = none
    std::size_t max_udp_payload = 1452;
    bool jumbo = false;  // send at max_udp_payload at once (loopback benchmarks only)
    std::uint64_t stream_window = 0;
    std::uint64_t max_stream_window = 0;
    std::uint64_t connection_window = 0;
    std::uint64_t max_connection_window = 0;
    std::uint64_t max_streams_bidi = 0;
    std::uint64_t max_streams_uni = 0;
};

// The GnuTLS verify function that routes to Events::on_verify_peer.
TlsVerifyFunction tls_verify_function();

// What the library tells the connection. Each returns false to fail the connection.
class Events {
public:
    virtual ~Events() = default;
    virtual bool on_verify_peer(const NodeId& key) = 0;
    virtual bool on_handshake_completed(const std::optional<std::string>& alpn) = 0;
    virtual void on_handshake_confirmed() = 0;
    virtual void on_stream_opened(std::int64_t stream_id) = 0;
    virtual bool on_stream_data(std::int64_t stream_id, bool fin, const std::uint8_t* data,
                                std::size_t len) = 0;
    virtual void on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) = 0;
    virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t code) = 0;
    // The peer asked us to stop sending on a stream (after the packet that
    // carried the request was processed; the library has shut the sending
    // side and resets it with the same code).
    virtual void on_stream_stop_requested(std::int64_t stream_id, std::uint64_t code) = 0;
    virtual void on_stream_closed(std::int64_t stream_id, std::optional<std::uint64_t> code) = 0;
    virtual void on_stream_credit(std::int64_t stream_id) = 0;
    virtual void on_stream_limit_raised() = 0;
    virtual void on_new_cid(const Cid& cid) = 0;
    virtual void on_retired_cid(const Cid& cid) = 0;
};

// Why a connection ended, as the library reports it.
struct CloseError {
    enum class Kind { none, application, transport, idle, handshake_timeout, version_negotiation,
                      stateless_reset, local };
    Kind kind = Kind::none;
    std::uint64_t code = 0;
    std::string reason;
    std::uint8_t tls_alert = 0;
};

enum class ReadStatus { ok, draining, closing, version_negotiation, fatal };

struct WriteResult {
    enum class Status { packet, more, blocked, stream_closed, nothing, fatal };
    Status status = Status::nothing;
    std::size_t packet_len = 0;     // bytes of the packet in the buffer
    std::int64_t consumed = -1;     // stream bytes taken, -1 when none
};

struct Stats {
    std::size_t path_mtu = 0;
    std::uint64_t smoothed_rtt_ns = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
};

class Conn {
public:
    // A client connection offering alpn. reset_secret derives stateless reset tokens.
    static std::unique_ptr<Conn> client(Events& events, const TlsIdentity& tls, const Path& path,
                                        const std::string& alpn, const Limits& limits,
                                        std::span<const std::uint8_t> reset_secret);
    static std::unique_ptr<Conn> server(Events& events, const TlsIdentity& tls, const Path& path,
                                        const InitialPacket& initial,
                                        const std::vector<std::string>& alpns, const Limits& limits,
                                        std::span<const std::uint8_t> reset_secret);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    ReadStatus read(const Path& path, std::span<const std::uint8_t> packet, Timestamp ts);
    // One packet, optionally carrying data of one stream. With more, a packet
    // that still has room is kept open (status more) for the next stream.
    WriteResult write(Path& path_out, std::span<std::uint8_t> out, std::int64_t stream_id,
                      std::span<const std::span<const std::uint8_t>> data, bool fin, bool more,
                      Timestamp ts);
    void update_tx_time(Timestamp ts);
    // The CONNECTION_CLOSE packet for a local close or for a fatal library error.
    std::vector<std::uint8_t> write_close(Path& path_out, std::uint64_t app_code,
                                          std::string_view reason, Timestamp ts);
    std::vector<std::uint8_t> write_close_for_error(Path& path_out, Timestamp ts);

    Timestamp expiry() const;
    // false when the connection must end (idle or handshake timeout): no packet is sent.
    bool handle_expiry(Timestamp ts);
    Timestamp pto() const;

    std::optional<std::int64_t> open_stream(bool bidi);
    void shutdown_write(std::int64_t stream_id, std::uint64_t code);
    void shutdown_read(std::int64_t stream_id, std::uint64_t code);
    void consumed(std::int64_t stream_id, std::size_t bytes);
    void extend_streams(bool bidi, std::uint64_t count);
    bool is_local_stream(std::int64_t stream_id) const;
    static bool is_bidi_stream(std::int64_t stream_id);

    bool initiate_key_update(Timestamp ts);
    std::size_t max_udp_payload() const;
    std::size_t send_quantum() const;
    Stats stats() const;
    std::vector<Cid> own_cids() const;

    // After a fatal read or a draining period: what ended the connection.
    CloseError close_error() const;
    std::string last_error_text() const { return last_error_text_; }

private:
    Conn(Events& events);
    struct Impl;
    friend struct Impl;
    friend TlsVerifyFunction tls_verify_function();
    Events& events_;
    std::unique_ptr<Impl> impl_;
    int last_error_ = 0;
    std::string last_error_text_;
    bool reset_by_peer_ = false;  // the draining came from a stateless reset
};

}  // namespace nimbrel::transport::quic
