// One social check-in exchange, and the bound on its lists.
#include "nimbrel/network/social_checkin.hpp"

#include <utility>

#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;
using protocol::MessageType;
using protocol::SocialCheckinPayload;

namespace {

// Runs the whole exchange on one stream, which stays in this frame until the reply has been read.
// The caller's time limit wraps this coroutine, so opening the stream counts against it too.
asio::awaitable<SocialCheckinPayload> checkin_on_mesh(transport::Connection conn, SocialCheckinPayload request) {
    auto requesting = connection::open_request(std::move(conn), MessageType::SocialCheckin, std::move(request));
    auto stream = co_await std::move(requesting);
    // The type precedes the payload on the stream, so it must be read first; a wrong type throws
    // here and nothing is decoded as a check-in.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kSocialCheckinDirect);
    co_await std::move(typing);
    auto reading = protocol::read_payload<SocialCheckinPayload>(*stream.recv, protocol::kCap64MiB);
    co_return co_await std::move(reading);
}

}  // namespace

SocialCheckinPayload capped_checkin(SocialCheckinPayload payload) {
    // The size test guards the resize because resize would pad a shorter list with empty entries:
    // 20 addresses become the first 16, while 3 stay 3.
    if (payload.addresses.size() > kCheckinAddressesMax) payload.addresses.resize(kCheckinAddressesMax);
    if (payload.peer_addresses.size() > kCheckinPeerEntriesMax) payload.peer_addresses.resize(kCheckinPeerEntriesMax);
    // Cutting the peer list first leaves at most 10 entries to trim here, so a payload ends with
    // no more than 16 + 10 * 16 = 176 addresses.
    for (auto& peer : payload.peer_addresses) {
        if (peer.a.size() > kCheckinAddressesMax) peer.a.resize(kCheckinAddressesMax);
    }
    return payload;
}

asio::awaitable<SocialCheckinPayload> send_social_checkin(const Network& net, types::NodeId target,
                                                          std::vector<std::string> our_addresses,
                                                          std::vector<types::PeerWithAddress> peer_addresses) {
    SocialCheckinPayload request{net.node_id, std::move(our_addresses), std::move(peer_addresses)};
    connection::ConnHandle handle = net.conn_handle;
    auto getting = handle.get_connection(target);
    std::optional<transport::Connection> mesh = co_await std::move(getting);
    if (mesh) {
        // A timeout or error on the mesh link goes to the caller; it does not lead to a second try
        // through send_to_peer_bi, and the request has been moved away by then.
        auto exchanging = runtime::with_timeout(*net.clock, kRequestLimit,
                                                checkin_on_mesh(std::move(*mesh), std::move(request)),
                                                kRequestTimedOut);
        co_return co_await std::move(exchanging);
    }
    auto sending = send_to_peer_bi<SocialCheckinPayload>(net, target, MessageType::SocialCheckin, std::move(request),
                                                         MessageType::SocialCheckin);
    co_return co_await std::move(sending);
}

}  // namespace nimbrel::network
