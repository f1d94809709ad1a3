/*
 * Builds the bare STUN request header and reads the mapped address out of a response. The parser
 * checks the message type and transaction id, then walks the attributes until it finds a usable
 * XOR-MAPPED-ADDRESS, undoing the XOR with the magic cookie and, for IPv6, the transaction id.
 * Malformed input gives an empty result.
 */
#include "nimbrel/stun/message.hpp"

#include <algorithm>

#include <sodium.h>

namespace nimbrel::stun {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Reads two bytes, high byte first. The caller must make sure that at + 1 is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

BindingRequest build_binding_request(const TransactionId& id) {
    BindingRequest r{};
    r[0] = kBindingRequest >> 8;
    r[1] = kBindingRequest & 0xff;
    // r[2], r[3]: length 0, no attributes
    r[4] = (kMagicCookie >> 24) & 0xff;
    r[5] = (kMagicCookie >> 16) & 0xff;
    r[6] = (kMagicCookie >> 8) & 0xff;
    r[7] = kMagicCookie & 0xff;
    std::copy(id.begin(), id.end(), r.begin() + 8);
    return r;
}

BindingRequest build_binding_request() {
    TransactionId id;
    randombytes_buf(id.data(), id.size());
    return build_binding_request(id);
}

TransactionId transaction_id_of(const BindingRequest& request) {
    TransactionId id;
    std::copy(request.begin() + 8, request.end(), id.begin());
    return id;
}

std::optional<boost::asio::ip::udp::endpoint> parse_xor_mapped_address(std::span<const std::uint8_t> d,
                                                                       const TransactionId& id) {
    using boost::asio::ip::udp;
    if (d.size() < kHeaderSize || be16(d, 0) != kBindingSuccess) return std::nullopt;
    if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
    // A length field that claims more than arrived is read only as far as the bytes go.
    std::size_t end = std::min<std::size_t>(kHeaderSize + be16(d, 2), d.size());
    // Leaves room for at least one attribute header of type and length.
    if (end < kHeaderSize + 4) return std::nullopt;

    std::size_t at = kHeaderSize;
    while (at + 4 <= end) {
        std::uint16_t type = be16(d, at);
        std::size_t len = be16(d, at + 2);
        std::size_t value = at + 4;
        // An attribute running past the end stops the parse, which keeps every read of its value
        // below in bounds.
        if (value + len > end) return std::nullopt;
        // Eight bytes hold the IPv4 form: a reserved byte, the family, the port and four address
        // bytes.
        if (type == kXorMappedAddress && len >= 8) {
            std::uint8_t family = d[value + 1];
            // The port is masked with the cookie's upper half, 0x2112: 0x3333 on the wire gives
            // 0x1221, port 4641.
            auto port = static_cast<std::uint16_t>(be16(d, value + 2) ^ (kMagicCookie >> 16));
            if (family == 0x01) {
                std::uint32_t x = (std::uint32_t{d[value + 4]} << 24) | (std::uint32_t{d[value + 5]} << 16) |
                                  (std::uint32_t{d[value + 6]} << 8) | std::uint32_t{d[value + 7]};
                return udp::endpoint(boost::asio::ip::address_v4(x ^ kMagicCookie), port);
            }
            // The IPv6 form needs 4 + 16 bytes. A shorter one, or an unknown family, falls through
            // to the next attribute.
            if (family == 0x02 && len >= 20) {
                boost::asio::ip::address_v6::bytes_type bytes;
                for (std::size_t i = 0; i < 16; ++i) {
                    // The mask: the magic cookie, then the transaction id.
                    std::uint8_t mask = i < 4 ? static_cast<std::uint8_t>(kMagicCookie >> (8 * (3 - i))) : id[i - 4];
                    bytes[i] = d[value + 4 + i] ^ mask;
                }
                return udp::endpoint(boost::asio::ip::address_v6(bytes), port);
            }
        }
        // Values are padded to four bytes, so a length of 5 advances by 8.
        at = value + ((len + 3) / 4) * 4;
    }
    return std::nullopt;
}

}  // namespace nimbrel::stun
