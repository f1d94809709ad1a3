// Gathering, running and (in anchor_probe_state.cpp) counting the anchor's
// self-probe.
#include "nimbrel/connection/anchor_self_probe.hpp"
#include "nimbrel/connection/request_stream.hpp"

#include <algorithm>

#include "nimbrel/connection/address_rules.hpp"
#include "nimbrel/connection/relays.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/protocol/request_id.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;

// Lists the public endpoint addresses in their given order, with the UPnP address in front. If
// that address is already listed, it keeps its place and is not repeated: endpoints A and B with
// UPnP address C give C, A, B, while UPnP address B leaves A, B.
std::vector<std::string> probe_candidate_addresses(const std::vector<SocketAddr>& endpoint_addrs,
                                                   const std::optional<SocketAddr>& upnp_external_addr) {
    std::vector<std::string> out;
    for (const auto& addr : endpoint_addrs) {
        if (is_public_address(addr.address())) out.push_back(storage::socket_addr_text(addr));
    }
    if (upnp_external_addr) {
        auto text = storage::socket_addr_text(*upnp_external_addr);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.insert(out.begin(), std::move(text));
    }
    return out;
}

// Copies everything the probe needs out of the manager, so that the run afterwards needs no lock.
// None means that no probe can be made now: there is no storage, no reporter and stranger pair, no
// address to advertise, or no link to the reporter.
asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager& manager) {
    if (!manager.storage) co_return std::nullopt;
    storage::NodeIdSet connected;
    // The choice of a stranger is given the ids of all current mesh peers.
    for (const auto& [peer, entry] : manager.connections) connected.insert(peer);
    std::optional<storage::N2Stranger> pair;
    {
        auto getting = manager.storage->get();
        auto db = co_await std::move(getting);
        try {
            pair = db->random_n2_stranger(connected);
        } catch (const std::exception&) {
            // A failed choice is no probe, not a failed one.
        }
    }
    if (!pair) co_return std::nullopt;
    auto target = build_anchor_advertised_addr(manager);
    if (!target) co_return std::nullopt;
    // The reporter acts as the anchor and is asked over its existing mesh link; no new connection
    // is dialled for it.
    auto link = manager.connections.find(pair->reporter);
    if (link == manager.connections.end()) co_return std::nullopt;
    AnchorProbeData data;
    data.anchor = pair->reporter;
    data.anchor_conn = link->second.conn;
    data.target_addr = std::move(*target);
    // The stranger that the reporter knows becomes the witness named in the request.
    data.witness = pair->stranger;
    data.candidate = manager.our_node_id;
    std::vector<SocketAddr> endpoint_addrs;
    // Without an endpoint the list stays empty, and only the UPnP address, if there is one, is
    // offered.
    if (manager.endpoint) endpoint_addrs = manager.endpoint.direct_addresses();
    data.candidate_addresses = probe_candidate_addresses(endpoint_addrs, manager.upnp_external_addr);
    // Each gathering draws a fresh id, so two probes of the same anchor carry different ones.
    data.probe_id = protocol::random_request_id();
    co_return data;
}

protocol::AnchorProbeRequestPayload anchor_probe_request(const AnchorProbeData& data) {
    // The values are matched to the payload's fields by position, so this order must follow the
    // payload's declaration.
    return {data.target_addr, data.witness, data.candidate, data.candidate_addresses, data.probe_id};
}

namespace {

// Both parameters are references, so the caller must keep the stream and the request alive until
// the exchange ends.
asio::awaitable<bool> probe_exchange(protocol::BiStream& stream, const protocol::AnchorProbeRequestPayload& request) {
    auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::AnchorProbeRequest, request);
    co_await std::move(writing);
    auto finishing = finish_request(*stream.send);
    co_await std::move(finishing);
    // The reply's type is checked before the body is read, so an unexpected message fails here and
    // is not decoded as a probe result.
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kAnchorProbe);
    co_await std::move(typing);
    auto reading = protocol::read_payload<protocol::AnchorProbeResultPayload>(*stream.recv, kAnchorProbeResultMax);
    auto result = co_await std::move(reading);
    co_return result.reachable;  // its probe_id is not checked: the answer counts as given
}

// Turns the limited exchange's result into an outcome. No value means that time ran out and is
// reported as unreachable without an error: none gives reachable false and success false, while
// true gives both true.
AnchorProbeOutcome outcome_of(std::optional<bool> reachable) {
    const bool ok = reachable.value_or(false);
    return AnchorProbeOutcome{ok, std::nullopt, ok};
}

// Here `reachable` stays empty, which tells a broken exchange apart from an anchor that answered
// "not reachable".
AnchorProbeOutcome failed(const std::exception& e) { return AnchorProbeOutcome{std::nullopt, e.what(), false}; }

}  // namespace

// Runs the probe on a stream that is already open, so opening it is not counted in the limit. The
// stream and the request are held by value in this frame because the exchange only refers to them.
asio::awaitable<AnchorProbeOutcome> run_anchor_probe_on(runtime::Clock& clock, protocol::BiStream stream,
                                                        protocol::AnchorProbeRequestPayload request) {
    try {
        auto limited = runtime::timeout(clock, kAnchorProbeLimit, probe_exchange(stream, request));
        auto reachable = co_await std::move(limited);
        co_return outcome_of(reachable);
    } catch (const std::exception& e) {
        co_return failed(e);
    }
}

// Opens its own stream on the anchor's link and then probes as `run_anchor_probe_on` does.
// Ordinary errors, including a failure to open the stream, come back as an outcome with its error
// text.
asio::awaitable<AnchorProbeOutcome> run_anchor_probe_unlocked(runtime::Clock& clock, AnchorProbeData data) {
    auto request = anchor_probe_request(data);
    // Opening the stream counts against the same limit as the exchange.
    auto open_and_probe = [](transport::Connection conn,
                             protocol::AnchorProbeRequestPayload request) -> asio::awaitable<bool> {
        // The lambda captures nothing: the connection and the request arrive as parameters, which
        // live in the coroutine's frame, whereas captures would live in the lambda object.
        auto opening = conn.open_bi();
        auto stream = transport::to_protocol(co_await std::move(opening));
        // The stream and the request belong to this frame, which stays suspended here until the
        // exchange has finished with them.
        auto probing = probe_exchange(stream, request);
        co_return co_await std::move(probing);
    };
    try {
        auto limited = runtime::timeout(clock, kAnchorProbeLimit, open_and_probe(data.anchor_conn, std::move(request)));
        auto reachable = co_await std::move(limited);
        co_return outcome_of(reachable);
    } catch (const std::exception& e) {
        co_return failed(e);
    }
}

}  // namespace nimbrel::connection
