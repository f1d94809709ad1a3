// Node id text, connect strings and the Ed25519 point check they need. The
// check is the curve equation alone, so it accepts exactly the keys a peer's
// point decoder accepts; key agreement and signatures apply their own rules.
#include "nimbrel/protocol/connect_string.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "nimbrel/util/error.hpp"

namespace nimbrel::protocol {
namespace {

// ---- hexadecimal -----------------------------------------------------------

int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character that starts at `pos`, quoted, with control characters and
// quotes escaped so the message shows what was typed.
std::string quoted_char_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = c < 0x80 || len > 1;
    if (len > 1) {
        if (pos + len > text.size()) valid = false;
        for (std::size_t i = 1; valid && i < len; ++i)
            valid = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    }
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\0': return "'\\0'";
        default: break;
    }
    if (c < 0x20 || c == 0x7F || !valid) return fmt::format("'\\u{{{:x}}}'", c);
    return "'" + std::string(text.substr(pos, len)) + "'";
}

std::vector<std::uint8_t> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) throw Error("Odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit_value(static_cast<unsigned char>(text[i]));
        if (hi < 0) throw Error(fmt::format("Invalid character {} at position {}", quoted_char_at(text, i), i));
        const int lo = digit_value(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0)
            throw Error(fmt::format("Invalid character {} at position {}", quoted_char_at(text, i + 1), i + 1));
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

// ---- arithmetic modulo p = 2^255 - 19 ----------------------------------------

using Fe = std::array<std::uint64_t, 4>;  // little-endian limbs, kept below p
using u128 = unsigned __int128;

constexpr Fe kP{0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x7fffffffffffffffULL};

bool geq(const Fe& a, const Fe& b) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

Fe sub_raw(const Fe& a, const Fe& b) {
    Fe r{};
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    return r;
}

Fe canonical(Fe a) {
    while (geq(a, kP)) a = sub_raw(a, kP);
    return a;
}

// Folds a value given as 4 limbs plus a small carry (value = a + carry*2^256).
Fe fold(Fe a, u128 carry) {
    while (carry != 0) {
        u128 c = carry * 38;  // 2^256 = 38 (mod p)
        for (int i = 0; i < 4; ++i) {
            c += a[i];
            a[i] = static_cast<std::uint64_t>(c);
            c >>= 64;
        }
        carry = c;
    }
    return canonical(a);
}

Fe add(const Fe& a, const Fe& b) {
    Fe r{};
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(a[i]) + b[i];
        r[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    return fold(r, c);
}

Fe sub(const Fe& a, const Fe& b) { return geq(a, b) ? sub_raw(a, b) : add(a, sub_raw(kP, b)); }

Fe mul(const Fe& a, const Fe& b) {
    std::uint64_t wide[8] = {};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 cur = static_cast<u128>(a[i]) * b[j] + wide[i + j] + carry;
            wide[i + j] = static_cast<std::uint64_t>(cur);
            carry = cur >> 64;
        }
        wide[i + 4] = static_cast<std::uint64_t>(carry);
    }
    Fe r{};
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(wide[i]) + static_cast<u128>(wide[i + 4]) * 38;
        r[i] = static_cast<std::uint64_t>(c);
        c >>= 64;
    }
    return fold(r, c);
}

Fe pow(Fe base, const Fe& exponent) {
    Fe result{1, 0, 0, 0};
    for (int bit = 255; bit >= 0; --bit) {
        result = mul(result, result);
        if ((exponent[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) result = mul(result, base);
    }
    return result;
}

Fe small(std::uint64_t v) { return Fe{v, 0, 0, 0}; }

// d = -121665 / 121666 of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2.
const Fe& curve_d() {
    static const Fe d = [] {
        const Fe p_minus_2 = sub_raw(kP, small(2));
        return sub(Fe{}, mul(small(121665), pow(small(121666), p_minus_2)));
    }();
    return d;
}

// ---- addresses ----------------------------------------------------------------

// Decimal digits only; leading zeros allowed, the value at most 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

NodeIdBytes parse_node_id_hex(std::string_view text) {
    const auto bytes = decode_hex(text);
    if (bytes.size() != 32) throw Error(fmt::format("expected 32 bytes, got {}", bytes.size()));
    NodeIdBytes id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

bool is_valid_ed25519_public_key(const NodeIdBytes& key) {
    Fe y{};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t limb = 0;
        for (int b = 7; b >= 0; --b) limb = (limb << 8) | key[static_cast<std::size_t>(i * 8 + b)];
        y[static_cast<std::size_t>(i)] = limb;
    }
    y[3] &= 0x7fffffffffffffffULL;  // the top bit is the sign of x
    y = canonical(y);
    // x^2 = (y^2 - 1) / (d y^2 + 1); v is never zero because d is not a square,
    // so x exists exactly when u*v is zero or a square (Euler's criterion).
    const Fe y2 = mul(y, y);
    const Fe u = sub(y2, small(1));
    const Fe v = add(mul(curve_d(), y2), small(1));
    const Fe uv = mul(u, v);
    if (uv == Fe{}) return true;
    Fe half = sub_raw(kP, small(1));  // (p - 1) / 2
    for (int i = 0; i < 4; ++i) half[static_cast<std::size_t>(i)] = (half[static_cast<std::size_t>(i)] >> 1) |
                                    (i < 3 ? half[static_cast<std::size_t>(i + 1)] << 63 : 0);
    return pow(uv, half) == small(1);
}

bool parse_socket_address(std::string_view text, boost::asio::ip::udp::endpoint& out) {
    boost::system::error_code ec;
    std::uint16_t port = 0;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        const std::string host(text.substr(1, close - 1));
        const auto percent = host.find('%');
        if (percent != std::string::npos &&
            (percent + 1 == host.size() || host.find_first_not_of("0123456789", percent + 1) != std::string::npos))
            return false;  // only numeric scope ids
        const auto v6 = boost::asio::ip::make_address_v6(host, ec);
        if (ec || !parse_port(text.substr(close + 2), port)) return false;
        out = {v6, port};
        return true;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec || !parse_port(text.substr(colon + 1), port)) return false;
    out = {v4, port};
    return true;
}

std::vector<boost::asio::ip::address> resolve_host_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw Error(fmt::format("failed to look up {}: {}", host, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    std::vector<boost::asio::ip::address> out;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            boost::asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.emplace_back(boost::asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
    }
    return out;
}

EndpointAddr parse_connect_string(std::string_view text, const HostResolver& resolver) {
    const auto at = text.find('@');
    EndpointAddr result;
    result.node_id = parse_node_id_hex(text.substr(0, at));
    if (!is_valid_ed25519_public_key(result.node_id))
        throw Error("invalid ed25519 public key: not a curve point");
    if (at == std::string_view::npos) return result;

    const std::string_view address = text.substr(at + 1);
    boost::asio::ip::udp::endpoint literal;
    if (parse_socket_address(address, literal)) {
        result.direct_addresses.insert(literal);
        return result;
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) throw Error("invalid socket address");
    std::uint16_t port = 0;
    if (!parse_port(address.substr(colon + 1), port)) throw Error("invalid port value");
    const auto resolved = resolver(std::string(address.substr(0, colon)));
    if (resolved.empty()) throw Error(fmt::format("could not resolve address: {}", address));
    for (const auto& ip : resolved) result.direct_addresses.insert({ip, port});
    return result;
}

}  // namespace nimbrel::protocol
