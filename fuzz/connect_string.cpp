// Node id and connect-string parsing on arbitrary text: never crashes, and
// whatever parses names the same id and at least one address after an '@'.
// Host names go to a fixed table, never to the system resolver.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrel/crypto/point_check.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/util/error.hpp"

namespace {
std::vector<boost::asio::ip::address> table_resolver(const std::string& host) {
    if (host == "localhost") return {boost::asio::ip::make_address("127.0.0.1"), boost::asio::ip::make_address("::1")};
    if (host == "empty") return {};
    throw nimbrel::Error("lookup failed");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto at = text.find('@');
    bool id_ok = false;
    nimbrel::protocol::NodeIdBytes id{};
    try {
        id = nimbrel::protocol::parse_node_id_hex(text.substr(0, at));
        id_ok = true;
    } catch (const nimbrel::Error&) {
    }
    try {
        const auto endpoint = nimbrel::protocol::parse_connect_string(text, table_resolver);
        if (!id_ok || endpoint.node_id != id) std::abort();
        if (!nimbrel::crypto::is_valid_ed25519_public_key(endpoint.node_id)) std::abort();
        if ((at == std::string_view::npos) != endpoint.direct_addresses.empty()) std::abort();
    } catch (const nimbrel::Error&) {
    }
    return 0;
}
