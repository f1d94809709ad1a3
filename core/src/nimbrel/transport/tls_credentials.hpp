// The TLS side of a node identity: a self-signed Ed25519 certificate made from
// the node's seed, GnuTLS credentials and priorities for TLS 1.3 inside QUIC,
// and the peer-key extraction that binds a connection to a 32-byte node id.
#pragma once

#include <gnutls/gnutls.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nimbrel/transport/keys.hpp"

namespace nimbrel::transport {

using TlsVerifyFunction = int (*)(gnutls_session_t);

class TlsIdentity {
public:
    // verify runs during every handshake, on both sides, after the peer's
    // certificate arrived; it returns 0 to accept or a GnuTLS error. With
    // present_certificate false no certificate is offered (tests of refusal).
    TlsIdentity(const SecretKey& key, TlsVerifyFunction verify, bool present_certificate = true);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    const NodeId& node_id() const { return node_id_; }

    void set_priority(gnutls_session_t session) const;
    // Credentials, ALPN list and, on the server, the demand for a client certificate.
    void set_credentials(gnutls_session_t session, bool server,
                         const std::vector<std::string>& alpns) const;

private:
    NodeId node_id_{};
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The key of the peer's one Ed25519 certificate; nullopt when the peer sent
// none, more than one, one of another algorithm, or a key that is not a
// valid point of the prime-order subgroup.
std::optional<NodeId> peer_public_key(gnutls_session_t session);

// The negotiated application protocol, if any.
std::optional<std::string> selected_alpn(gnutls_session_t session);

}  // namespace nimbrel::transport
