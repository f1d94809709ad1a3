// One typed message to one peer over a connection the caller holds: a
// request on a bidirectional stream with its typed reply read under 10 MiB,
// or a push on a one-way stream with nothing read back. Every wait has its
// limit, so a peer that stops reading or answering never holds the caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/connection.hpp"

namespace nimbrel::network {

// A request and its reply, in all, unless the caller names its own limit.
inline constexpr std::chrono::milliseconds kRequestLimit{10'000};
// Opening, writing and finishing one push stream.
inline constexpr std::chrono::milliseconds kPushLimit{10'000};

inline constexpr const char* kRequestTimedOut = "request timed out (10s)";
// The replication cycle's bound on one request, connecting included.
inline constexpr std::chrono::milliseconds kReplicationRequestLimit{10'000};

namespace detail {

template <class Reply, class Request>
boost::asio::awaitable<Reply> request_exchange(transport::Connection conn, protocol::MessageType request_type,
                                               Request request, protocol::MessageType reply_type) {
    auto requesting = connection::open_request(std::move(conn), request_type, std::move(request));
    auto stream = co_await std::move(requesting);
    auto typing = protocol::read_reply_type(*stream.recv, protocol::ReplyCheck{reply_type});
    co_await std::move(typing);
    auto reading = protocol::read_payload<Reply>(*stream.recv, protocol::kSendToPeerBiReplyCap);
    co_return co_await std::move(reading);
}

}  // namespace detail

// Fails with the transport's or framing's text, "expected <reply type>, got
// <type>", "payload too large: N bytes (max 10485760)" or `timeout_text`
// once `limit` has passed.
template <class Reply, class Request>
boost::asio::awaitable<Reply> request_on(transport::Connection conn, protocol::MessageType request_type,
                                         Request request, protocol::MessageType reply_type,
                                         std::shared_ptr<runtime::Clock> clock,
                                         std::chrono::milliseconds limit = kRequestLimit,
                                         std::string timeout_text = kRequestTimedOut) {
    auto exchanging = runtime::with_timeout(
        *clock, limit, detail::request_exchange<Reply>(std::move(conn), request_type, std::move(request), reply_type),
        std::move(timeout_text));
    co_return co_await std::move(exchanging);
}

// How far a push got when it failed; fan-outs treat the steps differently.
enum class PushStep { open, write, finish };

struct PushFailure {
    PushStep step = PushStep::open;
    std::string error;
};

// A frame body encoded once and written to every recipient of a fan-out.
struct EncodedPush {
    protocol::MessageType type{};
    std::shared_ptr<const std::string> body;

    template <class T>
    static EncodedPush of(protocol::MessageType type, const T& payload) {
        return {type, std::make_shared<const std::string>(protocol::encode_payload(payload))};
    }
};

// Opens a one-way stream on `conn`, writes the frame and finishes the
// stream, all within kPushLimit. None on success.
boost::asio::awaitable<std::optional<PushFailure>> try_push_on(transport::Connection conn, EncodedPush push,
                                                               std::shared_ptr<runtime::Clock> clock);

// The same, failing with the step's error text ("push timed out (10s)" for time).
boost::asio::awaitable<void> push_on(transport::Connection conn, EncodedPush push,
                                     std::shared_ptr<runtime::Clock> clock);

// ----- over the network front: the connection found by get_connection -----

// What get_connection and the other outbound operations read of `net`.
// They take it by reference and start lazily: keep it in a local that
// outlives the awaited call, never a temporary.
Outbound outbound_of(const Network& net);

// One request to `peer` and its typed reply, the reply read under 10 MiB;
// the exchange on the connection is bounded by kRequestLimit. Fails with
// get_connection's error or request_on's, unchanged.
template <class Reply, class Request>
boost::asio::awaitable<Reply> send_to_peer_bi(const Network& net, NodeId peer, protocol::MessageType request_type,
                                              Request request, protocol::MessageType reply_type) {
    const Outbound out = outbound_of(net);
    auto connecting = get_connection(out, peer);
    auto conn = co_await std::move(connecting);
    auto requesting = request_on<Reply>(std::move(conn), request_type, std::move(request), reply_type, net.clock);
    co_return co_await std::move(requesting);
}

// One push to `peer` on a one-way stream; a failure to finish is an error too.
template <class T>
boost::asio::awaitable<void> send_to_peer_uni(const Network& net, NodeId peer, protocol::MessageType type,
                                              const T& payload) {
    auto encoded = EncodedPush::of(type, payload);
    const Outbound out = outbound_of(net);
    auto connecting = get_connection(out, peer);
    auto conn = co_await std::move(connecting);
    auto pushing = push_on(std::move(conn), std::move(encoded), net.clock);
    co_await std::move(pushing);
}

// The replication cycle's request: connecting and the exchange together
// within kReplicationRequestLimit, else "replication request timed out".
boost::asio::awaitable<protocol::ReplicationResponsePayload> send_replication_request(
    const Network& net, NodeId peer, protocol::ReplicationRequestPayload request);

}  // namespace nimbrel::network
