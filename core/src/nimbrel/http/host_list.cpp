#include "nimbrel/http/host_list.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace nimbrel::http {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kMaxEncoded = 5;

constexpr std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
constexpr auto kValues = make_values();

std::string base64url(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Leftover bits that make no whole byte are dropped.
std::optional<std::vector<std::uint8_t>> from_base64url(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') continue;
        const int v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

}  // namespace

std::string encode_hostlist(const std::vector<boost::asio::ip::udp::endpoint>& addresses) {
    std::vector<std::uint8_t> bytes;
    const std::size_t n = std::min(addresses.size(), kMaxEncoded);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = addresses[i];
        if (a.address().is_v6()) {
            bytes.push_back(6);
            const auto raw = a.address().to_v6().to_bytes();
            bytes.insert(bytes.end(), raw.begin(), raw.end());
        } else {
            bytes.push_back(4);
            const auto raw = a.address().to_v4().to_bytes();
            bytes.insert(bytes.end(), raw.begin(), raw.end());
        }
        bytes.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(a.port() & 0xFF));
    }
    return base64url(bytes);
}

std::vector<boost::asio::ip::udp::endpoint> decode_hostlist(std::string_view text) {
    std::vector<boost::asio::ip::udp::endpoint> out;
    const auto bytes = from_base64url(text);
    if (!bytes) return out;
    const auto& b = *bytes;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t tag = b[i];
        const std::size_t address_size = tag == 4 ? 4 : tag == 6 ? 16 : 0;
        if (address_size == 0 || b.size() - i - 1 < address_size + 2) break;
        const std::uint8_t* p = b.data() + i + 1;
        boost::asio::ip::address address;
        if (tag == 4) {
            boost::asio::ip::address_v4::bytes_type raw{};
            std::copy(p, p + 4, raw.begin());
            address = boost::asio::ip::address_v4(raw);
        } else {
            boost::asio::ip::address_v6::bytes_type raw{};
            std::copy(p, p + 16, raw.begin());
            address = boost::asio::ip::address_v6(raw);
        }
        const auto port = static_cast<std::uint16_t>((p[address_size] << 8) | p[address_size + 1]);
        out.emplace_back(address, port);
        i += 1 + address_size + 2;
    }
    return out;
}

}  // namespace nimbrel::http
