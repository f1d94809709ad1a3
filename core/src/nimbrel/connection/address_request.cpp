// The address request exchange on its own stream, and the dial address.
#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/request_stream.hpp"

#include "nimbrel/protocol/mesh.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// Sends the request, finishes the sending side, then reads the type and the body in that order.
// `conn` and `target` are taken by value, so the coroutine's frame keeps them for as long as the
// exchange runs.
asio::awaitable<std::optional<std::string>> exchange(transport::Connection conn, types::NodeId target, std::uint64_t max_reply) {
    auto opening = conn.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    const protocol::AddressRequestPayload request{target};  // outlives the write that refers to it
    auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::AddressRequest, request);
    co_await std::move(writing);
    auto finishing = finish_request(*stream.send);
    co_await std::move(finishing);
    // Any message type is taken as the reply; only the body must decode.
    auto typing = protocol::read_message_type(*stream.recv);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::AddressResponsePayload>(*stream.recv, max_reply);
    auto reply = co_await std::move(reading);
    // An empty address is a valid answer and differs from a failure, which throws.
    co_return std::move(reply.address);
}

}  // namespace

asio::awaitable<std::optional<std::string>> request_address(runtime::Clock& clock, transport::Connection conn,
                                                            const types::NodeId& target,
                                                            std::chrono::milliseconds limit,
                                                            std::uint64_t max_reply) {
    // Opening the stream, writing and both reads share this one limit, so a peer that is slow at
    // several steps gets no extra time.
    auto limited = runtime::with_timeout(clock, limit, exchange(std::move(conn), target, max_reply),
                                         "address request timed out");
    co_return co_await std::move(limited);
}

std::optional<transport::EndpointAddr> dial_addr_from_text(const types::NodeId& peer, std::string_view addr_text) {
    if (!transport::is_valid_public_key(peer)) return std::nullopt;
    transport::EndpointAddr addr{peer, {}};
    if (auto parsed = storage::parse_socket_addr(addr_text)) addr.direct_addresses.insert(*parsed);
    return addr;
}

}  // namespace nimbrel::connection
