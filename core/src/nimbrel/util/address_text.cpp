/*
 * Converts socket addresses between text, AddressParts and Boost.Asio UDP endpoints. Writing goes
 * from an endpoint through AddressParts to the IPv4 or IPv6 writer, and reading takes the reverse
 * path. AddressParts holds the address bytes in network order, an IPv4 address in the first four.
 * The parsers accept a text only as a whole and answer nullopt for anything else, so a caller
 * never sees a half-parsed address.
 */
#include "nimbrel/util/address_text.hpp"

#include <vector>

namespace nimbrel::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for a character that is not a hex digit; callers must test for it before shifting the
// value in.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number not above limit (at most 2^32 - 1). Octets have at most
// three digits and no leading zero; ports and scopes may carry any number
// of leading zeros.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t limit, bool allow_leading_zero) {
    if (text.empty()) return std::nullopt;
    // A lone "0" passes because of the size test, while "01" is refused.
    if (!allow_leading_zero && text.size() > 1 && text[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        // Checking the limit after each digit keeps the 64-bit value from overflowing however long
        // the text is. With limit 65535, "65536" reaches 6553, then 65536, and is refused.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    return value;
}

// Writes a group in lower-case hex without leading zeros: 0x0db8 gives "db8". The shift == 0 test
// makes a zero group come out as "0" instead of nothing.
void append_group(std::string& out, std::uint16_t group) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nibble = (group >> shift) & 0xf;
        if (nibble != 0 || started || shift == 0) {
            out.push_back(kHex[nibble]);
            started = true;
        }
    }
}

}  // namespace

std::string ipv4_text(const std::array<std::uint8_t, 4>& octets) {
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out.push_back('.');
        out += std::to_string(octets[i]);
    }
    return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte comes first: 0x20 and 0x01 make the group 0x2001.
        groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    // IPv4-mapped (::ffff:0:0/96) is the one embedded form written dotted.
    bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                  groups[4] == 0 && groups[5] == 0xffff;
    // The last four bytes are written as an IPv4 address, for example ::ffff:192.0.2.1. This must
    // come before the search for zero runs, which would give hex groups.
    if (mapped) {
        std::string out = "::ffff:";
        out.append(ipv4_text({bytes[12], bytes[13], bytes[14], bytes[15]}));
        return out;
    }
    // The longest run of two or more zero groups, the first one on a tie.
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs
        // of two at groups 2 and 5 and becomes 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0", not as "::". With -1 the start never matches an index
    // in the loop below.
    if (best_len < 2) best_start = -1;

    std::string out;
    out.reserve(39);
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own ++i steps over the last group of the run.
            i += best_len - 1;
            continue;
        }
        // out ends in a colon only right after "::", which already separates the groups. So seven
        // zero groups and a 1 give "::1", and eight zero groups give just "::".
        if (!out.empty() && out.back() != ':') out.push_back(':');
        append_group(out, groups[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::string address_text(const AddressParts& address) {
    std::string out;
    out.reserve(56);
    if (!address.is_v6) {
        out.append(ipv4_text({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}));
    } else {
        out.push_back('[');
        out.append(ipv6_text(address.bytes));
        if (address.scope_id != 0) {
            out.push_back('%');
            out.append(std::to_string(address.scope_id));
        }
        out.push_back(']');
    }
    out.push_back(':');
    out.append(std::to_string(address.port));
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The fourth octet takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and fails
        // on the dot. "1.2.3" fails earlier, as its third octet has no dot after it.
        std::size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto octet = parse_decimal(text.substr(0, dot), 255, false);
        if (!octet) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(*octet);
        text = i < 3 ? text.substr(dot + 1) : std::string_view{};
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    // Split at "::" (at most one), then parse each side as groups; the last
    // piece of the whole address may be a dotted quad worth two groups.
    std::size_t gap = text.find("::");
    // Searching from gap + 1 and not gap + 2 also catches overlapping pairs, so ":::" is refused.
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto parse_side = [](std::string_view side, bool may_end_in_v4,
                         std::vector<std::uint16_t>& groups) -> bool {
        // An empty side is valid because "::" may open or close the address, as in "::1". An
        // address with no "::" and no text is refused later by its group count.
        if (side.empty()) return true;
        while (true) {
            std::size_t colon = side.find(':');
            std::string_view piece = side.substr(0, colon);
            bool last = colon == std::string_view::npos;
            if (last && may_end_in_v4 && piece.find('.') != std::string_view::npos) {
                auto v4 = parse_ipv4(piece);
                if (!v4) return false;
                groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                return true;
            }
            // A stray single colon, as in "1:", leaves an empty piece. The limit of four digits
            // also means the value below cannot outgrow 16 bits.
            if (piece.empty() || piece.size() > 4) return false;
            std::uint16_t value = 0;
            for (char c : piece) {
                int v = hex_value(c);
                if (v < 0) return false;
                value = static_cast<std::uint16_t>((value << 4) | v);
            }
            groups.push_back(value);
            if (last) return true;
            side = side.substr(colon + 1);
        }
    };

    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    if (gap == std::string_view::npos) {
        if (!parse_side(text, true, head) || head.size() != 8) return std::nullopt;
    } else {
        if (!parse_side(text.substr(0, gap), false, head)) return std::nullopt;
        if (!parse_side(text.substr(gap + 2), true, tail)) return std::nullopt;
        // "::" stands for at least one zero group.
        if (head.size() + tail.size() > 7) return std::nullopt;
        // For "2001:db8::1" head has two groups and tail one: head is padded with zeros to seven,
        // and the tail then brings it to the eight that the loop below reads.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
    }
    return out;
}

std::optional<AddressParts> parse_address_text(std::string_view text) {
    AddressParts out;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        // The bracket must be followed by a colon, so "[::1]" is refused here. "[::1]:" gets past
        // this test and is refused by parse_port for its empty port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.is_v6 = true;
        std::size_t percent = host.find('%');
        if (percent != std::string_view::npos) {
            // Only a numeric scope is accepted: "%3" is read as 3, while "%eth0" and a bare "%"
            // are refused.
            auto scope = parse_decimal(host.substr(percent + 1), 0xffffffffULL, true);
            if (!scope) return std::nullopt;
            out.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, percent);
        }
        auto bytes = parse_ipv6(host);
        if (!bytes) return std::nullopt;
        out.bytes = *bytes;
    } else {
        // The split is at the last colon and the rest must be a dotted quad, so an IPv6 address
        // without brackets, such as "::1:80", is refused.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto octets = parse_ipv4(text.substr(0, colon));
        if (!octets) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = (*octets)[i];
        port = text.substr(colon + 1);
    }
    auto port_value = parse_port(port);
    if (!port_value) return std::nullopt;
    out.port = *port_value;
    return out;
}

// Accepts 0 to 65535 with any leading zeros, so "0080" is 80; an empty text, a sign or a space is
// refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto value = parse_decimal(text, 65535, true);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The form of the text decides the family: a bracketed IPv4-mapped address stays an IPv6 endpoint
// and is not turned into an IPv4 one.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    auto parts = parse_address_text(text);
    if (!parts) return std::nullopt;
    if (!parts->is_v6) {
        boost::asio::ip::address_v4::bytes_type b{};
        for (std::size_t i = 0; i < 4; ++i) b[i] = parts->bytes[i];
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(b), parts->port);
    }
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = parts->bytes[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(b, parts->scope_id), parts->port);
}

std::string socket_address_text(const boost::asio::ip::udp::endpoint& address) {
    AddressParts parts;
    parts.port = address.port();
    const auto ip = address.address();
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) parts.bytes[i] = b[i];
    } else {
        const auto v6 = ip.to_v6();
        parts.is_v6 = true;
        const auto b = v6.to_bytes();
        for (std::size_t i = 0; i < 16; ++i) parts.bytes[i] = b[i];
        // Asio's scope id is an unsigned long, which can be wider than the 32 bits kept here.
        parts.scope_id = static_cast<std::uint32_t>(v6.scope_id());
    }
    return address_text(parts);
}

}  // namespace nimbrel::util
