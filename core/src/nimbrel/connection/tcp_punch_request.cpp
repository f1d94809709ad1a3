// The requesting side of a TCP punch: a connection to the holder (its mesh
// link or session, else a dial made for this exchange alone), one request,
// and the reply read under a small cap. Every wait is bounded, since the
// actor serves nothing else meanwhile.
#include "nimbrel/connection/tcp_punch_request.hpp"
#include "nimbrel/connection/request_stream.hpp"

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// These limits run one after another, not over the exchange as a whole. On a connection that
// already exists, opening the stream, sending, the reply's type and its payload can take 10 + 10 +
// 5 + 10 = 35 s, besides waits for the manager's lock. Without one, resolving and dialling add
// their own limits first.
constexpr std::chrono::milliseconds kResolveLimit{30'000};
constexpr std::chrono::milliseconds kReplyTypeLimit{5'000};
constexpr std::chrono::milliseconds kStepLimit{10'000};

// Returns a connection the manager already has, else resolves the holder's address and dials it.
// Nothing here enters a dialled connection in the manager's tables; it goes to the caller alone.
asio::awaitable<transport::Connection> holder_connection(const ManagerHandle& manager, ActorServices& services,
                                                         const NodeId& holder, runtime::Clock& clock) {
    std::optional<transport::Connection> existing;
    // Copied out under the lock, so that the dial below can run after the guard is gone.
    transport::Endpoint endpoint;
    {
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        existing = m->get_any_connection(holder);
        endpoint = m->endpoint;
    }
    // The optional may hold an empty connection handle, hence the second test; both cases go on to
    // resolving and dialling.
    if (existing && *existing) co_return std::move(*existing);
    auto resolving = runtime::with_timeout(clock, kResolveLimit, services.resolve_address_unlocked(manager, holder),
                                           "address resolution timed out (30s)");
    auto text = co_await std::move(resolving);
    if (!text) throw Error("No address for punch target");
    auto addr = dial_addr_from_text(holder, *text);
    if (!addr) throw Error("Invalid endpoint ID");
    auto dialling = runtime::with_timeout(clock, kDialLimit, services.connect_to_unlocked(endpoint, std::move(*addr)),
                                          "connect timed out (15s)");
    co_return co_await std::move(dialling);
}

// The payload is taken by value so that it lives in this coroutine's frame while the write is
// suspended; the stream is only referred to and must outlive the call.
asio::awaitable<void> send_request(protocol::SendStream& send, protocol::TcpPunchRequestPayload payload) {
    auto writing = protocol::write_typed_message(send, protocol::MessageType::TcpPunchRequest, payload);
    co_await std::move(writing);
    auto finishing = finish_request(send);
    co_await std::move(finishing);
}

}  // namespace

// An empty result means the holder answered, but with another message type or without success;
// failures to reach it or to read its reply are thrown instead. The reference arguments must stay
// valid until the awaiting ends.
asio::awaitable<std::optional<std::string>> tcp_punch_exchange(const ManagerHandle& manager, ActorServices& services,
                                                               const NodeId& holder, std::string browser_ip,
                                                               const types::PostId& post_id) {
    std::shared_ptr<runtime::Clock> clock;
    {
        // The block releases the lock before holder_connection takes it again. The shared pointer
        // keeps the clock alive for the time-outs that follow.
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
    }
    auto connecting = holder_connection(manager, services, holder, *clock);
    auto conn = co_await std::move(connecting);

    auto opening = runtime::with_timeout(*clock, kStepLimit, conn.open_bi(), "stream open timed out (10s)");
    auto stream = transport::to_protocol(co_await std::move(opening));
    // One limit covers both writing the request and finishing it.
    auto sending = runtime::with_timeout(*clock, kStepLimit,
                                         send_request(*stream.send, {std::move(browser_ip), post_id}),
                                         "TCP punch request timed out (10s)");
    co_await std::move(sending);

    auto typing = runtime::with_timeout(*clock, kReplyTypeLimit, protocol::read_message_type(*stream.recv),
                                        "TCP punch reply timed out (5s)");
    auto type = co_await std::move(typing);
    // Any other reply type is given up here with its payload unread.
    if (type != protocol::MessageType::TcpPunchResult) co_return std::nullopt;
    // The payload gets a fresh limit, so a reply may take up to 5 + 10 = 15 s after the request
    // has gone out.
    auto reading = runtime::with_timeout(
        *clock, kStepLimit, protocol::read_payload<protocol::TcpPunchResultPayload>(*stream.recv, kTcpPunchReplyMax),
        "TCP punch reply timed out (10s)");
    auto result = co_await std::move(reading);
    if (!result.success) co_return std::nullopt;
    co_return std::move(result.http_addr);
}

}  // namespace nimbrel::connection
