// ngtcp2 0.12 behind the transport's own types: connection creation with the
// GnuTLS session in the order the library needs, the callbacks turned into
// Events calls, packet reads and writes, and close errors read back.
#include "nimbrel/transport/quic_adapter.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <chrono>

#include "nimbrel/transport/frame_scan.hpp"
#include "nimbrel/transport/tls_credentials.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::transport::quic {

// Drives ngtcp2 connections and translates between its types and the transport's. Packets that
// belong to no connection go through free functions that classify them and build answers.
// Conn::client and Conn::server create a connection whose callbacks reach Events through an Impl;
// Conn::read feeds packets in and runs those callbacks, and Conn::write produces packets. A fatal
// read or write, or a failed expiry, leaves its code in last_error_, from which
// write_close_for_error chooses the closing packet and close_error the cause to report.
Timestamp now() {
    // The steady clock does not step back when the wall clock is set, so timers measured with it
    // stay in order.
    return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

namespace {
// Connection ids and the library's own random needs are drawn several times
// per handshake: GnuTLS's generator runs in user space (seeded and reseeded
// from the kernel), where libsodium's asks the kernel on every call.
void fill_random(std::uint8_t* dest, std::size_t len) {
    // The fallback has no failure result, so dest is filled either way and callers need no error
    // path.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) < 0) randombytes_buf(dest, len);
}
}  // namespace

Cid Cid::random(std::size_t length) {
    Cid c;
    // A longer request is cut to the array, which keeps len within data for the copies made
    // elsewhere.
    c.len = static_cast<std::uint8_t>(std::min(length, c.data.size()));
    fill_random(c.data.data(), c.len);
    return c;
}

Cid Cid::from(const std::uint8_t* bytes, std::size_t length) {
    Cid c;
    c.len = static_cast<std::uint8_t>(std::min<std::size_t>(length, c.data.size()));
    // An empty id may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (c.len) std::memcpy(c.data.data(), bytes, c.len);
    return c;
}

std::size_t CidHash::operator()(const Cid& c) const noexcept {
    // Connection ids are random; their first bytes are a good hash.
    std::uint64_t h = 0;
    // An id shorter than 8 bytes leaves the rest of h zero. The length mixed in below separates
    // ids such as {1} and {1, 0}, which give the same h but have lengths 1 and 2.
    std::memcpy(&h, c.data.data(), std::min<std::size_t>(8, c.len));
    return static_cast<std::size_t>(h ^ c.len);
}

namespace {

ngtcp2_cid to_ngtcp2(const Cid& c) {
    ngtcp2_cid out;
    ngtcp2_cid_init(&out, c.data.data(), c.len);
    return out;
}

Cid from_ngtcp2(const ngtcp2_cid& c) { return Cid::from(c.data, c.datalen); }

// The result points into p and owns nothing, so p must stay alive and in place while the library
// uses it. The casts only meet the library's non-const pointer type.
ngtcp2_path to_path(const Path& p) {
    ngtcp2_path out{};
    out.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&p.local.storage));
    out.local.addrlen = p.local.len;
    out.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&p.remote.storage));
    out.remote.addrlen = p.remote.len;
    return out;
}

// Copies both ends of the path. An end whose length is zero or does not fit the storage leaves
// that end of out as it was.
void copy_remote(Path& out, const ngtcp2_path& p) {
    if (p.remote.addrlen > 0 && p.remote.addrlen <= sizeof(out.remote.storage)) {
        std::memcpy(&out.remote.storage, p.remote.addr, p.remote.addrlen);
        out.remote.len = p.remote.addrlen;
    }
    if (p.local.addrlen > 0 && p.local.addrlen <= sizeof(out.local.storage)) {
        std::memcpy(&out.local.storage, p.local.addr, p.local.addrlen);
        out.local.len = p.local.addrlen;
    }
}

}  // namespace

Header decode_header(std::span<const std::uint8_t> packet) {
    Header h;
    ngtcp2_version_cid vc{};
    // A short header does not state the length of its destination id, so the parser must be told
    // how long our own ids are.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
    // For an unsupported version the library still fills in the version and ids, which the
    // negotiation answer needs. On other errors the header goes back with no fields set.
    if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return h;
    h.version = vc.version;
    h.dcid = Cid::from(vc.dcid, vc.dcidlen);
    if (vc.scid) h.scid = Cid::from(vc.scid, vc.scidlen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        h.kind = HeaderKind::needs_version_negotiation;
    } else {
        h.kind = (packet[0] & 0x80) ? HeaderKind::long_header : HeaderKind::short_header;
    }
    return h;
}

std::optional<InitialPacket> accept_initial(std::span<const std::uint8_t> packet) {
    ngtcp2_pkt_hd hd{};
    // Nonzero means the packet cannot start a connection.
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return std::nullopt;
    InitialPacket p;
    p.dcid = from_ngtcp2(hd.dcid);
    p.scid = from_ngtcp2(hd.scid);
    p.version = hd.version;
    // The parsed token points into the packet, so it is copied to outlive the receive buffer.
    if (hd.token.len) p.token.assign(hd.token.base, hd.token.base + hd.token.len);
    return p;
}

std::size_t write_retry(std::span<std::uint8_t> out, const InitialPacket& initial,
                        const Addr& remote, std::span<const std::uint8_t> secret, Timestamp ts) {
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    // This id is bound into the token and is also the source id of the Retry. The client sends to
    // it next, so verify_retry_token meets it as the destination id.
    const auto retry_scid = to_ngtcp2(Cid::random(kCidLength));
    const auto odcid = to_ngtcp2(initial.dcid);
    // The token carries the client's first destination id and the time, sealed under the secret
    // and bound to the address and the new id. Nothing about the client has to be stored here
    // while it is on its way.
    const auto len = ngtcp2_crypto_generate_retry_token(
        token.data(), secret.data(), secret.size(), initial.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage), remote.len, &retry_scid,
        &odcid, ts);
    // Zero tells the caller there is nothing to send.
    if (len < 0) return 0;
    const auto dcid = to_ngtcp2(initial.scid);
    const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &dcid,
                                             &retry_scid, &odcid, token.data(),
                                             static_cast<std::size_t>(len));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<Cid> verify_retry_token(const InitialPacket& initial, const Addr& remote,
                                      std::span<const std::uint8_t> secret, Timestamp validity,
                                      Timestamp ts) {
    // The first byte marks the kind of token, so an absent token or one of another kind is turned
    // away before any cryptography.
    if (initial.token.empty() || initial.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        return std::nullopt;
    }
    ngtcp2_cid odcid{};
    const auto dcid = to_ngtcp2(initial.dcid);
    // Secret, version and address must be those write_retry used, and the destination id must be
    // the one that Retry chose. A token older than validity fails as well. On success odcid holds
    // the client's first id, which Conn::server needs as original_dcid.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, initial.token.data(), initial.token.size(), secret.data(), secret.size(),
            initial.version, reinterpret_cast<const ngtcp2_sockaddr*>(&remote.storage),
            remote.len, &dcid, validity, ts) != 0) {
        return std::nullopt;
    }
    return from_ngtcp2(odcid);
}

std::size_t write_stateless_reset(std::span<std::uint8_t> out, const Cid& dcid,
                                  std::span<const std::uint8_t> secret, std::size_t max_len) {
    // First byte, random bytes, token: the random part keeps the packet
    // looking like a short-header one of plausible size.
    constexpr std::size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN +
                                 NGTCP2_STATELESS_RESET_TOKENLEN;
    // The smallest of the three limits wins. With room for 43, the random part is 43 - 1 - 16 = 26
    // bytes, well within the 64 drawn below.
    const std::size_t len = std::min({max_len, out.size(), std::size_t{43}});
    // Below this there is no room for the random bytes the format demands, so nothing is sent.
    if (len < kMin) return 0;
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    const auto cid = to_ngtcp2(dcid);
    // The token follows from the secret and the id alone. Given the secret a Conn was created
    // with, this yields the token its peer was told for the id, even when the connection is gone.
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(),
                                                     &cid) != 0) {
        return 0;
    }
    std::array<std::uint8_t, 64> rand{};
    fill_random(rand.data(), rand.size());
    const auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), rand.data(),
                                                    len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t write_version_negotiation(std::span<std::uint8_t> out, const Header& header) {
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // Fills the bits of the first byte that the format leaves unused.
    std::uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    // The answer swaps the ids: its destination is the sender's source id.
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused,
                                                  header.scid.data.data(), header.scid.len,
                                                  header.dcid.data.data(), header.dcid.len,
                                                  versions, 1);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t write_refusal(std::span<std::uint8_t> out, const InitialPacket& initial,
                          std::string_view reason) {
    auto dcid = to_ngtcp2(initial.scid);
    // The keys of the refusal are derived from this id. It must be the one the client first sent
    // to, or the client could not decrypt the packet.
    auto scid = to_ngtcp2(initial.dcid);
    auto n = ngtcp2_crypto_write_connection_close(
        out.data(), out.size(), initial.version, &dcid, &scid, NGTCP2_CONNECTION_REFUSED,
        reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The state the library's callbacks reach through their user data. The library and the TLS session
// keep raw pointers to it and to ref, so it lives on the heap at a fixed address for as long as
// they do.
struct Conn::Impl {
    Conn* owner = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    // The session's pointer leads here, and from here to the connection.
    ngtcp2_crypto_conn_ref ref{};
    // The key from which the reset tokens of our own ids are derived.
    std::array<std::uint8_t, 32> reset_secret{};

    // STOP_SENDING frames seen in the packets of the read under way.
    std::vector<std::pair<std::int64_t, std::uint64_t>> stops_seen;

    ~Impl() {
        // The connection holds the session as its TLS handle, so it goes first. Either may still
        // be null if client or server threw midway.
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }

    static Events& ev(void* ud) { return static_cast<Impl*>(ud)->owner->events_; }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Impl*>(ref->user_data)->conn;
    }

    // GnuTLS calls this during the handshake, and a nonzero result fails it. A missing session
    // pointer or an unreadable key counts as a refusal; otherwise on_verify_peer decides on the
    // key.
    static int verify(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        if (ref == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
        auto key = peer_public_key(session);
        if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
        return ev(ref->user_data).on_verify_peer(*key) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }

    static int handshake_completed(ngtcp2_conn*, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        // Events judges the negotiated protocol. A false answer becomes a callback failure, which
        // ends the library call under way with an error.
        return ev(ud).on_handshake_completed(selected_alpn(self->session))
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int handshake_confirmed(ngtcp2_conn*, void* ud) {
        ev(ud).on_handshake_confirmed();
        return 0;
    }
    // Receiving gives no credit back: the flow-control windows reopen when Conn::consumed is
    // called for the bytes. The end of a stream may arrive with len 0.
    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                                const uint8_t* data, size_t len, void* ud, void*) {
        return ev(ud).on_stream_data(id, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, data, len)
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
        ev(ud).on_stream_opened(id);
        return 0;
    }
    static int acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
        // The library keeps pointers to stream data handed to Conn::write so that it can resend
        // it. The bytes must stay in place until they are acknowledged here or the stream closes.
        ev(ud).on_stream_acked(id, offset, len);
        return 0;
    }
    static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                            void*) {
        std::optional<std::uint64_t> c;
        // The code means something only with this flag; an empty optional reports a close without
        // an application code.
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) c = code;
        ev(ud).on_stream_closed(id, c);
        return 0;
    }
    static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
        ev(ud).on_stream_reset(id, code);
        return 0;
    }
    // The decryption callback has no user data: the connection whose packet
    // is being read is the one Conn::read set here, on this thread.
    static thread_local Impl* reading;
    // Stands in for the library's helper to see the plaintext: after it succeeds, dest holds the
    // frames and aad the packet's header with its protection removed.
    static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                       const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
                       size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                       const uint8_t* aad, size_t aadlen) {
        const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                                noncelen, aad, aadlen);
        // A packet that fails authentication has no frames to trust, and without a read under way
        // there is nowhere to put the finds.
        if (rv == 0 && reading && !is_initial_or_handshake(aad, aadlen) &&
            ciphertextlen >= aead->max_overhead) {
            // The ciphertext ends with the authentication tag, which is not frames: 116 bytes with
            // a 16-byte tag leave 100 to walk. The length test above keeps this subtraction from
            // wrapping.
            find_stop_sending(dest, ciphertextlen - aead->max_overhead, reading->stops_seen);
        }
        return rv;
    }
    static int extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
        ev(ud).on_stream_limit_raised();
        return 0;
    }
    static int extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
        ev(ud).on_stream_credit(id);
        return 0;
    }
    static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        Cid c = Cid::random(cidlen);
        ngtcp2_cid_init(cid, c.data.data(), c.len);
        // Derived rather than random, so that write_stateless_reset can work it out again from the
        // id.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, self->reset_secret.data(),
                                                         self->reset_secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Announced only once the token exists, so Events does not hear of an id the library was
        // refused.
        ev(ud).on_new_cid(c);
        return 0;
    }
    static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        ev(ud).on_retired_cid(from_ngtcp2(*cid));
        return 0;
    }

    static ngtcp2_callbacks callbacks(bool server) {
        ngtcp2_callbacks cb{};
        // A server derives its first keys from the client's first packet, a client from the id it
        // picks itself, and only a client can receive a Retry. The callbacks after this are the
        // same for both sides.
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = decrypt;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.handshake_completed = handshake_completed;
        cb.handshake_confirmed = handshake_confirmed;
        cb.recv_stream_data = recv_stream_data;
        cb.stream_open = stream_open;
        cb.acked_stream_data_offset = acked;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        // No stream_stop_sending: the library calls it for our own stop of a
        // receive side, not for the peer's request (that one is found by
        // decrypt above).
        cb.extend_max_local_streams_bidi = extend_streams;
        cb.extend_max_local_streams_uni = extend_streams;
        cb.extend_max_stream_data = extend_stream_data;
        cb.rand = rand;
        cb.get_new_connection_id = new_cid;
        cb.remove_connection_id = remove_cid;
        return cb;
    }

    static void fill(ngtcp2_settings& s, ngtcp2_transport_params& p, const Limits& l) {
        ngtcp2_settings_default(&s);
        // Later timestamps must come from the same clock and not lie before this one, as the
        // library measures from it.
        s.initial_ts = l.initial_ts.value_or(now());
        s.cc_algo = NGTCP2_CC_ALGO_BBR;
        s.max_tx_udp_payload_size = l.max_udp_payload;
        // When set, packets may use the full configured size from the start instead of growing to
        // it as the path is probed.
        s.no_tx_udp_payload_size_shaping = l.jumbo ? 1 : 0;
        // Nonzero maxima let the library widen the receive windows as data flows, up to these
        // values. The windows in the transport parameters below are only where they start.
        s.max_window = l.max_connection_window;
        s.max_stream_window = l.max_stream_window;
        s.handshake_timeout = l.handshake_timeout;
        ngtcp2_transport_params_default(&p);
        // The three limits are set alike, so a stream gets the same window whoever opened it and
        // whether it runs one way or both.
        p.initial_max_stream_data_bidi_local = l.stream_window;
        p.initial_max_stream_data_bidi_remote = l.stream_window;
        p.initial_max_stream_data_uni = l.stream_window;
        p.initial_max_data = l.connection_window;
        p.initial_max_streams_bidi = l.max_streams_bidi;
        p.initial_max_streams_uni = l.max_streams_uni;
        p.max_idle_timeout = l.idle_timeout;
        p.active_connection_id_limit = 4;
    }

    // Needs conn to exist, since the last step attaches the session to it. A throw partway leaves
    // the session to the destructor.
    void make_session(const TlsIdentity& tls, bool server, const std::vector<std::string>& alpns) {
        // Without tickets no session is resumed, so each connection runs a full handshake with its
        // peer check.
        int rv = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
        if (rv < 0) throw Error(std::string("TLS set-up failed: ") + gnutls_strerror(rv));
        tls.set_priority(session);
        if ((server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0) {
            throw Error("TLS set-up failed: QUIC session");
        }
        tls.set_credentials(session, server, alpns);
        ref.get_conn = get_conn;
        ref.user_data = this;
        // The library's TLS helpers expect a conn_ref behind this pointer, not the Impl itself,
        // and verify reads it the same way. It must be set before the handshake starts.
        gnutls_session_set_ptr(session, &ref);
        ngtcp2_conn_set_tls_native_handle(conn, session);
    }
};

thread_local Conn::Impl* Conn::Impl::reading = nullptr;

TlsVerifyFunction tls_verify_function() { return &Conn::Impl::verify; }

// Until client or server has filled in conn, the other methods have nothing to work on. The events
// are held by reference and must outlive the connection.
Conn::Conn(Events& events) : events_(events), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

// Defined here because deleting the Impl needs its full definition.
Conn::~Conn() = default;

std::unique_ptr<Conn> Conn::client(Events& events, const TlsIdentity& tls, const Path& path,
                                   const std::string& alpn, const Limits& limits,
                                   std::span<const std::uint8_t> reset_secret) {
    // Owned from the start, so a throw below frees whatever was already created.
    std::unique_ptr<Conn> c(new Conn(events));
    auto& im = *c->impl_;
    // A secret over 32 bytes is cut; a shorter one leaves the remaining bytes zero.
    std::memcpy(im.reset_secret.data(), reset_secret.data(), std::min<std::size_t>(32, reset_secret.size()));
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    Impl::fill(s, p, limits);
    auto cb = Impl::callbacks(false);
    // The client invents the server's first id, and the first keys come from it. The server's own
    // choice replaces it once an answer arrives.
    auto dcid = to_ngtcp2(Cid::random(kCidLength));
    auto scid = to_ngtcp2(Cid::random(kCidLength));
    auto np = to_path(path);
    int rv = ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &np, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                    nullptr, &im);
    if (rv != 0) throw Error(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
    im.make_session(tls, false, {alpn});
    // Zero leaves keep-alive off.
    if (limits.keep_alive) ngtcp2_conn_set_keep_alive_timeout(im.conn, limits.keep_alive);
    return c;
}

std::unique_ptr<Conn> Conn::server(Events& events, const TlsIdentity& tls, const Path& path,
                                   const InitialPacket& initial,
                                   const std::vector<std::string>& alpns, const Limits& limits,
                                   std::span<const std::uint8_t> reset_secret) {
    std::unique_ptr<Conn> c(new Conn(events));
    auto& im = *c->impl_;
    std::memcpy(im.reset_secret.data(), reset_secret.data(), std::min<std::size_t>(32, reset_secret.size()));
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    Impl::fill(s, p, limits);
    auto scid = to_ngtcp2(Cid::random(kCidLength));
    // Without a Retry, the client's first id is the one in this packet. The client compares the
    // value with the id it sent to and fails the handshake if they differ.
    p.original_dcid = to_ngtcp2(initial.dcid);
    if (initial.original_dcid) {
        // Admitted after a Retry: the client's first id, and the one our
        // Retry gave it, which it has used since.
        p.original_dcid = to_ngtcp2(*initial.original_dcid);
        // If the client began with id A and the Retry gave it B, this packet is addressed to B:
        // original_dcid is then A and retry_scid is B.
        p.retry_scid = to_ngtcp2(initial.dcid);
        p.retry_scid_present = 1;
        s.token.base = const_cast<std::uint8_t*>(initial.token.data());
        s.token.len = initial.token.size();
    }
    p.stateless_reset_token_present = 1;
    // The id made above does not pass through new_cid, so its reset token travels in the transport
    // parameters. Only a server may send one there.
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, im.reset_secret.data(),
                                                     im.reset_secret.size(), &scid) != 0) {
        throw Error("QUIC set-up failed: reset token");
    }
    auto cb = Impl::callbacks(true);
    auto dcid = to_ngtcp2(initial.scid);
    auto np = to_path(path);
    int rv = ngtcp2_conn_server_new(&im.conn, &dcid, &scid, &np, initial.version, &cb, &s, &p,
                                    nullptr, &im);
    if (rv != 0) throw Error(std::string("QUIC set-up failed: ") + ngtcp2_strerror(rv));
    im.make_session(tls, true, alpns);
    if (limits.keep_alive) ngtcp2_conn_set_keep_alive_timeout(im.conn, limits.keep_alive);
    return c;
}

namespace {
// Whether packet ends with the reset token the peer gave for one of its ids.
bool is_stateless_reset(ngtcp2_conn* conn, std::span<const std::uint8_t> packet) {
    // A stateless reset imitates a short header, so a long one is ruled out. The size test also
    // keeps the tail inside the packet: with 16-byte tokens, at least 21 bytes.
    if (packet.empty() || (packet[0] & 0x80) || packet.size() < NGTCP2_STATELESS_RESET_TOKENLEN + 5) {
        return false;
    }
    // The vector is sized by the count the library reports, then trimmed to the number it filled
    // in.
    std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn));
    ids.resize(ngtcp2_conn_get_active_dcid(conn, ids.data()));
    const auto* tail = packet.data() + packet.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
    for (const auto& id : ids) {
        // An id may have come without a token. The comparison takes the same time wherever the
        // bytes differ, so timing tells nothing about the token.
        if (id.token_present &&
            sodium_memcmp(id.token, tail, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

ReadStatus Conn::read(const Path& path, std::span<const std::uint8_t> packet, Timestamp ts) {
    auto np = to_path(path);
    ngtcp2_pkt_info pi{};
    // A read that did not end in success returns without emptying this, and its finds must not be
    // reported for the next packet.
    impl_->stops_seen.clear();
    // Set only for the length of the call, so that decrypt adds its finds to the right connection.
    // It is per thread because connections may be read on several threads at once.
    Impl::reading = impl_.get();
    int rv = ngtcp2_conn_read_pkt(impl_->conn, &np, &pi, packet.data(), packet.size(), ts);
    Impl::reading = nullptr;
    switch (rv) {
        case 0:
            // The other callbacks of this read have already run, so Events hears of the stops
            // last. A handler must not call read on this connection, which would clear the vector
            // being walked.
            for (const auto& [id, code] : impl_->stops_seen) events_.on_stream_stop_requested(id, code);
            impl_->stops_seen.clear();
            return ReadStatus::ok;
        case NGTCP2_ERR_DRAINING:
            // The library reports a peer's close and a stateless reset with the same code;
            // comparing the token tells them apart for close_error.
            reset_by_peer_ = is_stateless_reset(impl_->conn, packet);
            return ReadStatus::draining;
        case NGTCP2_ERR_CLOSING: return ReadStatus::closing;
        default: break;
    }
    // Draining and closing have returned by now and leave last_error_ as it was, so close_error
    // can still go on to the peer's own close.
    last_error_ = rv;
    last_error_text_ = ngtcp2_strerror(rv);
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) return ReadStatus::version_negotiation;
    return ReadStatus::fatal;
}

WriteResult Conn::write(Path& path_out, std::span<std::uint8_t> out, std::int64_t stream_id,
                        std::span<const std::span<const std::uint8_t>> data, bool fin, bool more,
                        Timestamp ts) {
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t n = 0;
    for (const auto& d : data) {
        // At most 16 pieces go into one call. The caller learns from consumed how far it got and
        // offers the rest again.
        if (n == vecs.size()) break;
        vecs[n].base = const_cast<std::uint8_t*>(d.data());
        vecs[n].len = d.size();
        ++n;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With 20 pieces n stops at 16 and the end flag is held back; otherwise the stream would end
    // before its last four pieces.
    if (fin && n == data.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Stays -1 when no stream frame was written. That differs from 0, which an empty frame
    // carrying only the end of the stream gives.
    ngtcp2_ssize datalen = -1;
    // A stream_id of -1 asks for a packet without stream data, such as acknowledgements.
    auto rv = ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, out.data(), out.size(), &datalen,
                                        flags, stream_id, n ? vecs.data() : nullptr, n, ts);
    WriteResult r;
    r.consumed = datalen;
    if (rv == NGTCP2_ERR_WRITE_MORE) {
        // The frame is in, but the packet is still open in the library. The caller must go on
        // calling write until a call returns the finished packet.
        r.status = WriteResult::Status::more;
    } else if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // This and a closed stream concern the stream's data and not the health of the connection,
        // so neither touches last_error_.
        r.status = WriteResult::Status::blocked;
    } else if (rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) {
        r.status = WriteResult::Status::stream_closed;
    } else if (rv < 0) {
        last_error_ = static_cast<int>(rv);
        last_error_text_ = ngtcp2_strerror(static_cast<int>(rv));
        r.status = WriteResult::Status::fatal;
    } else if (rv == 0) {
        // Nothing is due, or congestion control or pacing holds it back for now.
        r.status = WriteResult::Status::nothing;
    } else {
        r.status = WriteResult::Status::packet;
        r.packet_len = static_cast<std::size_t>(rv);
        // The library chooses the path, which can change as the peer moves, so the packet must be
        // sent along this one. path_out is written only when there is a packet.
        copy_remote(path_out, ps.path);
    }
    return r;
}

// To be called once a burst of packets has been written, as pacing counts from here; the time of
// the next burst then shows in expiry.
void Conn::update_tx_time(Timestamp ts) { ngtcp2_conn_update_pkt_tx_time(impl_->conn, ts); }

namespace {
std::vector<std::uint8_t> write_ccerr(ngtcp2_conn* conn, Path& path_out,
                                      const ngtcp2_connection_close_error& ccerr, Timestamp ts) {
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
    // An empty result means there is no close to send, and path_out is left alone.
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    copy_remote(path_out, ps.path);
    return buf;
}
}  // namespace

std::vector<std::uint8_t> Conn::write_close(Path& path_out, std::uint64_t app_code,
                                            std::string_view reason, Timestamp ts) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // ccerr only borrows the reason, which is enough because the packet is written before this
    // method returns.
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    return write_ccerr(impl_->conn, path_out, ccerr, ts);
}

std::vector<std::uint8_t> Conn::write_close_for_error(Path& path_out, Timestamp ts) {
    // These endings are silent: the peer is idle or did not finish the handshake, the library asks
    // for the connection to be dropped, or the two sides share no version to speak.
    if (last_error_ == NGTCP2_ERR_IDLE_CLOSE || last_error_ == NGTCP2_ERR_HANDSHAKE_TIMEOUT ||
        last_error_ == NGTCP2_ERR_DROP_CONN || last_error_ == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
        return {};
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure is sent as its alert, so that the peer learns the reason; other library errors
    // are mapped to a transport code.
    if (last_error_ == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(impl_->conn), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, last_error_, nullptr, 0);
    }
    return write_ccerr(impl_->conn, path_out, ccerr, ts);
}

// When handle_expiry is due, or the largest 64-bit value if no timer is set. Reads and writes move
// it, so it must be asked for again after them.
Timestamp Conn::expiry() const { return ngtcp2_conn_get_expiry(impl_->conn); }

bool Conn::handle_expiry(Timestamp ts) {
    // An expired timer only marks what is to be sent, such as a probe. After success the caller
    // must call write to produce the packet.
    int rv = ngtcp2_conn_handle_expiry(impl_->conn, ts);
    if (rv == 0) return true;
    last_error_ = rv;
    last_error_text_ = ngtcp2_strerror(rv);
    return false;
}

Timestamp Conn::pto() const { return ngtcp2_conn_get_pto(impl_->conn); }

std::optional<std::int64_t> Conn::open_stream(bool bidi) {
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
    // Usually the peer's stream limit is used up; on_stream_limit_raised tells when another try is
    // worthwhile.
    if (rv != 0) return std::nullopt;
    return id;
}

void Conn::shutdown_write(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
}

void Conn::shutdown_read(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
}

void Conn::consumed(std::int64_t id, std::size_t bytes) {
    // Both windows need the credit. With the stream's alone, the connection's would run dry after
    // enough bytes over all streams. The result is ignored so that bytes of a stream already gone
    // still count for the connection.
    ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, bytes);
    ngtcp2_conn_extend_max_offset(impl_->conn, bytes);
}

// The library does not raise the limit when a stream ends, so without this call the peer runs out
// of streams to open.
void Conn::extend_streams(bool bidi, std::uint64_t count) {
    if (bidi) {
        ngtcp2_conn_extend_max_streams_bidi(impl_->conn, count);
    } else {
        ngtcp2_conn_extend_max_streams_uni(impl_->conn, count);
    }
}

bool Conn::is_local_stream(std::int64_t id) const {
    return ngtcp2_conn_is_local_stream(impl_->conn, id) != 0;
}

bool Conn::is_bidi_stream(std::int64_t id) { return ngtcp2_is_bidi_stream(id) != 0; }

bool Conn::initiate_key_update(Timestamp ts) {
    // False when an update is not allowed yet, for example before the handshake is confirmed.
    return ngtcp2_conn_initiate_key_update(impl_->conn, ts) == 0;
}

std::size_t Conn::max_udp_payload() const {
    // The configured ceiling, whereas path_mtu in stats is what the current path is known to
    // carry.
    return ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn);
}

std::size_t Conn::send_quantum() const { return ngtcp2_conn_get_send_quantum(impl_->conn); }

Stats Conn::stats() const {
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(impl_->conn, &st);
    Stats s;
    s.path_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
    s.smoothed_rtt_ns = st.smoothed_rtt;
    s.cwnd = st.cwnd;
    s.bytes_in_flight = st.bytes_in_flight;
    return s;
}

std::vector<Cid> Conn::own_cids() const {
    // The first id, made in client or server, is not reported through on_new_cid and is found only
    // here.
    std::vector<ngtcp2_cid> raw(ngtcp2_conn_get_num_scid(impl_->conn));
    raw.resize(ngtcp2_conn_get_scid(impl_->conn, raw.data()));
    std::vector<Cid> out;
    for (const auto& c : raw) out.push_back(from_ngtcp2(c));
    return out;
}

CloseError Conn::close_error() const {
    CloseError e;
    // Checked first because a stateless reset carries neither code nor reason.
    if (reset_by_peer_) {
        e.kind = CloseError::Kind::stateless_reset;
        return e;
    }
    // A failure on our side comes before anything the peer sent; the peer's close is read only
    // when the code is 0.
    switch (last_error_) {
        case NGTCP2_ERR_IDLE_CLOSE: e.kind = CloseError::Kind::idle; return e;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT: e.kind = CloseError::Kind::handshake_timeout; return e;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            e.kind = CloseError::Kind::version_negotiation;
            return e;
        case NGTCP2_ERR_CRYPTO:
            e.kind = CloseError::Kind::local;
            e.tls_alert = ngtcp2_conn_get_tls_alert(impl_->conn);
            // QUIC puts TLS alerts at 0x100 and up: alert 42 becomes 0x12a.
            e.code = 0x100u + e.tls_alert;
            e.reason = last_error_text_;
            return e;
        case 0: break;
        default:
            e.kind = CloseError::Kind::local;
            // The library's own error numbers mean nothing on the wire, so the matching transport
            // code is reported.
            e.code = ngtcp2_err_infer_quic_transport_error_code(last_error_);
            e.reason = last_error_text_;
            return e;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_conn_get_connection_close_error(impl_->conn, &ccerr);
    e.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                 ? CloseError::Kind::application
                 : CloseError::Kind::transport;
    e.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen) {
        // The bytes belong to the library and have no terminating zero, so they are copied by
        // length.
        e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    }
    // The reverse of the sum above: code 0x178 gives alert 0x78, which is 120. Application codes
    // are left out because their numbers belong to the application and may fall in the same range.
    if (e.kind == CloseError::Kind::transport && e.code >= 0x100 && e.code < 0x200) {
        e.tls_alert = static_cast<std::uint8_t>(e.code - 0x100);
    }
    return e;
}

}  // namespace nimbrel::transport::quic
