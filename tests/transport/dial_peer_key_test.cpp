// Peer keys that name no node: a certificate whose key is the neutral point
// comes with a "signature" that verifies for every message, so a handshake
// with it must fail in the verify step, however well-formed the rest is.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>

#include "nimbrel/transport/config.hpp"
#include "nimbrel/transport/tls_credentials.hpp"

namespace nimbrel::transport::test {
namespace {

// The neutral point's encoding, and the signature (R = neutral point, S = 0)
// that an unstrict Ed25519 verifier accepts under that key for any message.
constexpr std::array<std::uint8_t, 32> kNeutralPoint = {1};
std::array<std::uint8_t, 64> forged_signature() {
    std::array<std::uint8_t, 64> s{};
    s[0] = 1;
    return s;
}

int forge_sign(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void*, unsigned,
               const gnutls_datum_t*, gnutls_datum_t* signature) {
    if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    const auto sig = forged_signature();
    signature->data = static_cast<unsigned char*>(gnutls_malloc(sig.size()));
    std::memcpy(signature->data, sig.data(), sig.size());
    signature->size = sig.size();
    return 0;
}

int forge_info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
    }
    return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

// Credentials presenting a certificate for the given raw key, signed (the
// certificate itself and every CertificateVerify) with the forged signature.
struct ForgedCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    std::vector<std::uint8_t> der;

    explicit ForgedCredentials(const std::array<std::uint8_t, 32>& key) {
        gnutls_privkey_t signer = nullptr;
        EXPECT_EQ(gnutls_privkey_init(&signer), 0);
        EXPECT_EQ(gnutls_privkey_import_ext4(signer, nullptr, forge_sign, nullptr, nullptr, nullptr,
                                             forge_info, 0),
                  0);
        gnutls_pubkey_t pub = nullptr;
        EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
        gnutls_datum_t x{const_cast<unsigned char*>(key.data()), 32};
        EXPECT_EQ(gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), 0);
        gnutls_x509_crt_t crt = nullptr;
        EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
        gnutls_x509_crt_set_version(crt, 3);
        const unsigned char serial[1] = {1};
        gnutls_x509_crt_set_serial(crt, serial, 1);
        gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 86400);
        gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 86400);
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "forged", 6);
        EXPECT_EQ(gnutls_x509_crt_set_pubkey(crt, pub), 0);
        EXPECT_EQ(gnutls_x509_crt_privkey_sign(crt, crt, signer, GNUTLS_DIG_SHA512, 0), 0);
        gnutls_datum_t out{};
        EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
        der.assign(out.data, out.data + out.size);
        gnutls_free(out.data);

        gnutls_pcert_st pcert{};
        EXPECT_EQ(gnutls_pcert_import_x509(&pcert, crt, 0), 0);
        EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
        EXPECT_EQ(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, signer), 0);
        gnutls_x509_crt_deinit(crt);
        gnutls_pubkey_deinit(pub);
    }
    ~ForgedCredentials() { gnutls_certificate_free_credentials(cred); }
};

// What the server's verify function saw during the last handshake.
thread_local std::optional<NodeId> g_seen_key;
thread_local bool g_verify_ran = false;

// The transport's verify step with the QUIC plumbing taken away: the
// connection is bound to the key peer_public_key extracts, or refused.
int verify_like_transport(gnutls_session_t s) {
    g_verify_ran = true;
    g_seen_key = peer_public_key(s);
    return g_seen_key ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Two in-memory TLS 1.3 sessions with the transport's priorities; returns
// whether both handshakes completed.
struct Pipe {
    std::deque<std::uint8_t> bytes;
};
ssize_t pipe_push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* pipe = static_cast<Pipe*>(p);
    const auto* b = static_cast<const std::uint8_t*>(data);
    pipe->bytes.insert(pipe->bytes.end(), b, b + len);
    return static_cast<ssize_t>(len);
}

struct Session {
    gnutls_session_t s = nullptr;
    Pipe* in = nullptr;
    ~Session() {
        if (s) gnutls_deinit(s);
    }
};

ssize_t session_pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* self = static_cast<Session*>(p);
    if (self->in->bytes.empty()) {
        gnutls_transport_set_errno(self->s, EAGAIN);
        return -1;
    }
    const std::size_t n = std::min(len, self->in->bytes.size());
    std::copy_n(self->in->bytes.begin(), n, static_cast<std::uint8_t*>(data));
    self->in->bytes.erase(self->in->bytes.begin(), self->in->bytes.begin() + static_cast<long>(n));
    return static_cast<ssize_t>(n);
}

// Runs a client and a server session against each other in memory until
// both handshakes end; true when both completed.
bool handshake(const TlsIdentity& server_identity,
               const std::function<void(gnutls_session_t)>& client_credentials) {
    Pipe to_server, to_client;
    Session server, client;
    gnutls_init(&server.s, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    gnutls_init(&client.s, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    server.in = &to_server;
    client.in = &to_client;
    server_identity.set_priority(server.s);
    server_identity.set_priority(client.s);
    server_identity.set_credentials(server.s, true, {kAlpn});
    client_credentials(client.s);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                        static_cast<unsigned>(std::strlen(kAlpn))};
    gnutls_alpn_set_protocols(client.s, &alpn, 1, 0);
    // Each side pulls from its own pipe and pushes into the other's.
    gnutls_transport_set_ptr2(server.s, &server, &to_client);
    gnutls_transport_set_ptr2(client.s, &client, &to_server);
    for (auto* x : {&server, &client}) {
        gnutls_transport_set_pull_function(x->s, session_pull);
        gnutls_transport_set_push_function(x->s, pipe_push);
    }
    int rs = GNUTLS_E_AGAIN, rc = GNUTLS_E_AGAIN;
    for (int round = 0; round < 50 && (rs != 0 || rc != 0); ++round) {
        if (rc != 0) rc = gnutls_handshake(client.s);
        if (rs != 0) rs = gnutls_handshake(server.s);
        if ((rc < 0 && gnutls_error_is_fatal(rc)) || (rs < 0 && gnutls_error_is_fatal(rs))) return false;
    }
    return rs == 0 && rc == 0;
}

TEST(TransportPeerKey, NeutralPointKeyWithForgedSignatureIsRefused) {
    TlsIdentity server(SecretKey::generate(), verify_like_transport);

    // The same rig with a genuine identity completes and binds its key, so
    // the failure below is the key check and not the rig.
    const auto genuine_key = SecretKey::generate();
    TlsIdentity genuine(genuine_key, verify_like_transport);
    g_verify_ran = false;
    g_seen_key.reset();
    EXPECT_TRUE(handshake(server, [&](gnutls_session_t s) { genuine.set_credentials(s, false, {kAlpn}); }));
    EXPECT_EQ(g_seen_key, std::optional<NodeId>(genuine_key.public_key()));

    ForgedCredentials forged(kNeutralPoint);
    ASSERT_FALSE(forged.der.empty());
    g_verify_ran = false;
    g_seen_key.reset();
    EXPECT_FALSE(handshake(server, [&](gnutls_session_t s) {
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, forged.cred);
    }));
    EXPECT_TRUE(g_verify_ran) << "the handshake failed before the key was judged";
    EXPECT_FALSE(g_seen_key.has_value());
}

}  // namespace
}  // namespace nimbrel::transport::test
