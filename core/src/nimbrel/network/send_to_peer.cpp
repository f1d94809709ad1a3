// The one-way push to one connection.
#include "nimbrel/network/send_to_peer.hpp"

#include <exception>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

// `step` names the stage under way and moves on only once the previous stage has succeeded. It is
// shared with try_push_on, which still needs to read it after this coroutine has ended by an error
// or a timeout.
asio::awaitable<void> push_steps(transport::Connection conn, EncodedPush push, std::shared_ptr<PushStep> step) {
    auto opening = conn.open_uni();
    auto send = transport::to_protocol(co_await std::move(opening));
    *step = PushStep::write;
    // A view, not a copy: the bytes belong to `push`, a by-value parameter that keeps the shared
    // body alive until the write is done.
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(push.body->data()),
                                             push.body->size());
    auto writing = protocol::write_frame(*send, push.type, body);
    co_await std::move(writing);
    *step = PushStep::finish;
    auto finishing = send->finish();
    co_await std::move(finishing);
}

}  // namespace

asio::awaitable<std::optional<PushFailure>> try_push_on(transport::Connection conn, EncodedPush push,
                                                        std::shared_ptr<runtime::Clock> clock) {
    // Starts at open, so a failure before the stream exists is reported as an open failure.
    auto step = std::make_shared<PushStep>(PushStep::open);
    std::optional<PushFailure> failure;
    try {
        auto pushing = runtime::with_timeout(*clock, kPushLimit, push_steps(std::move(conn), std::move(push), step),
                                             "push timed out (10s)");
        co_await std::move(pushing);
    } catch (const std::exception& e) {
        // The caller being cancelled is no failure of the push: it goes on up.
        if (runtime::is_cancellation(e)) throw;
        // Pairs the last stage entered with the error text: a peer that stops reading during the
        // write gives step write and "push timed out (10s)".
        failure = PushFailure{*step, e.what()};
    }
    co_return failure;
}

asio::awaitable<protocol::ReplicationResponsePayload> send_replication_request(
    const Network& net, NodeId peer, protocol::ReplicationRequestPayload request) {
    // One limit over connecting and the exchange: the exchange's own would
    // fall due at the same moment and race this one's text.
    auto body = [](const Network& net, NodeId peer,
                   protocol::ReplicationRequestPayload request) -> asio::awaitable<protocol::ReplicationResponsePayload> {
        // Lives in this coroutine's frame, so the reference given to get_connection stays valid
        // until the connection is found.
        const Outbound out = outbound_of(net);
        auto connecting = get_connection(out, peer);
        auto conn = co_await std::move(connecting);
        auto exchanging = detail::request_exchange<protocol::ReplicationResponsePayload>(
            std::move(conn), protocol::MessageType::ReplicationRequest, std::move(request),
            protocol::MessageType::ReplicationResponse);
        co_return co_await std::move(exchanging);
    };
    // The lambda captures nothing and gets its inputs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would stay in the lambda object. `net` is still a
    // reference and must outlive the call.
    auto sending = body(net, peer, std::move(request));
    // Time spent connecting reduces what is left for the exchange: 4 s to connect leaves 6 s of
    // the 10.
    auto limited = runtime::with_timeout(*net.clock, kReplicationRequestLimit, std::move(sending),
                                         "replication request timed out");
    co_return co_await std::move(limited);
}

asio::awaitable<void> push_on(transport::Connection conn, EncodedPush push, std::shared_ptr<runtime::Clock> clock) {
    auto pushing = try_push_on(std::move(conn), std::move(push), std::move(clock));
    auto failure = co_await std::move(pushing);
    // Only the text survives; the failed step is dropped, so a caller that must tell a failed
    // finish from a failed write needs try_push_on.
    if (failure) throw Error(failure->error);
}

}  // namespace nimbrel::network
