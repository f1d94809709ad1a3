// Anchor probes. As the anchor, the request goes on unchanged to the named
// witness over its mesh link and the witness's answer comes back; as the
// witness, the node dials the candidate's address from its own endpoint. The
// manager's lock covers only the duplicate guard and the look-up: the 20 s
// exchange and the 15 s dial run without it, and each sender has one probe
// in flight at most, with a bound on all of them.
#include <optional>

#include "nimbrel/connection/address_request.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::AnchorProbeRequestPayload;
using protocol::AnchorProbeResultPayload;
using protocol::MessageType;
using types::NodeId;

namespace {

auto log() { return util::logger("handlers"); }

inline constexpr std::chrono::seconds kWitnessExchangeLimit{20};
inline constexpr std::uint64_t kProbeResultCap = 4096;

asio::awaitable<AnchorProbeResultPayload> ask_witness(transport::Connection conn, AnchorProbeRequestPayload request) {
    auto opening = connection::open_request(std::move(conn), MessageType::AnchorProbeRequest, std::move(request));
    auto stream = co_await std::move(opening);
    auto typing = protocol::read_reply_type(*stream.recv, protocol::reply_checks::kAnchorProbeFromWitness);
    co_await std::move(typing);
    auto reading = protocol::read_payload<AnchorProbeResultPayload>(*stream.recv, kProbeResultCap);
    co_return co_await std::move(reading);
}

asio::awaitable<bool> cold_connect(runtime::Clock& clock, transport::Endpoint endpoint,
                                   const AnchorProbeRequestPayload& request) {
    if (!endpoint || !storage::parse_socket_addr(request.target_addr)) co_return false;
    auto target = connection::dial_addr_from_text(request.candidate, request.target_addr);
    if (!target) co_return false;
    try {
        auto dialling = connection::connect_to_unlocked(clock, std::move(endpoint), std::move(*target));
        auto conn = co_await std::move(dialling);
        conn.close(0, "");
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return false;
    } catch (const std::exception& e) {
        log()->debug("Anchor probe: cold connect failed candidate={} error={}", types::id_to_hex(request.candidate),
                     e.what());
        co_return false;
    }
}

}  // namespace

asio::awaitable<void> handle_anchor_probe_request(RequestCall call, std::shared_ptr<PeerServices> services) {
    const auto request = protocol::decode_payload<AnchorProbeRequestPayload>(call.body.text());
    const NodeId& sender = call.origin.peer;
    AnchorProbeResultPayload answer{request.probe_id, false, std::nullopt};
    std::shared_ptr<runtime::Clock> clock;
    transport::Endpoint endpoint;
    std::optional<transport::Connection> witness_conn;
    bool witness_role = false;
    bool duplicate = false;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        clock = m->clock;
        const std::uint64_t now = m->now_ms();
        // A time recorded after now (the wall clock stepped back) counts as old.
        const auto seen_at = m->seen_probe_ids.recorded_at(request.probe_id);
        duplicate = seen_at && *seen_at <= now && now - *seen_at < connection::SeenIds::kWindowMs;
        if (!duplicate) {
            m->seen_probe_ids.record(request.probe_id, now);
            if (request.witness == m->our_node_id) {
                witness_role = true;
                endpoint = m->endpoint;
            } else if (auto it = m->connections.find(request.witness); it != m->connections.end()) {
                witness_conn = it->second.conn;
            }
        }
    }

    if (witness_role) {
        log()->info("Anchor probe: we are witness, cold connecting candidate={} target_addr={}",
                    types::id_to_hex(request.candidate), request.target_addr);
        if (auto slot = connection::NatFilterProbeSlots::try_take(services->anchor_probes, sender)) {
            auto dialling = cold_connect(*clock, endpoint, request);
            answer.reachable = co_await std::move(dialling);
        }
    } else if (witness_conn) {
        // Only the candidate itself may ask to have its address tested.
        if (request.candidate != sender) {
            log()->debug("Anchor probe names another candidate, answering unreachable peer={} candidate={}",
                         types::id_to_hex(sender), types::id_to_hex(request.candidate));
        } else if (auto slot = connection::NatFilterProbeSlots::try_take(services->anchor_probes, sender)) {
            try {
                auto asking = runtime::timeout(*clock, kWitnessExchangeLimit, ask_witness(*witness_conn, request));
                auto relayed = co_await std::move(asking);
                if (relayed) answer = std::move(*relayed);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
            } catch (const std::exception&) {
                // Any failure of the witness is an unreachable candidate.
            }
        }
    }
    auto replying = write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::AnchorProbeResult, answer);
    co_await std::move(replying);
}

}  // namespace nimbrel::handlers
