// Both sides of the NAT filter probe.
#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/connection/request_stream.hpp"

#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using protocol::MessageType;
using types::NodeId;

namespace {

// Runs both ends of a reachability test that travels over one bidirectional stream. The asking
// side writes a request naming itself, finishes its half, then reads a single boolean and turns it
// into a verdict stored through the handle. The answering side takes a slot, dials the observed
// address from a throwaway endpoint and writes the outcome back on the stream the request came in
// on. Errors on the asking side propagate before any verdict is set, whereas a failed dial on the
// answering side becomes a plain false.
auto net_log() { return util::logger("network"); }
auto log() { return util::logger("connection"); }

// The write is awaited to its end before the stream is finished, so the finish can't overtake the
// request. `payload` lives in this coroutine's frame and therefore outlasts the write that uses
// it.
asio::awaitable<void> send_request(protocol::SendStream& send, const NodeId& our_node_id) {
    const protocol::NatFilterProbePayload payload{our_node_id};
    auto writing = protocol::write_typed_message(send, MessageType::NatFilterProbe, payload);
    co_await std::move(writing);
    auto finishing = finish_request(send);
    co_await std::move(finishing);
}

// The type comes off the stream ahead of the payload, so the two reads can't be swapped. A wrong
// reply surfaces as an error and never as false, which would be taken for a verdict. The payload
// read is bounded by kNatFilterProbeMax.
asio::awaitable<bool> read_result(protocol::RecvStream& recv) {
    auto typing = protocol::read_reply_type(recv, protocol::reply_checks::kNatFilterProbe);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::NatFilterProbeResultPayload>(recv, kNatFilterProbeMax);
    auto result = co_await std::move(reading);
    co_return result.reachable;
}

// Both the refusals and the real outcome go out through here. A write or finish error is left to
// propagate, which makes it the failure the handlers below report to their caller.
asio::awaitable<void> answer(protocol::SendStream& send, bool reachable) {
    const protocol::NatFilterProbeResultPayload payload{reachable};
    auto writing = protocol::write_typed_message(send, MessageType::NatFilterProbeResult, payload);
    co_await std::move(writing);
    auto finishing = send.finish();
    co_await std::move(finishing);
}

// Takes the stream and the id by value: the coroutine frame then owns both halves while
// send_request and read_result work on references to them, even when a timeout wrapper is what
// runs it.
asio::awaitable<bool> send_then_read(protocol::BiStream stream, NodeId our_node_id) {
    auto sending = send_request(*stream.send, our_node_id);
    co_await std::move(sending);
    net_log()->info("NAT filter probe request sent, waiting for response (up to 10s)");
    auto reading = read_result(*stream.recv);
    co_return co_await std::move(reading);
}

// `conn` is a by-value parameter, so the connection object stays alive in this frame for the whole
// exchange and not just for the opening of the stream.
asio::awaitable<bool> open_then_probe(transport::Connection conn, NodeId our_node_id) {
    auto opening = conn.open_bi();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto probing = send_then_read(std::move(stream), our_node_id);
    co_return co_await std::move(probing);
}

}  // namespace

// The whole exchange, the request's write included, is under the one limit:
// an anchor that takes the request slowly holds the caller no longer.
asio::awaitable<bool> request_nat_filter_probe_on(runtime::Clock& clock, protocol::BiStream stream,
                                                  const NodeId& our_node_id) {
    // The id is copied into the inner coroutine's frame by this call, so the exchange doesn't
    // depend on the caller's reference.
    auto waiting = runtime::with_timeout(clock, kNatFilterReplyLimit, send_then_read(std::move(stream), our_node_id),
                                         "NAT filter probe response timed out after 10s");
    co_return co_await std::move(waiting);
}

// The two awaits on the handle run before the limit starts, so a call can take longer than 10 s in
// all. An exception from any step leaves the coroutine ahead of set_nat_filtering.
asio::awaitable<types::NatFiltering> request_nat_filter_probe(runtime::Clock& clock, ConnHandle& handle,
                                                              const NodeId& anchor) {
    auto looking = handle.get_any_connection(anchor);
    auto conn = co_await std::move(looking);
    if (!conn) throw Error("no connection to anchor");
    auto asking = handle.our_node_id();
    const NodeId ours = co_await std::move(asking);
    net_log()->info("Sending NAT filter probe request anchor={}", types::id_to_hex(anchor));
    // From the stream's opening: an anchor that grants no stream counts as
    // one that never answers.
    auto probing = runtime::with_timeout(clock, kNatFilterReplyLimit, open_then_probe(std::move(*conn), ours),
                                         "NAT filter probe response timed out after 10s");
    const bool reachable = co_await std::move(probing);
    // PortRestricted means only that the anchor did not report success: its false also covers a
    // request it answered without dialling, for instance when it had no observed address.
    const auto verdict = reachable ? types::NatFiltering::Open : types::NatFiltering::PortRestricted;
    handle.set_nat_filtering(verdict);
    net_log()->info("NAT filtering determined via anchor probe filtering={} reachable={}", types::to_text(verdict),
                    reachable);
    handle.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection,
                        "NAT filtering: " + std::string(types::to_text(verdict)) + " (anchor probe)");
    co_return verdict;
}

// Gives one boolean for the dial, but throws when no dial could be tried. Once the endpoint is
// bound, both the early exit and the normal path have to pass through a close.
asio::awaitable<bool> probe_from_different_port(const asio::any_io_executor& executor, runtime::Clock& clock,
                                                types::SocketAddr observed, const NodeId& requester) {
    auto temporary = transport::Endpoint::bind_temporary(executor);
    // The endpoint is bound by now, so this path closes it before throwing.
    if (!transport::is_valid_public_key(requester)) {
        auto closing = temporary.close();
        co_await std::move(closing);
        throw Error("invalid public key for the requester");
    }
    transport::EndpointAddr target{requester, {}};
    // The observed address is the only one inserted, so the dial is aimed at the place the
    // requester was seen at.
    target.direct_addresses.insert(observed);
    std::optional<transport::Connection> conn;
    // co_await is not allowed inside a catch handler, so the handler only logs and clears, and the
    // close that both outcomes need stands after the block.
    try {
        // The 2 s limit is given to the dial itself and also to the timer around it, so the wait
        // is bounded even if the connect call does not end by its own limit.
        auto dialling = runtime::timeout(clock, kNatFilterDialLimit,
                                         temporary.connect(std::move(target), transport::kAlpn,
                                                           transport::DialOptions{kNatFilterDialLimit}));
        conn = co_await std::move(dialling);
    } catch (const std::exception& e) {
        // A refused or failed dial: not reachable.
        log()->debug("NAT filter probe: dial failed error={}", e.what());
        conn.reset();
    }
    // Both tests are needed: the optional may be empty, and a Connection that is present may still
    // convert to false. The result is taken before the endpoint is closed.
    const bool reachable = conn.has_value() && static_cast<bool>(*conn);
    // The connection carries nothing; it goes with the endpoint.
    auto closing = temporary.close();
    co_await std::move(closing);
    co_return reachable;
}

// Has three ways out: false without an observed address, a reset without a slot, and otherwise the
// outcome of a dial. The address check comes first, so a request that can't be probed uses up no
// slot.
asio::awaitable<void> handle_nat_filter_probe(const asio::any_io_executor& executor, runtime::Clock& clock,
                                              protocol::SendStream& send, const NodeId& requester,
                                              std::optional<types::SocketAddr> observed,
                                              const std::shared_ptr<NatFilterProbeSlots>& slots) {
    const std::string peer_hex = types::id_to_hex(requester);
    if (!observed) {
        log()->info("NAT filter probe: no observed address, returning unreachable peer={}", peer_hex);
        auto answering = answer(send, false);
        co_return co_await std::move(answering);
    }
    bool reachable = false;
    // The slot is a local, held until this coroutine ends, the writing of the answer included.
    // With the default limit of 8, a ninth requester is turned away while eight are held, and so
    // is a second request from a peer whose first is still running.
    auto slot = NatFilterProbeSlots::try_take(slots, requester);
    if (!slot) {
        // Over the limits nothing was probed: a "false" would leave the
        // requester sure of a filtering it does not have. A reset leaves it
        // unknown, to be asked again at its next registration.
        log()->debug("NAT filter probe: over the limit, resetting the request peer={}", peer_hex);
        send.reset(0);
        co_return;
    }
    log()->info("NAT filter probe: testing reachability from different port peer={} observed={}", peer_hex,
                storage::socket_addr_text(*observed));
    // `reachable` keeps its initial false if the probe throws, and the answer is sent after the
    // block, where awaiting is allowed again.
    try {
        auto probing = probe_from_different_port(executor, clock, *observed, requester);
        reachable = co_await std::move(probing);
    } catch (const std::exception& e) {
        log()->debug("NAT filter probe: test failed error={}", e.what());
    }
    log()->info("NAT filter probe result — sending response peer={} reachable={}", peer_hex, reachable);
    auto answering = answer(send, reachable);
    co_await std::move(answering);
    log()->info("NAT filter probe response sent peer={}", peer_hex);
}

// Compares the id in the request with the one the connection proved, before any slot is taken or
// address dialled. Past the check the two are equal, and the authenticated one is passed on.
asio::awaitable<void> handle_nat_filter_probe(const asio::any_io_executor& executor, runtime::Clock& clock,
                                              protocol::SendStream& send,
                                              const protocol::NatFilterProbePayload& request,
                                              const NodeId& authenticated_peer,
                                              std::optional<types::SocketAddr> observed,
                                              const std::shared_ptr<NatFilterProbeSlots>& slots) {
    if (request.node_id != authenticated_peer) {
        log()->debug("NAT filter probe: request names another node, returning unreachable peer={} named={}",
                     types::id_to_hex(authenticated_peer), types::id_to_hex(request.node_id));
        auto answering = answer(send, false);
        co_return co_await std::move(answering);
    }
    auto handling = handle_nat_filter_probe(executor, clock, send, authenticated_peer, std::move(observed), slots);
    co_await std::move(handling);
}

}  // namespace nimbrel::connection
