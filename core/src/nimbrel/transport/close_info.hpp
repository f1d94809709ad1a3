// Why a connection ended, with the text the transport reports for it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel::transport {

struct CloseInfo {
    enum class Kind {
        local,              // closed by this side (close() or last handle dropped)
        application,        // closed by the peer with an application code
        transport,          // closed by the peer with a transport error
        handshake_failed,   // TLS refused (wrong node id, missing certificate, ALPN)
        idle_timeout,
        handshake_timeout,
        no_common_version,
        endpoint_closed,
        refused,            // the peer refused the attempt before its handshake
        error,              // a protocol error on this side
    };
    Kind kind = Kind::local;
    bool by_peer = false;
    std::uint64_t code = 0;
    std::string reason;
    // "closed by peer: code 7 (going away)", "timed out", ...
    std::string text;
};

}  // namespace nimbrel::transport
