// The relay stage's logic over the connect calls, and the session relay's
// request as the node makes it.
#include "nimbrel/node/relay_stage.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "nimbrel/connection/session_relay_client.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/relay_introduce.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

// The introduction a relay accepted, kept for the session relay.
struct Remembered {
    protocol::RequestId intro_id{};
    NodeId relay{};
    bool relay_available = false;
};

// How one relay's introduction ended.
struct Introduction {
    // With neither field set the exchange timed out; relay_stage tests `failure` first and then
    // `reply`.
    std::optional<protocol::RelayIntroduceResultPayload> reply;
    std::optional<std::string> failure;  // set when the exchange failed
};

// Sorts the exchange into three endings, so the loop in relay_stage needs no try of its own. A
// RelayIntroduceTimedOut leaves both fields unset, just as running out of the limit here does, and
// both are logged as a timeout.
asio::awaitable<Introduction> introduce(ConnectCalls& calls, NodeId relay, NodeId target, std::uint8_t ttl) {
    Introduction got;
    try {
        auto limited = runtime::timeout(calls.clock(), kIntroductionLimit, calls.send_relay_introduce(relay, target, ttl));
        got.reply = co_await std::move(limited);
    } catch (const network::RelayIntroduceTimedOut&) {
        // The exchange's own limit is the same 15 s.
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        got.failure = e.what();
    }
    co_return got;
}

asio::awaitable<std::optional<transport::Connection>> punch(ConnectCalls& calls, NodeId target,
                                                            std::vector<std::string> addresses) {
    auto profiling = calls.our_nat_profile();
    const types::NatProfile own = co_await std::move(profiling);
    auto reading = calls.get_peer_nat_profile(target);
    const types::NatProfile theirs = co_await std::move(reading);
    std::optional<transport::Connection> punched;
    // A hole punch that throws and one that yields no connection both end as an empty result, so
    // the caller has a single test to make.
    try {
        auto punching = calls.hole_punch(target, std::move(addresses), own, theirs);
        punched = co_await std::move(punching);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    co_return punched;
}

void escape_into(std::string& out, const std::string& text) {
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through unchanged; as
    // negative chars they would fall below 0x20 and be escaped.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

// The decision rests on the relay's wording, matched with case: "at capacity" moves on to the next
// candidate, while "Capacity reached" or a missing reason ends the loop.
RefusalOutcome refusal_outcome(const std::optional<std::string>& reject_reason) {
    RefusalOutcome out;
    out.reason = reject_reason.value_or("unknown");
    out.at_capacity = out.reason.find("capacity") != std::string::npos;
    return out;
}

bool records_relay_miss(std::size_t candidates, bool at_capacity) { return candidates > 0 && !at_capacity; }

// An empty list gives "[]"; the separator goes before each element but the first.
std::string address_list_text(const std::vector<std::string>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        escape_into(out, addresses[i]);
        out += '"';
    }
    out += ']';
    return out;
}

asio::awaitable<std::optional<Reached>> relay_stage(ConnectCalls& calls, NodeId target) {
    const std::string target_hex = types::id_to_hex(target);

    // Starts as false, so a cooldown that cannot be read lets the stage run instead of blocking
    // it.
    bool cooling = false;
    try {
        auto checking = calls.is_relay_cooldown(target, kRelayCooldownMs);
        cooling = co_await std::move(checking);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
    }
    // Leaves without recording a miss, so attempts made during the quiet time do not prolong it.
    if (cooling) co_return std::nullopt;

    auto finding = calls.find_relays_for(target);
    const auto candidates = co_await std::move(finding);
    // These two carry the loop's result to the steps after it: `remembered` is set only by an
    // accepted introduction, and `at_capacity` stays true once any relay was full.
    std::optional<Remembered> remembered;
    bool at_capacity = false;

    for (const auto& candidate : candidates) {
        const std::string relay_hex = types::id_to_hex(candidate.peer);
        log()->info("Attempting relay introduction target={} relay={} ttl={}", target_hex, relay_hex,
                    static_cast<unsigned>(candidate.hop));
        // Candidates are asked in turn and each may use the full limit, so four silent relays hold
        // the stage for about a minute. The candidate's hop is sent as the ttl.
        auto asking = introduce(calls, candidate.peer, target, candidate.hop);
        auto got = co_await std::move(asking);
        if (got.failure) {
            log()->debug("Relay introduction failed, trying next candidate error={}", *got.failure);
            continue;
        }
        if (!got.reply) {
            log()->debug("Relay introduction timed out, trying next candidate");
            continue;
        }
        auto& reply = *got.reply;
        if (!reply.accepted) {
            const auto outcome = refusal_outcome(reply.reject_reason);
            if (outcome.at_capacity) {
                log()->debug("Relay at capacity, trying next candidate relay={}", relay_hex);
                at_capacity = true;
                continue;
            }
            log()->debug("Relay introduction rejected target={} reason={}", target_hex, outcome.reason);
            // Any refusal but a full relay stops the search. `remembered` is still empty then, so
            // the session relay is skipped as well.
            break;
        }

        log()->info("Relay introduction accepted, attempting hole punch target={} addrs={} relay_available={}",
                    target_hex, address_list_text(reply.target_addresses), reply.relay_available);
        // Stored before the punch is tried, because it is needed exactly when the punch fails: the
        // session relay must name the same relay and introduction.
        remembered = Remembered{reply.intro_id, candidate.peer, reply.relay_available};
        auto punching = punch(calls, target, reply.target_addresses);
        auto punched = co_await std::move(punching);
        if (punched) {
            // The session is added before the target is marked reachable and before success is
            // returned, since a Reached without a pipe tells the caller that the target has a
            // connection of its own.
            auto adding = calls.add_session(target, std::move(*punched), types::SessionReachMethod::Holepunch);
            co_await std::move(adding);
            calls.mark_reachable(target);
            log()->info("Connected via hole punch peer={}", target_hex);
            co_return Reached{};
        }
        // Once a relay has accepted, no other is asked, even though the punch failed; what is left
        // is that relay's offer to carry traffic.
        break;
    }

    if (remembered && remembered->relay_available) {
        log()->info("Hole punch failed, attempting session relay target={} relay={}", target_hex,
                    types::id_to_hex(remembered->relay));
        std::optional<protocol::BiStream> pipe;
        try {
            auto opening = calls.open_session_relay(remembered->relay, target, remembered->intro_id);
            pipe = co_await std::move(opening);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
            log()->debug("Session relay failed error={}", e.what());
        }
        if (pipe) {
            log()->info("Connected via session relay peer={}", target_hex);
            // The pipe is handed over together with its relay and introduction id, and returning
            // here skips the miss.
            co_return Reached{RelayedPipe{network::RelayOffer{remembered->relay, remembered->intro_id}, std::move(*pipe)}};
        }
    }

    // One full relay is enough to prevent the miss: if the first of two candidates is full and the
    // second times out, the target can be tried again at once. An accepted introduction whose
    // punch and pipe both failed does count as a miss.
    if (records_relay_miss(candidates.size(), at_capacity)) {
        try {
            auto recording = calls.record_relay_miss(target);
            co_await std::move(recording);
        } catch (const std::exception& e) {
            if (runtime::is_cancellation(e)) throw;
        }
    }
    co_return std::nullopt;
}

// The node is held by value because open_piped_session is given a reference to its clock, which
// has to last until the session opens or fails.
asio::awaitable<protocol::BiStream> attempt_session_relay(std::shared_ptr<Node> node, NodeId relay, NodeId target,
                                                          protocol::RequestId intro_id) {
    connection::ConnHandle handle = node->network->conn_handle;
    auto looking = handle.get_connection(relay);
    auto link = co_await std::move(looking);
    if (!link) throw Error("relay peer disconnected");
    auto opening = connection::open_piped_session(*node->clock, std::move(*link), intro_id, target);
    co_return co_await std::move(opening);
}

}  // namespace nimbrel::node
