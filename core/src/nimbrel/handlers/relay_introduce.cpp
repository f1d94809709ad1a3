// The introduction case in its three roles, the relay's forward to the
// target or along a chain, and the target's punch back to the requester.
// The manager's lock covers only the duplicate guard and the collection of
// what each role needs; every forward, reply and punch happens without it.
#include "nimbrel/handlers/relay_introduce.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/connection/hole_punch.hpp"
#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/connection/request_stream.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;
using protocol::RelayIntroducePayload;
using protocol::RelayIntroduceResultPayload;
using types::NodeId;

bool is_usable_peer_addr(const types::SocketAddr& addr) {
    const auto ip = addr.address();
    if (ip.is_v6()) {
        const auto v6 = ip.to_v6();
        return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_link_local();
    }
    const auto b = ip.to_v4().to_bytes();
    if (b[0] == 127) return false;
    if (ip.to_v4().is_unspecified()) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
    return true;
}

std::vector<std::string> claimed_addresses(const std::vector<std::string>& claimed, bool loopback_peer) {
    constexpr std::size_t kMaxClaimedAddresses = 16;
    std::vector<std::string> out;
    for (const auto& text : claimed) {
        // The limit counts accepted addresses, not texts read: unusable or repeated entries ahead
        // of a good one do not use up its place.
        if (out.size() == kMaxClaimedAddresses) break;
        const auto parsed = storage::parse_socket_addr(text);
        if (!parsed) continue;
        // A loopback peer gains loopback addresses only; link-local and the other refused ranges
        // stay refused for it too.
        if (!is_usable_peer_addr(*parsed) && !(loopback_peer && parsed->address().is_loopback())) continue;
        auto canonical = storage::socket_addr_text(*parsed);
        // Compared after conversion to canonical text, so two spellings of one address take one
        // place.
        if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
    }
    return out;
}

namespace {

auto log() { return util::logger("handlers"); }

std::string short_hex(const NodeId& id) { return types::id_to_hex(id).substr(0, 8); }

// Adding C to [A, B] gives [C, A, B], while adding B changes nothing, not even the order. The
// comparison is by text, so callers pass the output of socket_addr_text to match other canonical
// entries.
void put_in_front_once(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.insert(list.begin(), text);
}

// Everything the punch back needs, copied under the lock.
struct PunchBack {
    NodeId requester{};
    std::vector<std::string> requester_addresses;
    // Kept so that the punch can take the lock again later, for the connect guard and for adding
    // the session.
    connection::ManagerHandle manager;
    transport::Endpoint endpoint;
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<runtime::Clock> clock;
    connection::ExchangeSelf self;
    types::NatProfile own;
    types::NatProfile theirs;
    // The requester's NAT profile as the request claimed it: stored only
    // once the punched connection has proved the requester's key.
    bool store_profile = false;
};

// `slot` is held for the whole punch.
asio::awaitable<void> punch_back_to_requester(PunchBack job, [[maybe_unused]] connection::NatFilterProbeSlots::Slot slot) {
    // Declared outside the block so that it outlives the lock and covers the rest of the
    // coroutine. No guard means the attempt may not begin, and the punch ends there.
    std::optional<connection::PendingConnectGuard> guard;
    {
        auto locking = job.manager->lock();
        auto m = co_await std::move(locking);
        guard = m->try_begin_connect(job.requester);
    }
    if (!guard) co_return;
    auto punching = connection::hole_punch_with_scanning(connection::endpoint_dialer(job.endpoint, job.clock),
                                                         job.requester, job.requester_addresses, job.own, job.theirs);
    auto conn = co_await std::move(punching);
    if (!conn) co_return;
    // The connection proved the requester's key: its claimed profile may
    // stand, also for a requester this node has never recorded.
    if (job.store_profile) {
        auto getting = job.storage->get();
        auto db = co_await std::move(getting);
        try {
            // Both writes go in one transaction: the peer is added first so that the profile has a
            // record to belong to. A failure is dropped and costs only the stored profile; the
            // session is still set up.
            db->transaction([&] {
                db->add_peer(job.requester, job.clock->now_ms());
                db->set_peer_nat_profile(job.requester, job.theirs);
            });
        } catch (const std::exception&) {
        }
    }
    std::optional<types::SocketAddr> session_addr;
    for (const auto& text : job.requester_addresses) {
        auto parsed = storage::parse_socket_addr(text);
        if (parsed && is_usable_peer_addr(*parsed)) {
            session_addr = parsed;
            break;
        }
    }
    transport::Connection session;
    {
        auto locking = job.manager->lock();
        auto m = co_await std::move(locking);
        // Looked up again because the lock was free during the punch: if a mesh connection to the
        // requester has appeared meanwhile, it stands and no session is added.
        if (m->connections.count(job.requester) != 0) co_return;
        m->add_session(job.requester, *conn, session_addr, types::SessionReachMethod::Holepunch);
        m->mark_reachable(job.requester);
        m->log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Relay,
                        "Target-side hole punch succeeded to " + short_hex(job.requester), job.requester);
        // The exchange uses the connection held in the session table, copied out so that it can go
        // on after the lock is released. Without an entry there is nothing to exchange on.
        auto it = m->sessions.find(job.requester);
        if (it == m->sessions.end()) co_return;
        session = it->second.conn;
    }
    try {
        auto exchanging = connection::initial_exchange_connect(*job.clock, session, *job.storage, job.requester,
                                                               std::move(job.self));
        co_await std::move(exchanging);
    } catch (const std::exception& e) {
        // A failed exchange is only logged; the session added above is not taken back here.
        log()->debug("Punch-back initial exchange failed peer={} error={}", types::id_to_hex(job.requester), e.what());
    }
}

// One forward on a new stream of `conn`, within the reply limit.
asio::awaitable<RelayIntroduceResultPayload> send_on(transport::Connection conn, RelayIntroducePayload request,
                                                     protocol::ReplyCheck check) {
    auto opening = connection::open_request(std::move(conn), MessageType::RelayIntroduce, std::move(request));
    auto stream = co_await std::move(opening);
    // The reply's type is checked against what this kind of forward may receive before its payload
    // is read and decoded.
    auto typing = protocol::read_reply_type(*stream.recv, check);
    co_await std::move(typing);
    auto reading = protocol::read_payload<RelayIntroduceResultPayload>(*stream.recv, protocol::kCap64MiB);
    co_return co_await std::move(reading);
}

asio::awaitable<RelayIntroduceResultPayload> send_limited(runtime::Clock& clock, transport::Connection conn,
                                                          RelayIntroducePayload request, protocol::ReplyCheck check) {
    // One limit spans the whole forward: opening the stream, sending the request and reading the
    // reply.
    auto limited = runtime::with_timeout(clock, kReplyLimit, send_on(std::move(conn), std::move(request), check),
                                         "relay forward timed out");
    co_return co_await std::move(limited);
}

asio::awaitable<RelayIntroduceResultPayload> forward_relay_introduce(runtime::Clock& clock, transport::Connection conn,
                                                                     RelayIntroducePayload request,
                                                                     bool relay_available,
                                                                     std::optional<types::SocketAddr> target_addr) {
    auto sending = send_limited(clock, std::move(conn), std::move(request),
                                protocol::reply_checks::kRelayIntroduceForwarded);
    auto result = co_await std::move(sending);
    // Whatever the target reported, the requester learns whether this node has room for a relay
    // pipe. The address this node holds for the target is put first unless the target already
    // listed it.
    result.relay_available = relay_available;
    if (target_addr) put_in_front_once(result.target_addresses, storage::socket_addr_text(*target_addr));
    co_return result;
}

// Holds a copy of the connection, so the chain can be walked after the lock is gone.
struct ChainCandidate {
    NodeId peer{};
    transport::Connection conn;
};

using ForwardResult = std::variant<std::monostate, std::string, RelayIntroduceResultPayload>;

// Asks the candidates one after another and stops at the first acceptance. Otherwise the last
// attempt decides: a refusal followed by an error gives the error text, an error followed by a
// refusal gives the refusal. With no candidates the outcome stays empty. Each candidate has its
// own reply limit, so the waits add up.
asio::awaitable<ForwardResult> forward_along_chain(runtime::Clock& clock, std::vector<ChainCandidate> candidates,
                                                   RelayIntroducePayload request, bool relay_available) {
    ForwardResult outcome;
    // The caller must pass a ttl above 0, as 0 would wrap to 255. Lowered once before the loop, so
    // every candidate gets the same value: 3 arrives, 2 goes out to each.
    request.ttl = static_cast<std::uint8_t>(request.ttl - 1);
    for (auto& candidate : candidates) {
        try {
            auto sending = send_limited(clock, candidate.conn, request, protocol::reply_checks::kRelayIntroduceFromChain);
            auto result = co_await std::move(sending);
            result.relay_available = relay_available;
            // Read before the result is moved into the outcome.
            const bool accepted = result.accepted;
            outcome = std::move(result);
            if (accepted) break;
        } catch (const std::exception& e) {
            outcome = std::string(e.what());
        }
    }
    co_return outcome;
}

}  // namespace

// Decodes the request, refuses a repeated id, then acts either as the target or as a relay. What
// either role needs is copied while the lock is held; after m.unlock() only those copies may be
// used.
asio::awaitable<void> handle_relay_introduce(RequestCall call, std::shared_ptr<PeerServices> services) {
    const auto request = protocol::decode_payload<RelayIntroducePayload>(call.body.text());
    const NodeId& sender = call.origin.peer;
    log()->debug("Received relay introduce peer={} target={} requester={} ttl={}", types::id_to_hex(sender),
                 types::id_to_hex(request.target), types::id_to_hex(request.requester), request.ttl);
    auto locking = call.origin.manager->lock();
    auto m = co_await std::move(locking);
    const std::shared_ptr<runtime::Clock> clock = m->clock;
    const std::uint64_t now = m->now_ms();

    // A time recorded after now (the wall clock stepped back) is no duplicate.
    const auto seen_at = m->seen_intro_ids.recorded_at(request.intro_id);
    // An id counts as repeated while its age is below the window; at exactly kWindowMs it is new
    // again. This also stops a request that comes back to this node along a chain.
    if (seen_at && *seen_at <= now && now - *seen_at < connection::SeenIds::kWindowMs) {
        const auto refusal = RelayIntroduceResultPayload::refusal(request.intro_id, protocol::kDuplicateIntro);
        // The lock is still held while this refusal is written, hence a limit of its own,
        // kLockedReplyLimit.
        auto replying =
            write_reply_within(*clock, kLockedReplyLimit, *call.stream.send, MessageType::RelayIntroduceResult, refusal);
        co_await std::move(replying);
        co_return;
    }
    // Recorded under the same lock as the check, so two copies arriving together cannot both pass.
    // It is recorded before the outcome is known: a retry under the same id within the window is
    // refused even if the first try failed.
    m->seen_intro_ids.record(request.intro_id, now);

    if (request.target == m->our_node_id) {
        std::vector<std::string> addresses;
        if (m->endpoint) {
            for (const auto& a : m->endpoint.direct_addresses()) {
                if (is_usable_peer_addr(a)) addresses.push_back(storage::socket_addr_text(a));
            }
        }
        // The external address from UPnP leads the list unless a direct address already has the
        // same text.
        if (m->upnp_external_addr) put_in_front_once(addresses, storage::socket_addr_text(*m->upnp_external_addr));
        PunchBack job;
        job.requester = request.requester;
        // The loopback exception follows the connection that brought this request in.
        job.requester_addresses = claimed_addresses(request.requester_addresses,
                                                     call.origin.conn.remote_address().address().is_loopback());
        job.manager = call.origin.manager;
        job.endpoint = m->endpoint;
        job.storage = m->storage;
        job.clock = clock;
        job.self.node_id = m->our_node_id;
        job.self.nat_type = m->nat_type;
        job.self.http_capable = m->http_capable;
        job.self.http_addr = m->http_addr;
        job.own = m->our_nat_profile();
        // One of the two texts is enough to use the claimed profile; the missing one is then
        // parsed as empty text. Only with neither is the stored profile read, and then there is
        // nothing new to store.
        if (request.nat_mapping || request.nat_filtering) {
            job.theirs = {protocol::nat_mapping_from_text(request.nat_mapping.value_or("")),
                          protocol::nat_filtering_from_text(request.nat_filtering.value_or(""))};
            job.store_profile = true;
        } else {
            auto getting = m->storage->get();
            auto db = co_await std::move(getting);
            job.theirs = db->get_peer_nat_profile(request.requester);
        }
        // The job and the address list are complete at this point, so neither the reply nor the
        // punch needs the lock from the caller.
        m.unlock();
        RelayIntroduceResultPayload reply;
        reply.intro_id = request.intro_id;
        // Sent before a punch slot is tried, so the acceptance and the addresses reach the
        // requester even when no punch back follows.
        reply.accepted = true;
        reply.target_addresses = std::move(addresses);
        reply.nat_mapping = std::string(types::to_text(job.own.mapping));
        reply.nat_filtering = std::string(types::to_text(job.own.filtering));
        auto replying =
            write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::RelayIntroduceResult, reply);
        co_await std::move(replying);
        // A requester id is a claim until the punch proves it: one punch per
        // named requester and a few in all, so a flood of introductions
        // cannot make this node dial without end.
        auto slot = connection::NatFilterProbeSlots::try_take(services->punch_backs, job.requester);
        if (!slot) {
            log()->debug("Punch back not started, too many running requester={}", types::id_to_hex(job.requester));
            co_return;
        }
        // Handed to the task set so that this handler can return at once. The slot moves into the
        // task and is held until the punch ends.
        services->tasks->spawn(punch_back_to_requester(std::move(job), std::move(*slot)));
        co_return;
    }

    // A mesh connection is preferred to a session. The connection is copied because the table
    // entry may change once the lock is released.
    std::optional<transport::Connection> target_conn;
    std::optional<types::SocketAddr> target_addr;
    if (auto it = m->connections.find(request.target); it != m->connections.end()) {
        target_conn = it->second.conn;
        target_addr = it->second.remote_addr;
    } else if (auto s = m->sessions.find(request.target); s != m->sessions.end()) {
        target_conn = s->second.conn;
        target_addr = s->second.remote_addr;
    }
    std::optional<types::SocketAddr> sender_addr;
    if (auto it = m->connections.find(sender); it != m->connections.end()) {
        sender_addr = it->second.remote_addr;
    } else if (auto s = m->sessions.find(sender); s != m->sessions.end()) {
        sender_addr = s->second.remote_addr;
    }
    // Read under the lock, then reported in whichever forwarded result goes back to the requester.
    const bool relay_available = m->can_accept_relay_pipe();
    const auto activity_log = m->activity_log;
    std::vector<ChainCandidate> candidates;
    // A target linked to this node is forwarded to whatever the ttl; only the search through
    // neighbours needs one above 0. With ttl 1 the reporters are asked with ttl 0, so they can
    // pass the request to a target of their own but search no further.
    if (!target_conn && request.ttl > 0) {
        std::vector<NodeId> reporters;
        {
            auto getting = m->storage->get();
            auto db = co_await std::move(getting);
            try {
                // A failed lookup is treated as no reporters, which ends in the target-not-found
                // refusal below.
                reporters = db->find_in_n2(request.target);
            } catch (const std::exception&) {
                reporters.clear();
            }
        }
        for (const auto& reporter : reporters) {
            // Asking the sender would only send the request back where it came from. Of the
            // others, only reporters with a mesh connection qualify; a session is not enough.
            if (reporter == sender || reporter == m->our_node_id) continue;
            if (auto it = m->connections.find(reporter); it != m->connections.end()) {
                candidates.push_back({reporter, it->second.conn});
            }
        }
    }
    // Released before the forwards, which can take a full reply limit for each candidate.
    m.unlock();

    RelayIntroducePayload onward = request;
    // The address this node holds for the sender goes ahead of the claimed ones, and the receiving
    // target takes the first usable entry as the session address.
    if (sender_addr) put_in_front_once(onward.requester_addresses, storage::socket_addr_text(*sender_addr));
    ForwardResult forwarded;
    if (target_conn) {
        try {
            auto forwarding = forward_relay_introduce(*clock, *target_conn, onward, relay_available, target_addr);
            forwarded = co_await std::move(forwarding);
        } catch (const std::exception& e) {
            // The error is kept as text and becomes the reason in the refusal below.
            forwarded = std::string(e.what());
        }
    } else if (!candidates.empty() && request.ttl > 0) {
        auto chaining = forward_along_chain(*clock, std::move(candidates), onward, relay_available);
        forwarded = co_await std::move(chaining);
    }

    // Any result that came back is passed on, a refusal from the target or the chain included, so
    // the activity entry means forwarded, not accepted.
    if (auto* result = std::get_if<RelayIntroduceResultPayload>(&forwarded)) {
        auto replying =
            write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::RelayIntroduceResult, *result);
        co_await std::move(replying);
        if (activity_log) {
            activity_log->try_log(activity::ActivityLevel::Info, activity::ActivityCategory::Relay,
                                  "Forwarded introduction " + short_hex(request.requester) + " -> " +
                                      short_hex(request.target));
        }
        co_return;
    }
    // Text means that the last attempt failed with that error; an empty outcome means nobody could
    // be asked, and the reason is then kTargetNotFound. Both follow the same prefix, so the
    // requester always gets an answer that names the cause.
    const std::string why = std::holds_alternative<std::string>(forwarded) ? std::get<std::string>(forwarded)
                                                                           : std::string(protocol::kTargetNotFound);
    const auto refusal =
        RelayIntroduceResultPayload::refusal(request.intro_id, protocol::kRelayForwardFailedPrefix + why);
    auto replying = write_reply_within(*clock, kReplyLimit, *call.stream.send, MessageType::RelayIntroduceResult, refusal);
    co_await std::move(replying);
}

}  // namespace nimbrel::handlers
