// Certificates and GnuTLS set-up for node identities. The certificate is never
// chain-validated: the verify function accepts exactly one Ed25519 certificate
// and the connection checks its key against the expected node id; possession
// of the key is proven by the TLS CertificateVerify message.
#include "nimbrel/transport/tls_credentials.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::transport {

namespace {

constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519";

void check(int rc, const char* what) {
    if (rc < 0) throw Error(std::string("TLS set-up failed: ") + what + ": " + gnutls_strerror(rc));
}

// The identity's signing key as GnuTLS sees it: libsodium signs (the same
// deterministic Ed25519 as Nettle, in about half the time), and the secret
// is wiped when the credentials let go of it.
struct SigningKey {
    std::array<unsigned char, crypto_sign_ed25519_SECRETKEYBYTES> secret{};
    ~SigningKey() { sodium_memzero(secret.data(), secret.size()); }
};

int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned,
              const gnutls_datum_t* data, gnutls_datum_t* signature) {
    if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    auto* key = static_cast<SigningKey*>(userdata);
    auto* out = static_cast<unsigned char*>(gnutls_malloc(crypto_sign_ed25519_BYTES));
    if (out == nullptr) return GNUTLS_E_MEMORY_ERROR;
    if (crypto_sign_ed25519_detached(out, nullptr, data->data, data->size, key->secret.data()) != 0) {
        gnutls_free(out);
        return GNUTLS_E_PK_SIGN_FAILED;
    }
    signature->data = out;
    signature->size = crypto_sign_ed25519_BYTES;
    return 0;
}

int key_info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
    }
    return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

void free_key(gnutls_privkey_t, void* userdata) { delete static_cast<SigningKey*>(userdata); }

// A GnuTLS private key that signs with the identity's seed through libsodium.
gnutls_privkey_t make_signing_key(const SecretKey& key) {
    if (sodium_init() < 0) throw Error("libsodium failed to initialise");
    auto signing = std::make_unique<SigningKey>();
    std::array<unsigned char, crypto_sign_ed25519_PUBLICKEYBYTES> pub{};
    crypto_sign_ed25519_seed_keypair(pub.data(), signing->secret.data(), key.seed().data());
    if (std::memcmp(pub.data(), key.public_key().data(), pub.size()) != 0) {
        throw Error("TLS set-up failed: signing key does not match the node id");
    }
    gnutls_privkey_t priv = nullptr;
    check(gnutls_privkey_init(&priv), "signing key");
    const int rc = gnutls_privkey_import_ext4(priv, signing.get(), sign_data, nullptr, nullptr,
                                              free_key, key_info,
                                              GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
    if (rc < 0) {
        gnutls_privkey_deinit(priv);
        check(rc, "signing key");
    }
    signing.release();  // owned by priv now
    return priv;
}

struct Datum {
    gnutls_datum_t d;
    explicit Datum(std::span<const std::uint8_t> bytes) {
        d.data = const_cast<unsigned char*>(bytes.data());
        d.size = static_cast<unsigned>(bytes.size());
    }
};

}  // namespace

TlsIdentity::TlsIdentity(const SecretKey& key, TlsVerifyFunction verify, bool present_certificate)
    : node_id_(key.public_key()) {
    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    try {
        if (present_certificate) {
            gnutls_x509_privkey_t priv = nullptr;
            gnutls_x509_crt_t crt = nullptr;
            check(gnutls_x509_privkey_init(&priv), "private key");
            check(gnutls_x509_crt_init(&crt), "certificate");
            struct Free {
                gnutls_x509_privkey_t& p;
                gnutls_x509_crt_t& c;
                ~Free() {
                    if (c) gnutls_x509_crt_deinit(c);
                    if (p) gnutls_x509_privkey_deinit(p);
                }
            } guard{priv, crt};
            // The public half is given explicitly: this GnuTLS crashes when
            // asked to derive it from the seed.
            Datum x(key.public_key());
            Datum k(key.seed());
            check(gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x.d, nullptr,
                                                     &k.d),
                  "import key");
            check(gnutls_x509_crt_set_version(crt, 3), "version");
            const unsigned char serial[1] = {1};
            check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
            const std::time_t now = std::time(nullptr);
            check(gnutls_x509_crt_set_activation_time(crt, now - 86400), "activation");
            check(gnutls_x509_crt_set_expiration_time(crt, now + 100LL * 365 * 86400), "expiry");
            check(gnutls_x509_crt_set_key(crt, priv), "set key");
            const std::string cn = util::hex_encode(key.public_key());
            check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                                static_cast<unsigned>(cn.size())),
                  "name");
            check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
            check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
            check(gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_SHA512, 0), "sign");
            gnutls_pcert_st pcert{};
            check(gnutls_pcert_import_x509(&pcert, crt, 0), "certificate");
            gnutls_privkey_t signing = nullptr;
            try {
                signing = make_signing_key(key);
            } catch (...) {
                gnutls_pcert_deinit(&pcert);
                throw;
            }
            // The credentials own both from here on, also when this fails
            // after taking them (freeing them here could free them twice).
            check(gnutls_certificate_set_key(credentials_, nullptr, 0, &pcert, 1, signing), "use key");
        }
        gnutls_certificate_set_verify_function(credentials_, verify);
        check(gnutls_priority_init2(&priority_, kPriority, nullptr, 0), "priority");
    } catch (...) {
        gnutls_certificate_free_credentials(credentials_);
        throw;
    }
}

TlsIdentity::~TlsIdentity() {
    if (priority_) gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(credentials_);
}

void TlsIdentity::set_priority(gnutls_session_t session) const {
    check(gnutls_priority_set(session, priority_), "set priority");
}

void TlsIdentity::set_credentials(gnutls_session_t session, bool server,
                                  const std::vector<std::string>& alpns) const {
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_), "set credentials");
    if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> list;
    list.reserve(alpns.size());
    for (const auto& a : alpns) {
        list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    }
    check(gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()),
                                    server ? GNUTLS_ALPN_MANDATORY : 0),
          "set ALPN");
}

namespace {

std::optional<NodeId> parse_peer_key(const gnutls_datum_t& der) {
    gnutls_pubkey_t pub = nullptr;
    if (gnutls_pubkey_init(&pub) < 0) return std::nullopt;
    std::optional<NodeId> out;
    if (gnutls_pubkey_import_x509_raw(pub, &der, GNUTLS_X509_FMT_DER, 0) >= 0 &&
        gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, y{};
        if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0) >= 0) {
            // A key off the prime-order subgroup (the neutral point above
            // all) can carry signatures that verify for anyone: such a
            // certificate names no node.
            if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32 &&
                is_valid_public_key(std::span<const std::uint8_t>(x.data, 32))) {
                NodeId id{};
                std::memcpy(id.data(), x.data, 32);
                out = id;
            }
            gnutls_free(x.data);
            gnutls_free(y.data);
        }
    }
    gnutls_pubkey_deinit(pub);
    return out;
}

// Peers reconnect with the same certificate (it lives as long as their
// process), and decoding X.509 is a visible share of a handshake. The
// certificates recently seen on this thread are kept whole, so a hit is the
// very same bytes and therefore the very same key.
struct SeenCertificate {
    std::vector<std::uint8_t> der;
    NodeId key{};
};
constexpr std::size_t kSeenCertificates = 32;
constexpr std::size_t kMaxCachedCertificate = 2048;

struct SeenCertificates {
    std::array<SeenCertificate, kSeenCertificates> slots;
    std::size_t next = 0;

    const NodeId* find(const gnutls_datum_t& der) const {
        for (const auto& s : slots) {
            if (s.der.size() == der.size &&
                std::memcmp(s.der.data(), der.data, der.size) == 0) {
                return &s.key;
            }
        }
        return nullptr;
    }
    void add(const gnutls_datum_t& der, const NodeId& key) {
        if (der.size == 0 || der.size > kMaxCachedCertificate) return;
        auto& s = slots[next];
        next = (next + 1) % slots.size();
        s.der.assign(der.data, der.data + der.size);
        s.key = key;
    }
};

}  // namespace

std::optional<NodeId> peer_public_key(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count != 1 || certs[0].size == 0) return std::nullopt;
    thread_local SeenCertificates seen;
    if (const NodeId* key = seen.find(certs[0])) return *key;
    auto key = parse_peer_key(certs[0]);
    if (key) seen.add(certs[0], *key);
    return key;
}

std::optional<std::string> selected_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace nimbrel::transport
