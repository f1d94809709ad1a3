// The cascade of a connection for one request.
#include "nimbrel/network/get_connection.hpp"

#include <fmt/format.h>

#include "nimbrel/connection/port_scan_punch.hpp"
#include "nimbrel/network/relay_introduce.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

// Default options: the endpoint's own handshake limit is longer than ours,
// so ours is what ends a silent dial.
asio::awaitable<transport::Connection> dial(transport::Endpoint endpoint, transport::EndpointAddr addr) {
    // Both parameters are taken by value, so they live in this coroutine's own frame and stay
    // valid while the dial is suspended, whatever becomes of the caller's objects.
    auto connecting = endpoint.connect(std::move(addr));
    co_return co_await std::move(connecting);
}

// The target's profile as the relay's reply gives it, when it gives one.
std::optional<types::NatProfile> reply_profile(const protocol::RelayIntroduceResultPayload& reply) {
    // One of the two fields is enough to make a profile; the absent one is then parsed from empty
    // text. With both absent there is no profile, and the caller falls back to the stored one.
    if (!reply.nat_mapping && !reply.nat_filtering) return std::nullopt;
    types::NatProfile p;
    p.mapping = protocol::nat_mapping_from_text(reply.nat_mapping.value_or(""));
    p.filtering = protocol::nat_filtering_from_text(reply.nat_filtering.value_or(""));
    return p;
}

// One relay's introduction and the punch after it; none when this relay
// gave nothing. `existing` is set when the target turned up meanwhile.
struct RelayAttempt {
    std::optional<transport::Connection> punched;
    std::optional<transport::Connection> existing;
    // Set when the relay accepted, offered a pipe, and the punch failed.
    std::optional<RelayOffer> offer;
};

// Runs one relay in a fixed order: ask for the introduction, look again for a connection, judge
// the reply, then punch. An introduction that times out, fails or is refused gives an empty
// attempt, so the caller's loop moves on to the next relay.
asio::awaitable<RelayAttempt> try_relay(const Outbound& out, const NodeId& target,
                                        const connection::RelayCandidate& candidate) {
    const auto target_hex = types::id_to_hex(target);
    const auto relay_hex = types::id_to_hex(candidate.peer);
    log()->debug("get_connection: trying relay introduction target={} relay={} ttl={}", target_hex, relay_hex,
                 candidate.hop);
    std::optional<protocol::RelayIntroduceResultPayload> reply;
    std::optional<std::string> failure;
    bool timed_out = false;
    try {
        auto asking = send_relay_introduce_standalone(out, candidate.peer, target, candidate.hop);
        reply = co_await std::move(asking);
    } catch (const RelayIntroduceTimedOut&) {
        timed_out = true;
    } catch (const std::exception& e) {
        // A cancelled call has to end here. Kept as a mere failure, it would send the caller on to
        // the next relay.
        if (runtime::is_cancellation(e)) throw;
        failure = e.what();
    }

    // Looked up before the outcome is judged, because the target may have connected to us even
    // though this introduction timed out, failed or was refused. Judging first would throw such a
    // connection away.
    auto rechecking = out.conn->get_any_connection(target);
    auto existing = co_await std::move(rechecking);
    if (existing) {
        log()->debug("Peer connected during relay intro — using existing peer={}", target_hex);
        co_return RelayAttempt{std::nullopt, std::move(existing), std::nullopt};
    }
    if (timed_out) {
        log()->debug("Relay intro timed out, trying next relay relay={}", relay_hex);
        co_return RelayAttempt{};
    }
    if (failure) {
        log()->debug("Relay intro failed, trying next relay relay={} error={}", relay_hex, *failure);
        co_return RelayAttempt{};
    }
    // The reply surely holds a value here: a request that threw has set either `timed_out` or
    // `failure`, or left the coroutine, and both flags have returned above.
    if (!reply->accepted) {
        log()->debug("Relay intro rejected, trying next relay target={} relay={} reason={}", target_hex, relay_hex,
                     reply->reject_reason.value_or("(none)"));
        co_return RelayAttempt{};
    }

    auto profiling = out.conn->our_nat_profile();
    const auto ours = co_await std::move(profiling);
    // What the relay says of the target is used for the punch, but stored
    // only once the punched connection has proved the target's key.
    auto told = reply_profile(*reply);
    types::NatProfile theirs;
    // The relay's profile replaces the stored one as a whole; the two are never merged field by
    // field.
    if (told) {
        theirs = *told;
    } else {
        auto getting = out.storage->get();
        // The storage handle lives only inside this block, so it isn't held during the punch,
        // which can take far longer than the read.
        auto db = co_await std::move(getting);
        theirs = db->get_peer_nat_profile(target);
    }

    auto dialer = out.punch_dialer();
    // The addresses are worked out in a statement of their own because the next one moves the
    // dialer away. Within a single call the order of arguments isn't fixed, and the dialer could
    // be empty before its sockets were read.
    auto addresses = connection::introduced_punch_addresses(dialer->bound_sockets(), reply->target_addresses);
    auto punching = connection::hole_punch_with_scanning(std::move(dialer), target, std::move(addresses), ours, theirs);
    auto punched = co_await std::move(punching);
    if (!punched) {
        log()->debug("Relay intro accepted but hole punch failed (all addrs) target={} relay={}", target_hex,
                     relay_hex);
        RelayAttempt failed;
        // The intro id goes along with the relay, so that a later request to it can name this very
        // introduction. A relay without room leaves the offer empty, and the attempt then looks
        // like any other failure.
        if (reply->relay_available) failed.offer = RelayOffer{candidate.peer, reply->intro_id};
        co_return failed;
    }
    // Stored only when the relay supplied a profile and the far end is the target itself; a
    // profile that came from storage needn't be written back.
    if (told && punched->remote_node_id() == target) {
        auto getting = out.storage->get();
        auto db = co_await std::move(getting);
        try {
            db->set_peer_nat_profile(target, *told);
        } catch (const std::exception&) {
            // The profile is only a hint for the next punch.
        }
    }
    co_return RelayAttempt{std::move(punched), std::nullopt, std::nullopt};
}

}  // namespace

// Tries the ways that need no new connection first, then one direct dial, then the relays one
// after another. Each stage returns as soon as it has a connection, so reaching a later stage
// means that the earlier ones gave none. The dial's outcome is also reported to the connection
// actor, which steers later calls for the same target.
asio::awaitable<transport::Connection> get_connection(const Outbound& out, NodeId target) {
    const auto target_hex = types::id_to_hex(target);
    auto& conn = *out.conn;

    auto meshing = conn.get_connection(target);
    if (auto mesh = co_await std::move(meshing)) co_return std::move(*mesh);

    auto sessioning = conn.get_any_connection(target);
    if (auto session = co_await std::move(sessioning)) {
        auto touching = conn.touch_session(target);
        co_await std::move(touching);
        co_return std::move(*session);
    }

    auto marking = conn.is_likely_unreachable(target);
    const bool unreachable = co_await std::move(marking);
    // A target marked unreachable skips both the address lookup and the dial, which saves a wait
    // of up to 5 seconds, and goes straight to the relays.
    if (!unreachable) {
        auto resolving = conn.resolve_peer_addr_local(target);
        auto addr = co_await std::move(resolving);
        if (addr) {
            std::optional<transport::Connection> dialled;
            std::optional<std::string> failure;
            try {
                // This has three outcomes: a connection, an exception whose text lands in
                // `failure`, or an empty result when the limit passes. With both `dialled` and
                // `failure` empty, the dial timed out, and the log below relies on that.
                auto limited = runtime::timeout(*out.clock, kDirectDialLimit, dial(out.endpoint, *addr));
                auto result = co_await std::move(limited);
                if (result) dialled = std::move(*result);
            } catch (const std::exception& e) {
                if (runtime::is_cancellation(e)) throw;
                failure = e.what();
            }
            if (dialled) {
                conn.mark_reachable(target);
                co_return std::move(*dialled);
            }
            if (failure) {
                log()->debug("Direct ephemeral connect failed, trying relay peer={} error={}", target_hex, *failure);
            } else {
                log()->debug("Direct ephemeral connect timed out, trying relay peer={}", target_hex);
            }
            // Set only after a dial was really tried. A target without a local address isn't
            // marked, since nothing has been learnt about whether it can be reached.
            conn.mark_unreachable(target);
        }
    }

    // The dial may have taken seconds, in which the target could have connected to us. Using that
    // connection spares the introductions.
    auto rechecking = conn.get_any_connection(target);
    if (auto existing = co_await std::move(rechecking)) {
        log()->debug("Peer connected to us while we were trying — using existing connection peer={}", target_hex);
        co_return std::move(*existing);
    }

    auto finding = conn.find_relays_for(target);
    const auto candidates = co_await std::move(finding);
    if (candidates.empty()) {
        throw PeerUnreachable(fmt::format("cannot reach peer {} (no direct path and no relay candidates)", target_hex),
                              std::nullopt);
    }
    std::optional<RelayOffer> offer;
    for (const auto& candidate : candidates) {
        auto trying = try_relay(out, target, candidate);
        auto attempt = co_await std::move(trying);
        // No session is added for this one, as it came from the connections already kept.
        if (attempt.existing) co_return std::move(*attempt.existing);
        // The first offer stays. If the first relay gives none and the second and third both do,
        // the error carries the second's. A connection made through a later relay leaves the offer
        // unused.
        if (!offer) offer = attempt.offer;
        if (!attempt.punched) continue;
        // The session is registered before the connection is moved out to the caller; after the
        // move there would be nothing left to register.
        auto adding = conn.add_session(target, *attempt.punched, types::SessionReachMethod::Holepunch, std::nullopt);
        co_await std::move(adding);
        log()->info("get_connection: connected via hole punch peer={}", target_hex);
        co_return std::move(*attempt.punched);
    }
    // Reached only when each candidate was tried without a connection, so the list's size is the
    // number of relays exhausted.
    throw PeerUnreachable(
        fmt::format("cannot reach peer {} (direct unreachable, {} relay candidates exhausted)", target_hex,
                    candidates.size()),
        offer);
}

}  // namespace nimbrel::network
