/*
 * Converts between in-memory network types and their column forms, and supplies the hash behind
 * NodeIdSet. Address lists are read in two stages, read_string_array and then parse_socket_addr on
 * each text. Malformed JSON gives an empty result, while a malformed id throws. The hash key is
 * the only state kept between calls.
 */
#include "nimbrel/storage/net_codec.hpp"

#include <array>
#include <limits>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::storage {

// Hashes agree within one process but differ between runs, so neither they nor the iteration order
// of a NodeIdSet may be stored or relied on.
std::size_t NodeIdHash::operator()(const NodeId& id) const noexcept {
    // Peers choose the ids they report (any 32 bytes will do in a neighbour
    // list), so an unkeyed hash of their bytes could pile them into one bucket.
    // SipHash under a key drawn once per process cannot be aimed at.
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, id.data(), id.size(), key.data());
    std::size_t h;
    static_assert(sizeof h <= sizeof out);
    std::memcpy(&h, out, sizeof h);
    return h;
}

std::string socket_addr_text(const SocketAddr& address) { return util::socket_address_text(address); }

std::optional<SocketAddr> parse_socket_addr(std::string_view text) { return util::parse_socket_address(text); }

namespace net {

std::int64_t cutoff_ms(std::uint64_t now_ms, std::uint64_t age_ms) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The 128-bit difference cannot overflow. With now 1000 and age 5000 the result is -4000,
    // which is kept; only values below the 64-bit minimum are clamped. No upper check is needed,
    // since age is never negative.
    __int128 cutoff = static_cast<__int128>(static_cast<std::int64_t>(now_ms)) - static_cast<__int128>(age_ms);
    if (cutoff < kMin) return kMin;
    return static_cast<std::int64_t>(cutoff);
}

NodeId read_node_id(const Stmt& row, int col) { return blob_to_nodeid(row.blob_view(col)); }

std::optional<NodeId> read_optional_node_id(const Stmt& row, int col) {
    // Only NULL means absent; other values go to the strict reader and can throw.
    if (row.is_null(col)) return std::nullopt;
    return read_node_id(row, col);
}

std::string address_list_json(const std::vector<SocketAddr>& addresses) {
    // Address texts are plain ASCII without quotes or backslashes.
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) out.push_back(',');
        out.push_back('"');
        out += socket_addr_text(addresses[i]);
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<std::string>> read_string_array(std::string_view json) {
    // The false argument turns off parse exceptions, so bad text arrives as a discarded value.
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (auto& element : value) {
        // One non-string element rejects the whole array, whereas read_address_list drops just the
        // text that fails to parse.
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::vector<SocketAddr> read_address_list(std::string_view json) {
    std::vector<SocketAddr> out;
    auto strings = read_string_array(json);
    if (!strings) return out;
    for (const auto& text : *strings) {
        if (auto address = parse_socket_addr(text)) out.push_back(*address);
    }
    return out;
}

std::string string_array_json(const std::vector<std::string>& strings) {
    // Invalid UTF-8 is replaced rather than throwing, so such a string does not read back byte for
    // byte.
    return nlohmann::json(strings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace net
}  // namespace nimbrel::storage
