/*
 * Registers this node with an anchor by writing one message with its id and dialable addresses
 * over a mesh link or session that already exists; no connection is dialled here. The addresses
 * are gathered first, then the message is written under a time limit, and only then, if the node's
 * NAT filtering is still unknown, is the anchor asked to test it. A failed write fails the
 * registration, whereas a failed test is just logged. The overloads taking a Network build an
 * Outbound from it and forward to the ones that do the work.
 */
#include "nimbrel/network/anchor_register.hpp"

#include <algorithm>

#include "nimbrel/connection/nat_filter_probe.hpp"
#include "nimbrel/network/anchor_connect.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

// The stream is one-way and no answer is read, so success means the message was written and the
// stream finished, not that the anchor accepted it. Finishing comes last because it ends the
// sending side.
asio::awaitable<void> write_registration(transport::Connection conn, protocol::AnchorRegisterPayload payload) {
    auto opening = conn.open_uni();
    auto stream = transport::to_protocol(co_await std::move(opening));
    auto writing = protocol::write_typed_message(*stream, protocol::MessageType::AnchorRegister, payload);
    co_await std::move(writing);
    auto finishing = stream->finish();
    co_await std::move(finishing);
}

// A text already in the list stays where it is; it is neither repeated nor moved to the front.
void put_first(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.insert(list.begin(), text);
}

}  // namespace

asio::awaitable<bool> is_anchor_peer(const Outbound& out, NodeId peer) {
    // Without storage there is no record of anchors to consult, so no peer counts as one.
    if (!out.storage) co_return false;
    auto getting = out.storage->get();
    auto db = co_await std::move(getting);
    co_return db->is_peer_anchor(peer);
}

std::vector<std::string> anchor_register_addresses(const transport::EndpointAddr& current,
                                                   const std::optional<SocketAddr>& upnp_external,
                                                   const std::optional<std::string>& advertised) {
    std::vector<std::string> list = referral_request_addresses(current);
    // Each insertion goes to the front, so the entry that should lead is added last. With endpoint
    // addresses D1 and D2, UPnP U and advertised A, the list grows from D1, D2 to U, D1, D2 and
    // then to A, U, D1, D2.
    if (upnp_external) put_first(list, storage::socket_addr_text(*upnp_external));
    if (advertised) put_first(list, *advertised);
    return list;
}

asio::awaitable<void> send_anchor_register(const Outbound& out, NodeId anchor) {
    auto looking = out.conn->get_any_connection(anchor);
    auto conn = co_await std::move(looking);
    if (!conn) throw Error("anchor peer not connected (mesh or session)");
    auto asking_endpoint = out.conn->endpoint();
    const transport::Endpoint endpoint = co_await std::move(asking_endpoint);
    auto asking_upnp = out.conn->upnp_external_addr();
    const auto upnp_external = co_await std::move(asking_upnp);
    auto asking_advertised = out.conn->build_anchor_advertised_addr();
    const auto advertised = co_await std::move(asking_advertised);

    protocol::AnchorRegisterPayload payload;
    payload.node_id = out.node_id;
    // A missing endpoint does not stop the registration, unlike a referral request: an empty
    // address stands in, and the list then holds just the UPnP and advertised entries, if present.
    payload.addresses =
        anchor_register_addresses(endpoint ? endpoint.addr() : transport::EndpointAddr{}, upnp_external, advertised);
    auto writing = runtime::with_timeout(*out.clock, kAnchorRegisterLimit,
                                         write_registration(std::move(*conn), std::move(payload)),
                                         "anchor registration timed out");
    co_await std::move(writing);
    out.conn->touch_session_if_exists(anchor);
    log()->debug("Registered with anchor anchor={}", types::id_to_hex(anchor));

    auto reading = out.conn->nat_filtering();
    // The test is made only while the verdict is open, so registering again after it is known
    // costs no further probe.
    if (co_await std::move(reading) != types::NatFiltering::Unknown) co_return;
    try {
        auto probing = request_nat_filter_probe(out, anchor);
        co_await std::move(probing);
    } catch (const std::exception& e) {
        // A cancellation must travel on to stop the task; logged like an ordinary probe failure,
        // it would let the coroutine finish as if nothing had happened.
        if (runtime::is_cancellation(e)) throw;
        log()->debug("NAT filter probe request failed error={}", e.what());
    }
}

asio::awaitable<void> request_nat_filter_probe(const Outbound& out, NodeId anchor) {
    // The qualifier picks the function in the connection namespace, which does the work; the same
    // name here only unpacks `out`.
    auto probing = connection::request_nat_filter_probe(*out.clock, *out.conn, anchor);
    co_await std::move(probing);
}

asio::awaitable<bool> is_anchor_peer(Network& net, NodeId peer) {
    const Outbound out = outbound_of(net);  // outlives the call that refers to it
    auto asking = is_anchor_peer(out, peer);
    co_return co_await std::move(asking);
}

asio::awaitable<void> send_anchor_register(Network& net, NodeId anchor) {
    const Outbound out = outbound_of(net);  // outlives the call that refers to it
    auto registering = send_anchor_register(out, anchor);
    co_await std::move(registering);
}

asio::awaitable<void> request_nat_filter_probe(Network& net, NodeId anchor) {
    const Outbound out = outbound_of(net);  // outlives the call that refers to it
    auto probing = request_nat_filter_probe(out, anchor);
    co_await std::move(probing);
}

}  // namespace nimbrel::network
