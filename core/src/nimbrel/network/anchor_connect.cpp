// Anchor link and referrals.
#include "nimbrel/network/anchor_connect.hpp"

#include <fmt/format.h>

#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

// `out` is held by reference across every suspension, so the caller must keep it alive until the
// coroutine ends.
asio::awaitable<void> connect_to_anchor(const Outbound& out, NodeId anchor, transport::EndpointAddr address) {
    auto asking = out.conn->is_connected_or_session(anchor);
    if (co_await std::move(asking)) co_return;
    std::string refusal;
    try {
        // `address` is copied, not moved, because the fallback below dials it a second time.
        auto connecting = connect_to_peer(out, anchor, address);
        co_await std::move(connecting);
        co_return;
    } catch (const std::exception& e) {
        // A handler cannot contain co_await, so the fallback runs after the try block and the
        // handler only sorts out the error. The sorting goes by text: the error connect_to_peer
        // throws on a refusal has to contain "mesh refused", or the session fallback is never
        // reached.
        refusal = e.what();
        if (refusal.find("mesh refused") == std::string::npos) throw;
    }
    // connect_to_peer closed its own connection before reporting the refusal, so the session needs
    // a fresh one.
    auto dialling = connection::connect_to_unlocked(*out.clock, out.endpoint, std::move(address));
    transport::Connection conn = co_await std::move(dialling);
    auto adding = out.conn->add_session(anchor, std::move(conn), types::SessionReachMethod::Direct, std::nullopt);
    co_await std::move(adding);
    out.conn->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Anchor,
                           fmt::format("Anchor {} mesh full, using session", types::id_to_hex(anchor).substr(0, 8)),
                           anchor);
}

std::vector<std::string> referral_request_addresses(const transport::EndpointAddr& current) {
    std::vector<std::string> out;
    for (const auto& a : current.direct_addresses) out.push_back(storage::socket_addr_text(a));
    return out;
}

namespace {

// Connection and request are taken by value, so the coroutine owns what it uses while it runs
// under the caller's time limit.
asio::awaitable<protocol::AnchorReferralResponsePayload> ask_referrals(transport::Connection conn,
                                                                       protocol::AnchorReferralRequestPayload request) {
    auto opening = connection::open_request(std::move(conn), protocol::MessageType::AnchorReferralRequest, request);
    auto stream = co_await std::move(opening);
    // The type comes before the body on the stream and must be read first; a wrong type ends the
    // exchange here, before the payload is parsed as referrals.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kAnchorReferral);
    co_await std::move(typing);
    auto reading =
        protocol::read_payload<protocol::AnchorReferralResponsePayload>(*stream.recv, kAnchorReferralResponseMax);
    co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<std::vector<protocol::AnchorReferral>> request_anchor_referrals(const Outbound& out, NodeId anchor) {
    auto looking = out.conn->get_any_connection(anchor);
    auto conn = co_await std::move(looking);
    if (!conn) throw Error("anchor peer not connected (mesh or session)");
    auto asking = out.conn->endpoint();
    auto endpoint = co_await std::move(asking);
    if (!endpoint) throw Error("actor dropped");

    protocol::AnchorReferralRequestPayload request;
    request.requester = out.node_id;
    request.requester_addresses = referral_request_addresses(endpoint.addr());
    // The limit wraps the whole exchange, so a stall in opening, sending or reading ends in the
    // same timeout error. Looking up the connection and endpoint happens before the clock starts.
    auto limited = runtime::with_timeout(*out.clock, kAnchorReferralLimit, ask_referrals(std::move(*conn), request),
                                         "anchor referral request timed out");
    auto reply = co_await std::move(limited);
    // Reached only after a complete reply; a failed or timed-out request leaves the session
    // untouched.
    out.conn->touch_session_if_exists(anchor);
    // `referrals` is a member, not a local variable, so without the explicit move the list would
    // be copied.
    co_return std::move(reply.referrals);
}

}  // namespace nimbrel::network
