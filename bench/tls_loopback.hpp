// The loopback TCP references the transport benchmarks measure against:
// TLS 1.3 sessions with the node's own certificates and peer check (GnuTLS),
// and plain copies of a byte string from one thread to another over a
// loopback TCP socket.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/transport/config.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/transport/tls_credentials.hpp"

namespace nimbrel::bench {

inline int verify_any(gnutls_session_t s) {
    return transport::peer_public_key(s) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

inline void check_tls(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

inline gnutls_session_t tls_session(const transport::TlsIdentity& id, bool server, int fd) {
    static const std::vector<std::string> alpns{transport::kAlpn};
    gnutls_session_t s = nullptr;
    check_tls(gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT), "gnutls_init");
    id.set_priority(s);
    id.set_credentials(s, server, alpns);
    gnutls_transport_set_int(s, fd);
    int rv;
    do {
        rv = gnutls_handshake(s);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
    check_tls(rv, "TLS handshake");
    return s;
}

// A listening loopback socket and a connected pair on it.
struct TcpPair {
    int client = -1, server = -1;
    TcpPair() {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0) {
            throw std::runtime_error("TCP listen failed");
        }
        socklen_t len = sizeof addr;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("TCP connect failed");
        }
        server = ::accept(lfd, nullptr, nullptr);
        ::close(lfd);
    }
    ~TcpPair() {
        ::close(client);
        ::close(server);
    }
};

// Seconds from the first byte written to the last byte read: `bytes` sent
// from the server's end to the client's, as a reply travels (TLS when
// `tls`, else plain TCP). The handshake is done before the clock starts.
inline double loopback_copy_seconds(std::span<const std::uint8_t> bytes, bool tls) {
    TcpPair pair;
    transport::TlsIdentity server_id(transport::SecretKey::generate(), verify_any);
    transport::TlsIdentity client_id(transport::SecretKey::generate(), verify_any);
    gnutls_session_t server_tls = nullptr, client_tls = nullptr;
    if (tls) {
        std::thread handshake([&] { server_tls = tls_session(server_id, true, pair.server); });
        client_tls = tls_session(client_id, false, pair.client);
        handshake.join();
    }
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        try {
            constexpr std::size_t kSlice = 1 << 18;
            for (std::size_t off = 0; off < bytes.size();) {
                const std::size_t want = std::min(kSlice, bytes.size() - off);
                ssize_t n = tls ? gnutls_record_send(server_tls, bytes.data() + off, want)
                                : ::send(pair.server, bytes.data() + off, want, 0);
                if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
                if (n <= 0) throw std::runtime_error("loopback send failed");
                off += static_cast<std::size_t>(n);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    std::vector<std::uint8_t> got(bytes.size());
    for (std::size_t off = 0; off < got.size();) {
        ssize_t n = tls ? gnutls_record_recv(client_tls, got.data() + off, got.size() - off)
                        : ::recv(pair.client, got.data() + off, got.size() - off, 0);
        if (tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now();
    sender.join();
    if (tls) {
        gnutls_deinit(server_tls);
        gnutls_deinit(client_tls);
    }
    if (!error.empty()) throw std::runtime_error(error);
    if (got.size() != bytes.size() || !std::equal(got.begin(), got.end(), bytes.begin())) {
        throw std::runtime_error("short loopback copy");
    }
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace nimbrel::bench
