// Connect calls that answer from a script and record every call in order,
// on the test's virtual clock: the cascade's and the relay stage's logic
// run against them without a network. Ids are named by the test; a call
// is recorded as "<call> <name>[ <detail>]".
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrel/node/connect_by_id_calls.hpp"
#include "nimbrel/protocol/connect_string.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::node::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A relay's answer to an introduction: a reply, silence, or a failed exchange.
struct Silent {};
using Answer = std::variant<protocol::RelayIntroduceResultPayload, Silent, std::string>;

// The `accepted` field keeps its default here. A reason of nullopt and an empty text are different
// answers: the stage logs "unknown" for the first and nothing after "reason=" for the second.
inline protocol::RelayIntroduceResultPayload refused(std::optional<std::string> reason) {
    protocol::RelayIntroduceResultPayload r;
    r.intro_id[0] = 7;
    r.reject_reason = std::move(reason);
    return r;
}
// `intro` fills only the first byte of the id, the same byte `open_session_relay` records. A test
// that passes 42 can therefore look for "session_relay R1 T intro 42" and know that the id of this
// very introduction was carried on to the pipe.
inline protocol::RelayIntroduceResultPayload accepted(std::vector<std::string> addrs, bool relay_available,
                                                      std::uint8_t intro = 9) {
    protocol::RelayIntroduceResultPayload r;
    r.intro_id[0] = intro;
    r.accepted = true;
    r.target_addresses = std::move(addrs);
    r.relay_available = relay_available;
    return r;
}

// A default script is a world where nothing is linked, no dial works, no relay is known and no
// punch gets through; the one thing that succeeds untouched is the pipe, which fails only when
// `pipe_error` is set. The calls read the script as they run, so assigning `{}` between cases
// resets every answer, but not `calls` or `made`, which live outside it.
struct Script {
    std::set<NodeId> linked;
    std::set<NodeId> sessions;
    bool unreachable = false;
    std::optional<types::SocialRouteEntry> route;
    bool route_fails = false;
    // Address texts resolve_address gives per asked id; an id not here gets none.
    std::map<NodeId, std::string> resolves;
    // Each `_fails` flag is looked at before the value it belongs to and makes the call throw, so
    // it wins over a value that is also set. A throw is a different case from an absent answer,
    // which is returned as nullopt.
    bool resolve_fails = false;
    // When set, resolve_address answers only once a dial to this node worked.
    std::optional<NodeId> resolve_needs_link;
    // Dials that succeed: "<name>@<address>", or "<name>@" for a bare id.
    std::set<std::string> live;
    // The peers table's addresses of the target; none: the id is no key.
    std::optional<std::vector<types::SocketAddr>> stored = std::vector<types::SocketAddr>{};
    std::optional<types::WormResult> worm;
    bool worm_fails = false;
    bool cooldown = false;
    bool cooldown_fails = false;
    bool miss_fails = false;
    std::vector<connection::RelayCandidate> candidates;
    // Keyed by relay, not by target. A relay without an entry behaves as `Silent`, so a test needs
    // to name only the relays that answer; a text is thrown as the error of a failed exchange.
    std::map<NodeId, Answer> answers;
    bool punch_succeeds = false;
    // None: the target accepts the pipe.
    std::optional<std::string> pipe_error;
};

// Calls are noted before they answer or throw, so a failed call is in the list as well. `clock`,
// `our_nat_profile` and `parse_connect_string` leave no entry, and an exact comparison of `calls`
// must not expect them. The asynchronous ones are coroutines: their entry appears when the call is
// awaited, not when the awaitable is made.
class RecordingCalls final : public ConnectCalls {
public:
    RecordingCalls(runtime::VirtualClock& clock, std::map<NodeId, std::string> names)
        : clock_(clock), names_(std::move(names)) {}

    Script script;
    std::vector<std::string> calls;
    // The nodes a dial reached.
    std::set<NodeId> made;
    // What the log capture held when mark_reachable came (set by the test).
    std::function<void()> on_mark_reachable;

    runtime::Clock& clock() override { return clock_; }

    // Answers from the script alone: a dial that succeeds adds to `made` but does not make this
    // true.
    asio::awaitable<bool> is_connected(NodeId peer) override {
        note("is_connected", peer);
        co_return script.linked.count(peer) > 0;
    }
    asio::awaitable<bool> has_session(NodeId peer) override {
        note("has_session", peer);
        co_return script.sessions.count(peer) > 0;
    }
    asio::awaitable<bool> is_likely_unreachable(NodeId peer) override {
        note("unreachable?", peer);
        co_return script.unreachable;
    }
    asio::awaitable<std::optional<std::string>> resolve_address(NodeId target) override {
        note("resolve", target);
        if (script.resolve_fails) throw Error("actor dropped");
        // `made` is only ever added to, so one good dial to the needed node opens this for all
        // later lookups, even after the script has been replaced.
        if (script.resolve_needs_link && !made.count(*script.resolve_needs_link)) co_return std::nullopt;
        auto it = script.resolves.find(target);
        if (it == script.resolves.end()) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<std::vector<connection::RelayCandidate>> find_relays_for(NodeId target) override {
        note("relays", target);
        co_return script.candidates;
    }
    asio::awaitable<types::NatProfile> our_nat_profile() override { co_return types::NatProfile{}; }
    asio::awaitable<void> add_session(NodeId peer, transport::Connection, types::SessionReachMethod method) override {
        note("add_session", peer, std::string(types::to_text(method)));
        co_return;
    }
    void mark_unreachable(NodeId peer) override { note("mark_unreachable", peer); }
    // The entry is made before the hook runs, so a hook that reads `calls` already finds this call
    // as the last one.
    void mark_reachable(NodeId peer) override {
        note("mark_reachable", peer);
        if (on_mark_reachable) on_mark_reachable();
    }

    asio::awaitable<std::optional<types::SocialRouteEntry>> get_social_route(NodeId target) override {
        note("route", target);
        if (script.route_fails) throw Error("database is locked");
        co_return script.route;
    }
    asio::awaitable<bool> is_relay_cooldown(NodeId target, std::uint64_t window_ms) override {
        note("cooldown", target, std::to_string(window_ms));
        if (script.cooldown_fails) throw Error("database is locked");
        co_return script.cooldown;
    }
    asio::awaitable<types::NatProfile> get_peer_nat_profile(NodeId target) override {
        note("nat_profile", target);
        co_return types::NatProfile{};
    }
    asio::awaitable<void> record_relay_miss(NodeId target) override {
        note("miss", target);
        if (script.miss_fails) throw Error("database is locked");
        co_return;
    }

    asio::awaitable<transport::EndpointAddr> parse_connect_string(std::string text) override {
        // Literal addresses only: any name fails to resolve.
        co_return protocol::parse_connect_string(text, [](const std::string&) -> std::vector<asio::ip::address> {
            throw Error("failed to lookup address information: Name or service not known");
        });
    }
    asio::awaitable<void> connect_to_peer(NodeId peer, transport::EndpointAddr addr) override {
        std::string key = name(peer) + "@";
        for (auto it = addr.direct_addresses.begin(); it != addr.direct_addresses.end(); ++it) {
            if (it != addr.direct_addresses.begin()) key += ",";
            key += util::socket_address_text(*it);
        }
        calls.push_back("connect " + key);
        // Checked before `live`, so an address that carries another node's id fails even where its
        // key is listed as working.
        if (addr.node_id != peer) throw Error("address names another node");
        if (!script.live.count(key)) throw Error("connect timed out (15s)");
        made.insert(peer);
        co_return;
    }
    // No stored list gives no address at all, while an empty list gives an address that holds just
    // the id; a following dial then has the key "T@".
    asio::awaitable<std::optional<transport::EndpointAddr>> addr_from_storage(NodeId target) override {
        note("peers_table", target);
        if (!script.stored) co_return std::nullopt;
        transport::EndpointAddr a;
        a.node_id = target;
        for (const auto& s : *script.stored) a.direct_addresses.insert(s);
        co_return a;
    }
    asio::awaitable<std::optional<types::WormResult>> worm_lookup(NodeId target) override {
        note("worm", target);
        if (script.worm_fails) throw Error("actor dropped");
        co_return script.worm;
    }
    // The detail holds the target and the ttl, as in "introduce R1 T ttl 0".
    asio::awaitable<protocol::RelayIntroduceResultPayload> send_relay_introduce(NodeId relay, NodeId target,
                                                                               std::uint8_t ttl) override {
        note("introduce", relay, name(target) + " ttl " + std::to_string(ttl));
        auto it = script.answers.find(relay);
        if (it == script.answers.end() || std::holds_alternative<Silent>(it->second)) {
            // The hour passes on the virtual clock and is meant to outlast the caller's own time
            // limit, which cancels the wait. A caller without a limit gets the throw below instead
            // of hanging for good.
            auto sleeping = clock_.sleep(1h);
            co_await std::move(sleeping);
            throw Error("a silent relay answered");
        }
        if (auto* failure = std::get_if<std::string>(&it->second)) throw Error(*failure);
        co_return std::get<protocol::RelayIntroduceResultPayload>(it->second);
    }
    // Both NAT profiles are ignored. The addresses are recorded in the order given, joined by
    // commas; with none, the entry is plain "punch T", because `note` leaves out an empty detail
    // and its space.
    asio::awaitable<std::optional<transport::Connection>> hole_punch(NodeId target, std::vector<std::string> addresses,
                                                                     types::NatProfile, types::NatProfile) override {
        std::string joined;
        for (const auto& a : addresses) joined += (joined.empty() ? "" : ",") + a;
        note("punch", target, joined);
        if (!script.punch_succeeds) co_return std::nullopt;
        co_return transport::Connection{};
    }
    asio::awaitable<protocol::BiStream> open_session_relay(NodeId relay, NodeId target,
                                                           protocol::RequestId intro_id) override {
        note("session_relay", relay, name(target) + " intro " + std::to_string(intro_id[0]));
        if (script.pipe_error) throw Error(*script.pipe_error);
        co_return protocol::BiStream{};
    }

    std::string name(const NodeId& id) const {
        auto it = names_.find(id);
        // An id the test did not name is written as "?", so an unexpected node shows up in the
        // compared list.
        return it == names_.end() ? "?" : it->second;
    }

private:
    void note(const std::string& call, const NodeId& id, const std::string& detail = "") {
        calls.push_back(call + " " + name(id) + (detail.empty() ? "" : " " + detail));
    }

    // Held by reference: the clock must outlive this object.
    runtime::VirtualClock& clock_;
    std::map<NodeId, std::string> names_;
};

// A fresh valid node id.
inline NodeId fresh_id() { return transport::SecretKey::generate().public_key(); }

// 32 bytes that are no valid public key (the encoding of a small-order point).
inline NodeId invalid_key() {
    NodeId id{};
    id[0] = 1;
    return id;
}

// Runs `task` on `io`, moving the virtual clock on by a second at a time
// while it waits, to at most `limit` of virtual time.
template <class T>
std::optional<T> run_virtual(asio::io_context& io, runtime::VirtualClock& clock, asio::awaitable<T> task,
                             std::string& error, std::chrono::seconds limit = 3600s) {
    std::optional<T> value;
    bool done = false;
    // The handler writes to this function's locals by reference, so the function must not return
    // while the task is still pending. After an exception `v` holds no result and is dropped.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        done = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                // `error` is written only on failure, so the caller should pass it in empty. An
                // exception that is not a `std::exception` is not turned into text and leaves the
                // handler.
                error = x.what();
            }
        } else {
            value = std::move(v);
        }
    });
    clock.run_until_idle();
    // Steps of one second mean that waits of whole seconds are measured exactly: two limits of 15s
    // one after the other take 30 steps.
    for (auto waited = 0s; !done && waited < limit; waited += 1s) clock.advance(1s);
    // Returning here would leave the pending handler with references to dead locals, so a task
    // that outlasts the limit ends the whole test program.
    if (!done) std::abort();
    return value;
}

}  // namespace nimbrel::node::test
