// Builds STUN responses byte by byte for the tests: a header with a given
// type, claimed length and transaction id, followed by raw attributes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "nimbrel/stun/message.hpp"

namespace nimbrel::stun::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// One attribute: header, value, zero padding to a multiple of 4.
inline Bytes attribute(std::uint16_t type, const Bytes& value) {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}

// The value of an XOR-MAPPED-ADDRESS (0x0020) or MAPPED-ADDRESS (0x0001) for `ep`.
inline Bytes address_value(const boost::asio::ip::udp::endpoint& ep, const TransactionId& id, bool xored) {
    Bytes v{0, static_cast<std::uint8_t>(ep.address().is_v4() ? 1 : 2)};
    put16(v, xored ? static_cast<std::uint16_t>(ep.port() ^ 0x2112) : ep.port());
    if (ep.address().is_v4()) {
        auto a = ep.address().to_v4().to_bytes();
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) v.push_back(xored ? a[i] ^ cookie[i] : a[i]);
    } else {
        auto a = ep.address().to_v6().to_bytes();
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 16; ++i) {
            std::uint8_t mask = i < 4 ? cookie[i] : id[i - 4];
            v.push_back(xored ? a[i] ^ mask : a[i]);
        }
    }
    return v;
}

// A message of `type` whose length field is the attributes' size, unless `claimed` is given.
inline Bytes message(std::uint16_t type, const TransactionId& id, std::initializer_list<Bytes> attributes,
                     int claimed = -1) {
    Bytes body;
    for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
    Bytes b;
    put16(b, type);
    put16(b, static_cast<std::uint16_t>(claimed >= 0 ? claimed : static_cast<int>(body.size())));
    b.insert(b.end(), {0x21, 0x12, 0xA4, 0x42});
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes success(const TransactionId& id, const boost::asio::ip::udp::endpoint& mapped) {
    return message(0x0101, id, {attribute(0x0020, address_value(mapped, id, true))});
}

}  // namespace nimbrel::stun::test
