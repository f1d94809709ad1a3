// The requesting side of a relay introduction.
#include "nimbrel/network/relay_introduce.hpp"

#include <algorithm>

#include "nimbrel/connection/address_rules.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

std::vector<std::string> introduction_addresses(const std::vector<SocketAddr>& endpoint_addresses,
                                                const std::optional<SocketAddr>& upnp_external) {
    std::vector<std::string> out;
    for (const auto& a : endpoint_addresses) {
        if (connection::is_public_address(a.address())) out.push_back(storage::socket_addr_text(a));
    }
    if (upnp_external) {
        // Duplicates are found by comparing the text form, the same form the list holds. With
        // public endpoint addresses A and B, an external address C gives C, A, B, while an
        // external B leaves A, B in place.
        auto text = storage::socket_addr_text(*upnp_external);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.insert(out.begin(), std::move(text));
    }
    return out;
}

namespace {

// Takes the outbound view by value, so the coroutine keeps its own copy across every suspension
// and does not depend on the caller's reference.
asio::awaitable<protocol::RelayIntroduceResultPayload> introduce(Outbound out, NodeId relay, NodeId target,
                                                                 std::uint8_t ttl) {
    auto looking = out.conn->get_connection(relay);
    auto conn = co_await std::move(looking);
    // Checked before the request is built, so without a link to the relay nothing is sent and no
    // stream is opened.
    if (!conn) throw Error("relay peer not connected");

    protocol::RelayIntroducePayload request;
    request.intro_id = protocol::random_request_id();
    request.target = target;
    request.requester = out.node_id;
    const auto& set = out.endpoint.addr().direct_addresses;
    // Copied into a vector because the filter takes one; the order is the set's own iteration
    // order.
    request.requester_addresses =
        introduction_addresses(std::vector<SocketAddr>(set.begin(), set.end()), out.upnp_external_addr);
    request.ttl = ttl;
    // The NAT profile comes from the connection actor, so this is a further wait that counts
    // against the overall limit. Both halves travel as text.
    auto profiling = out.conn->our_nat_profile();
    const auto ours = co_await std::move(profiling);
    request.nat_mapping = std::string(types::to_text(ours.mapping));
    request.nat_filtering = std::string(types::to_text(ours.filtering));

    auto opening = connection::open_request(*conn, protocol::MessageType::RelayIntroduce, request);
    auto stream = co_await std::move(opening);
    // The reply type comes before the body on the stream and must be read first. A wrong type
    // throws here, before any bytes are parsed as an introduction result.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kRelayIntroduce);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::RelayIntroduceResultPayload>(*stream.recv,
                                                                                 kRelayIntroduceResultMax);
    co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce_standalone(const Outbound& out,
                                                                                         NodeId relay, NodeId target,
                                                                                         std::uint8_t ttl) {
    // Wraps the whole exchange, so time spent finding the link or asking for the NAT profile
    // leaves less for the relay's answer: 5 s spent there leaves 10 s of the 15.
    auto limited = runtime::timeout(*out.clock, kRelayIntroduceLimit, introduce(out, relay, target, ttl));
    auto reply = co_await std::move(limited);
    // An empty result means the limit passed. It becomes a type of its own so that callers can
    // catch it apart from other errors.
    if (!reply) throw RelayIntroduceTimedOut();
    co_return std::move(*reply);
}

}  // namespace nimbrel::network
