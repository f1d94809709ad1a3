// The session relay case. As a relay: reserve a pipe (the node's count and
// the requester's own), open a stream to the mesh-connected target, send it
// the request and carry bytes both ways. As the target: accept the piped
// stream with an accepted RelayIntroduceResult, then serve the one content
// request that follows through the node's own dispatch.
#include <optional>
#include <string>

#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/handlers/relay_pipe.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;
using protocol::RelayIntroduceResultPayload;
using types::NodeId;

namespace {

auto log() { return util::logger("handlers"); }

asio::awaitable<void> refuse(runtime::Clock& clock, protocol::SendStream& send, const protocol::RequestId& intro_id,
                             const char* reason) {
    const auto refusal = RelayIntroduceResultPayload::refusal(intro_id, reason);
    auto replying = write_reply_within(clock, kReplyLimit, send, MessageType::RelayIntroduceResult, refusal);
    co_await std::move(replying);
}

// The requests a piped session may carry: those that read content and
// change nothing that is kept about the asking peer.
bool served_through_pipe(MessageType type) {
    switch (type) {
        case MessageType::PullSyncRequest:
        case MessageType::PostFetchRequest:
        case MessageType::BlobRequest:
        case MessageType::BlobHeaderRequest:
        case MessageType::ManifestRefreshRequest:
            return true;
        default:
            return false;
    }
}

asio::awaitable<protocol::BiStream> open_to_target(transport::Connection conn, protocol::SessionRelayPayload request) {
    auto opening = conn.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto writing = protocol::write_typed_message(*stream.send, MessageType::SessionRelay, request);
    co_await std::move(writing);
    co_return std::move(stream);
}

asio::awaitable<void> serve_piped_session(RequestCall call, std::shared_ptr<PeerServices> services,
                                          const protocol::SessionRelayPayload& request,
                                          std::shared_ptr<runtime::Clock> clock,
                                          std::shared_ptr<std::atomic<std::uint64_t>> count, std::uint64_t limit) {
    const NodeId& relay = call.origin.peer;
    auto dispatch = services->piped_dispatch.lock();
    if (!dispatch) {
        auto refusing = refuse(*clock, *call.stream.send, request.intro_id, protocol::kTargetNotConnectedToRelay);
        co_return co_await std::move(refusing);
    }
    auto place = PipeCount::try_take(std::move(count), limit);
    auto slot = place ? PipeSlots::try_take(services->pipes, relay) : std::nullopt;
    if (!slot) {
        place.reset();
        auto refusing = refuse(*clock, *call.stream.send, request.intro_id, protocol::kRelayAtCapacity);
        co_return co_await std::move(refusing);
    }
    RelayIntroduceResultPayload accepted;
    accepted.intro_id = request.intro_id;
    accepted.accepted = true;
    auto writing = runtime::with_timeout(
        *clock, kReplyLimit, protocol::write_typed_message(*call.stream.send, MessageType::RelayIntroduceResult, accepted),
        "reply write timed out");
    co_await std::move(writing);
    auto typing = runtime::with_timeout(*clock, kReplyLimit, protocol::read_message_type(*call.stream.recv),
                                        "piped request timed out");
    const MessageType type = co_await std::move(typing);
    if (!served_through_pipe(type)) {
        log()->debug("Piped session request not served peer={} msg_type={}", types::id_to_hex(relay), type);
        co_return;
    }
    log()->debug("Serving piped session request peer={} msg_type={}", types::id_to_hex(relay), type);
    auto serving = dispatch->handle_bi(call.origin, std::move(call.stream), type);
    co_await std::move(serving);
}

}  // namespace

asio::awaitable<void> handle_session_relay(RequestCall call, std::shared_ptr<PeerServices> services) {
    const auto request = protocol::decode_payload<protocol::SessionRelayPayload>(call.body.text());
    const NodeId requester = call.origin.peer;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<std::atomic<std::uint64_t>> count;
    std::uint64_t limit = 0;
    std::optional<transport::Connection> target_conn;
    bool for_us = false;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        count = m->active_relay_pipes;
        limit = m->max_relay_pipes;
        for_us = request.target == m->our_node_id;
        if (auto it = m->connections.find(request.target); it != m->connections.end()) target_conn = it->second.conn;
    }
    if (for_us) {
        auto serving = serve_piped_session(std::move(call), std::move(services), request, clock, count, limit);
        co_return co_await std::move(serving);
    }

    auto place = PipeCount::try_take(count, limit);
    if (!place) {
        auto refusing = refuse(*clock, *call.stream.send, request.intro_id, protocol::kRelayAtCapacity);
        co_return co_await std::move(refusing);
    }
    // A refused request gives its place back before the requester hears of
    // it, so that one asking again at once finds the count as it is.
    if (!target_conn) {
        place.reset();
        auto refusing = refuse(*clock, *call.stream.send, request.intro_id, protocol::kTargetNotConnectedToRelay);
        co_return co_await std::move(refusing);
    }
    auto slot = PipeSlots::try_take(services->pipes, requester);
    if (!slot) {
        place.reset();
        auto refusing = refuse(*clock, *call.stream.send, request.intro_id, protocol::kRelayAtCapacity);
        co_return co_await std::move(refusing);
    }
    auto opening = runtime::with_timeout(*clock, kReplyLimit, open_to_target(*target_conn, request),
                                         "relay pipe open timed out");
    protocol::BiStream target = co_await std::move(opening);

    const std::string requester_hex = types::id_to_hex(requester);
    const std::string target_hex = types::id_to_hex(request.target);
    log()->info("Starting relay pipe requester={} target={}", requester_hex, target_hex);
    try {
        auto piping = run_relay_pipe(*clock, call.stream, target);
        const std::uint64_t bytes = co_await std::move(piping);
        log()->info("Relay pipe closed requester={} target={} bytes={}", requester_hex, target_hex, bytes);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        log()->debug("Relay pipe error requester={} target={} error={}", requester_hex, target_hex, e.what());
    } catch (const std::exception& e) {
        log()->debug("Relay pipe error requester={} target={} error={}", requester_hex, target_hex, e.what());
    }
}

}  // namespace nimbrel::handlers
