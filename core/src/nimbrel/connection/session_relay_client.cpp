// The session relay's first exchange on the requester's side.
#include "nimbrel/connection/session_relay_client.hpp"

#include <chrono>

#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// Asks a relay for a session with a target and hands back the stream the session then runs on.
// open_and_wait sends one SessionRelay frame on a fresh stream and waits for the relay's verdict
// on it. open_piped_session puts that whole exchange under a single limit, so the caller gets
// either an accepted stream or an error.
inline constexpr std::chrono::seconds kSessionRelayLimit{10};
inline constexpr std::uint64_t kRelayResultCap = 4096;

asio::awaitable<protocol::BiStream> open_and_wait(transport::Connection relay, protocol::SessionRelayPayload request) {
    auto opening = relay.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    // The sending half is not finished after this frame, because an accepted session goes on using
    // the same stream.
    auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::SessionRelay, request);
    co_await std::move(writing);
    // The reply's type has to be read before its payload, as both arrive in that order on the
    // stream.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kRelayIntroduce);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::RelayIntroduceResultPayload>(*stream.recv, kRelayResultCap);
    const auto result = co_await std::move(reading);
    // A refusal becomes an error with the relay's own reason, or the fixed text when it gave none.
    if (!result.accepted) throw Error(result.reject_reason.value_or("session relay refused"));
    co_return std::move(stream);
}

}  // namespace

asio::awaitable<protocol::BiStream> open_piped_session(runtime::Clock& clock, transport::Connection relay,
                                                       const protocol::RequestId& intro_id,
                                                       const types::NodeId& target) {
    auto limited = runtime::with_timeout(clock, kSessionRelayLimit,
                                         open_and_wait(std::move(relay), protocol::SessionRelayPayload{intro_id, target}),
                                         "session relay timed out");
    co_return co_await std::move(limited);
}

}  // namespace nimbrel::connection
