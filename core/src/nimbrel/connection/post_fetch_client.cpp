// The holder's connection, the request and the checked reply.
#include "nimbrel/connection/post_fetch_client.hpp"

#include <memory>
#include <string>
#include <utility>

#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

namespace {

// The error text below spells out the same 30 s by hand, so the two must change together.
constexpr std::chrono::milliseconds kResolveLimit{30'000};

auto log() { return util::logger("connection"); }

// Uses the connection at hand if it is usable, otherwise resolves an address and dials it.
// Failures leave as exceptions, never as an empty result, so post_fetch goes on without testing
// what it gets.
asio::awaitable<transport::Connection> holder_connection(const ManagerHandle& manager, ActorServices& services,
                                                         const NodeId& holder, runtime::Clock& clock,
                                                         std::optional<transport::Connection> existing,
                                                         transport::Endpoint endpoint) {
    if (existing && *existing) co_return std::move(*existing);
    auto resolving = runtime::with_timeout(clock, kResolveLimit, services.resolve_address_unlocked(manager, holder),
                                           "address resolution timed out (30s)");
    auto text = co_await std::move(resolving);
    if (!text) throw Error("No address for post holder");
    auto addr = dial_addr_from_text(holder, *text);
    if (!addr) throw Error("Invalid endpoint ID");
    // The dial has a limit of its own, separate from the one on resolving, so a slow resolution
    // does not eat into the time for connecting.
    auto dialling = runtime::with_timeout(clock, kDialLimit, services.connect_to_unlocked(endpoint, std::move(*addr)),
                                          "connect timed out (15s)");
    co_return co_await std::move(dialling);
}

}  // namespace

asio::awaitable<std::optional<protocol::SyncPost>> post_fetch_over(transport::Connection conn, runtime::Clock& clock,
                                                                   const types::PostId& post_id) {
    // The request, the reply's type and its body are timed separately at 10 s each, so a slow
    // exchange can last close to 30 s before it fails.
    auto requesting = runtime::with_timeout(
        clock, kPostFetchStepLimit,
        open_request(conn, protocol::MessageType::PostFetchRequest, protocol::PostFetchRequestPayload{post_id}),
        "post fetch request timed out (10s)");
    auto stream = co_await std::move(requesting);
    auto typing = runtime::with_timeout(clock, kPostFetchStepLimit, protocol::read_message_type(*stream.recv),
                                        "post fetch reply timed out (10s)");
    auto type = co_await std::move(typing);
    // The type is checked before the body is read, so another kind of message is never parsed as a
    // post. This is an empty result, not an error, like a reply without a post.
    if (type != protocol::MessageType::PostFetchResponse) co_return std::nullopt;
    auto reading = runtime::with_timeout(
        clock, kPostFetchStepLimit,
        protocol::read_payload<protocol::PostFetchResponsePayload>(*stream.recv, kReplyBodyMax),
        "post fetch reply timed out (10s)");
    auto reply = co_await std::move(reading);
    if (!reply.post) co_return std::nullopt;
    // A holder may answer with any post it likes; only the one asked for,
    // whose bytes give its id, is taken.
    if (reply.post->id != post_id || !content::verify_post_id(reply.post->id, reply.post->post)) {
        log()->debug("Fetched post refused peer={} post_id={}", types::id_to_hex(conn.remote_node_id()),
                     types::id_to_hex(post_id));
        co_return std::nullopt;
    }
    co_return std::move(reply.post);
}

asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const ManagerHandle& manager, ActorServices& services,
                                                              const NodeId& holder, const types::PostId& post_id) {
    // Filled under the lock and used after it is released. The shared pointer keeps the clock
    // alive for the steps below, which take it by reference.
    std::optional<transport::Connection> existing;
    transport::Endpoint endpoint;
    std::shared_ptr<runtime::Clock> clock;
    {
        // The guard ends with this block, so the manager is not locked during resolving, dialling
        // and fetching, which can take many seconds.
        auto locking = manager->lock();
        auto m = co_await std::move(locking);
        existing = m->get_any_connection(holder);
        endpoint = m->endpoint;
        clock = m->clock;
    }
    // Both values are moved because this is their last use; the clock stays in this frame, which
    // waits for the call to finish.
    auto connecting = holder_connection(manager, services, holder, *clock, std::move(existing), std::move(endpoint));
    auto conn = co_await std::move(connecting);

    auto fetching = post_fetch_over(std::move(conn), *clock, post_id);
    co_return co_await std::move(fetching);
}

}  // namespace nimbrel::connection
