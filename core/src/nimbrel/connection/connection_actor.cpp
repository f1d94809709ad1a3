// The actor's receive loop and the serving of each command: plain commands
// in one step on the locked manager (the reply sent before the lock goes),
// exchanges with one peer as tasks of their own, the others as their rows
// say, every network wait under a limit.
#include "nimbrel/connection/connection_actor.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/connection/rebalance.hpp"
#include "nimbrel/connection/relays.hpp"
#include "nimbrel/connection/tcp_punch_request.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using C = ConnCommand;
using Context = ConnectionActor::Context;

namespace {

// Takes commands from the queue one by one and gets each to its handler through two overload sets
// picked by command type. The first set runs while handle() holds the manager's lock and returns
// false for a type it does not know; the second then gets the same command with the lock released
// and takes the lock itself where it needs it. Exchanges with a peer skip both steps and start as
// tasks in a set that run() stops and joins once the queue has closed. Failures become failed
// replies or log lines, while cancellation is passed on so that the loop can end.
auto log() { return util::logger("connection"); }

// Whole seconds, cut off and not rounded: 10'000 ms gives "10s", 1'500 ms gives "1s", and a limit
// below one second reads "0s".
std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// The failure to put into a reply: our own errors as they are, anything else
// with its text; cancellation of the actor itself is passed on.
std::exception_ptr reply_error(std::exception_ptr error) {
    // The error is thrown again just to sort it by type. Error is caught first, and the pointer
    // that came in goes back unchanged, so the requester sees the original error.
    try {
        std::rethrow_exception(error);
    } catch (const Error&) {
        return error;
    } catch (const std::exception& e) {
        // Leaves this function from inside the caller's own catch block, so the calling coroutine
        // ends at once and its reply is neither sent nor failed.
        if (runtime::is_cancellation(e)) throw;
        return std::make_exception_ptr(Error(e.what()));
    }
}

// Awaits `op` for at most `limit` and answers `reply` with its value, its
// error, or "<what> timed out (Ns)".
template <class T>
asio::awaitable<void> answer_within(Context& ctx, std::chrono::milliseconds limit, asio::awaitable<T> op,
                                    Reply<T>& reply, const char* what) {
    // The outcome is collected first and answered after the try block, so an exception from
    // sending the reply is not taken for a failure of `op`.
    std::exception_ptr error;
    std::optional<T> value;
    try {
        // The limited wait gives an optional that is empty when time ran out. If T is itself an
        // optional, an empty inner value still counts as an answer and is sent.
        auto limited = runtime::timeout(*ctx.clock, limit, std::move(op));
        value = co_await std::move(limited);
    } catch (...) {
        error = reply_error(std::current_exception());
    }
    if (error) {
        reply.fail(error);
    } else if (!value) {
        // With the default limit of 30'000 ms and the name "post fetch", the requester reads "post
        // fetch timed out (30s)".
        reply.fail(std::make_exception_ptr(Error(std::string(what) + " timed out (" + seconds_text(limit) + ")")));
    } else {
        reply.send(std::move(*value));
    }
}

// A step on the locked manager that may wait on a peer: bounded, its errors
// logged. The failure to answer (none when the step completed), for the
// commands whose requester must know that the step did not complete.
asio::awaitable<std::exception_ptr> locked_step(Context& ctx, asio::awaitable<void> op, const char* what) {
    try {
        auto limited = runtime::timeout(*ctx.clock, ctx.limits.locked_step, std::move(op));
        // For work without a value the limited wait gives a bool: true when the step ended in
        // time, false when the limit passed first.
        bool done = co_await std::move(limited);
        if (done) co_return nullptr;
        log()->debug("Manager step timed out step={}", what);
        co_return std::make_exception_ptr(
            Error(std::string(what) + " timed out (" + seconds_text(ctx.limits.locked_step) + ")"));
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->debug("Manager step failed step={} error={}", what, e.what());
        // The step's name goes in front of the error's text, as in "register_connection failed:
        // ...". Unlike answer_within, this makes a new Error even when the step threw one.
        co_return std::make_exception_ptr(Error(std::string(what) + " failed: " + e.what()));
    }
}

// ----- plain commands: one step on the locked manager -----

template <class Cmd>
bool serve(ConnectionManager&, Cmd&) {
    // Overload resolution prefers the exact non-template functions below, so this one catches just
    // the types without a row. It must leave the command untouched, because handle() passes the
    // same object on to serve_async.
    return false;  // not a plain command
}

// The comma runs the send first and then yields true, which tells handle() that the command is
// done. The rows below use the same form.
bool serve(ConnectionManager& m, C::IsConnected& c) { return c.reply.send(m.is_connected(c.peer)), true; }
bool serve(ConnectionManager& m, C::ConnectionCount& c) { return c.reply.send(m.connections.size()), true; }
bool serve(ConnectionManager& m, C::ConnectedPeers& c) { return c.reply.send(m.connected_peers()), true; }
bool serve(ConnectionManager& m, C::ConnectionInfo& c) { return c.reply.send(m.connection_info()), true; }
bool serve(ConnectionManager& m, C::GetConnection& c) {
    std::optional<transport::Connection> conn;
    // Looks at mesh entries alone: a peer known just by a session gives none here, while
    // GetAnyConnection falls back to the session.
    if (auto it = m.connections.find(c.peer); it != m.connections.end()) conn = it->second.conn;
    c.reply.send(std::move(conn));
    return true;
}
bool serve(ConnectionManager& m, C::GetAnyConnection& c) { return c.reply.send(m.get_any_connection(c.peer)), true; }
bool serve(ConnectionManager& m, C::GetConnectionMap& c) { return c.reply.send(m.connection_map()), true; }
bool serve(ConnectionManager& m, C::OurNodeId& c) { return c.reply.send(m.our_node_id), true; }
bool serve(ConnectionManager& m, C::OurNatProfile& c) { return c.reply.send(m.our_nat_profile()), true; }
bool serve(ConnectionManager& m, C::NatType& c) { return c.reply.send(m.nat_type), true; }
bool serve(ConnectionManager& m, C::NatFiltering& c) { return c.reply.send(m.nat_filtering), true; }
bool serve(ConnectionManager& m, C::HasSession& c) { return c.reply.send(m.has_session(c.peer)), true; }
bool serve(ConnectionManager& m, C::IsConnectedOrSession& c) {
    return c.reply.send(m.is_connected_or_session(c.peer)), true;
}
bool serve(ConnectionManager& m, C::SessionPeerIds& c) { return c.reply.send(m.session_peer_ids()), true; }
bool serve(ConnectionManager& m, C::AvailableLocalSlots& c) { return c.reply.send(m.available_local_slots()), true; }
bool serve(ConnectionManager& m, C::IsLikelyUnreachable& c) {
    return c.reply.send(m.is_likely_unreachable(c.peer)), true;
}
bool serve(ConnectionManager& m, C::Endpoint& c) { return c.reply.send(m.endpoint), true; }
bool serve(ConnectionManager& m, C::ProbeDue& c) { return c.reply.send(m.probe_due()), true; }
bool serve(ConnectionManager& m, C::GetPeerLastActivity& c) {
    std::optional<LastActivity> counter;
    // The counter is a shared pointer to an atomic, so the requester gets the live counter and can
    // read later activity from it without the manager's lock.
    if (auto it = m.connections.find(c.peer); it != m.connections.end()) counter = it->second.last_activity;
    c.reply.send(std::move(counter));
    return true;
}
bool serve(ConnectionManager& m, C::AcceptConnection& c) {
    // The reply carries whether the connection was admitted. The true after the comma means that
    // the command was served, also when the mesh refused the peer.
    return c.reply.send(m.accept_connection(c.peer, std::move(c.conn), c.remote_addr)), true;
}
bool serve(ConnectionManager& m, C::AddSession& c) {
    m.add_session(c.peer, std::move(c.conn), c.remote_addr, c.method);
    c.reply.send(Done{});
    return true;
}
bool serve(ConnectionManager& m, C::TouchSession& c) {
    m.touch_session(c.peer);
    c.reply.send(Done{});
    return true;
}
// The commands from here to LogActivity send no reply; returning true just keeps them from
// reaching serve_async.
bool serve(ConnectionManager& m, C::MarkReachable& c) { return m.mark_reachable(c.peer), true; }
bool serve(ConnectionManager& m, C::MarkUnreachable& c) { return m.mark_unreachable(c.peer), true; }
// Assignment binds tighter than the comma, so the filter is stored first and the function still
// returns true, whatever the filter's value.
bool serve(ConnectionManager& m, C::SetNatFiltering& c) { return m.nat_filtering = c.filtering, true; }
bool serve(ConnectionManager& m, C::AddStickyN1& c) { return m.add_sticky_n1(c.peer, c.lifetime_ms), true; }
bool serve(ConnectionManager& m, C::SetGrowthTx& c) { return m.set_growth_tx(std::move(c.tx)), true; }
bool serve(ConnectionManager& m, C::SetRecoveryTx& c) { return m.set_recovery_tx(std::move(c.tx)), true; }
bool serve(ConnectionManager& m, C::NotifyGrowth&) { return m.notify_growth(), true; }
bool serve(ConnectionManager& m, C::NotifyRecovery&) { return m.notify_recovery(), true; }
bool serve(ConnectionManager& m, C::LogActivity& c) {
    m.log_activity(c.level, c.category, std::move(c.message), c.peer);
    return true;
}
bool serve(ConnectionManager& m, C::UpnpExternalAddr& c) { return c.reply.send(m.upnp_external_addr), true; }
bool serve(ConnectionManager& m, C::ObservedExternalAddr& c) {
    return c.reply.send(m.observed_external_addr.get()), true;
}
// The same manager call as TouchSession, but with no reply for a requester to wait on.
bool serve(ConnectionManager& m, C::TouchSessionIfExists& c) { return m.touch_session(c.peer), true; }
bool serve(ConnectionManager& m, C::BuildAnchorAdvertisedAddr& c) {
    return c.reply.send(build_anchor_advertised_addr(m)), true;
}

// ----- commands that wait -----

// Not served here; the requester gets its failure value.
template <class Cmd>
asio::awaitable<void> serve_async(Context&, Cmd&) {
    co_return;
}

// Awaits `op` and answers `reply` with its value or its error. For work that
// bounds its own waits.
template <class T>
asio::awaitable<void> answer(asio::awaitable<T> op, Reply<T>& reply) {
    std::exception_ptr error;
    std::optional<T> value;
    try {
        value = co_await std::move(op);
    } catch (...) {
        // For a cancellation reply_error throws, so the lines below do not run and the reply stays
        // unanswered.
        error = reply_error(std::current_exception());
    }
    if (error) {
        reply.fail(error);
    } else {
        // Without a limit there is no third outcome: when no error was caught, the value is set
        // and can be read unchecked.
        reply.send(std::move(*value));
    }
}

// A question answered on the locked manager from its tables and the
// database (no peer is asked), under the locked-step limit all the same.
template <class T, class F>
asio::awaitable<void> answer_locked(Context& ctx, Reply<T>& reply, const char* what, F ask) {
    // The limit starts once the lock is held, so time spent waiting for the lock does not count.
    // `m` lives to the end of this coroutine, which keeps the manager locked until the reply is
    // out.
    auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
    auto answering = answer_within(ctx, ctx.limits.locked_step, ask(*m), reply, what);
    co_await std::move(answering);
}

// Needs no services, so it is answered even when the actor was built without them. The same holds
// for the relay search and the redirect choice below.
asio::awaitable<void> serve_async(Context& ctx, C::ScoreN2Candidates& c) {
    auto answering =
        answer_locked(ctx, c.reply, "N2 scoring", [](ConnectionManager& m) { return score_n2_candidates(m); });
    co_await std::move(answering);
}

asio::awaitable<void> serve_async(Context& ctx, C::FindRelaysFor& c) {
    // The lambda refers to the command, which stays in the caller's frame until this coroutine
    // ends, so `c.target` is valid for the whole search.
    auto answering = answer_locked(ctx, c.reply, "relay search",
                                   [&](ConnectionManager& m) { return find_relays_for(m, c.target); });
    co_await std::move(answering);
}

asio::awaitable<void> serve_async(Context& ctx, C::PickRandomRedirectPeer& c) {
    auto answering = answer_locked(ctx, c.reply, "redirect choice",
                                   [&](ConnectionManager& m) { return pick_random_redirect_peer(m, c.refused); });
    co_await std::move(answering);
}

// The pass locks the manager itself and bounds every wait of its plan.
asio::awaitable<void> serve_async(Context& ctx, C::RebalanceSlots& c) {
    // Returns before the reply is touched, which leaves it unanswered. The handlers below that use
    // the services start with the same check, ahead of any lock or move.
    if (!ctx.services) co_return;
    auto answering = answer(serve_rebalance_slots(ctx.manager, *ctx.services, ctx.limits.rebalance), c.reply);
    co_await std::move(answering);
}

// Not among the peer exchanges, so the actor's loop awaits it: the commands behind it wait until
// the punch ends or its limit passes. The exchange gets the manager's handle and not a locked
// manager, so this handler holds no lock meanwhile.
asio::awaitable<void> serve_async(Context& ctx, C::TcpPunch& c) {
    if (!ctx.services) co_return;
    auto op = tcp_punch_exchange(ctx.manager, *ctx.services, c.holder, std::move(c.browser_ip), c.post_id);
    auto answering = answer_within(ctx, ctx.limits.tcp_punch, std::move(op), c.reply, "TCP punch");
    co_await std::move(answering);
}

// Works on the locked manager with no limit and no catch of its own. An exception leaves the reply
// unanswered and goes up to run(), which logs it and takes the next command.
asio::awaitable<void> serve_async(Context& ctx, C::GetDiffData& c) {
    auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
    auto taking = take_diff_snapshot(*m);
    auto snapshot = co_await std::move(taking);
    c.reply.send(std::move(snapshot));
}

asio::awaitable<void> serve_async(Context& ctx, C::ResolvePeerAddrLocal& c) {
    if (!ctx.services) co_return;
    auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
    std::optional<transport::EndpointAddr> addr;
    // Stores the result through a reference, since locked_step takes work without a value. The
    // lambda must stay a named local: its coroutine reaches the captures through the lambda
    // object, which has to live until the step is done.
    auto step = [&]() -> asio::awaitable<void> {
        auto resolving = ctx.services->resolve_peer_addr_local(*m, c.peer);
        addr = co_await std::move(resolving);
    };
    auto stepping = locked_step(ctx, step(), "resolve_peer_addr_local");
    co_await std::move(stepping);
    // The step's failure is dropped on purpose of the reply's type: after an error or a timeout
    // `addr` is normally still empty, and the requester gets none instead of an error.
    c.reply.send(std::move(addr));
}

asio::awaitable<void> serve_async(Context& ctx, C::RegisterConnection& c) {
    if (!ctx.services) co_return;
    auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
    // Calling a coroutine does not yet run it; the work starts when locked_step awaits it, so the
    // limit covers it from its start. `m` is declared before it and so outlives it.
    auto op = ctx.services->register_connection(*m, c.peer, std::move(c.conn), std::move(c.addresses), c.slot_kind);
    auto stepping = locked_step(ctx, std::move(op), "register_connection");
    // A null exception pointer tests false and means that the step completed. Done is sent in that
    // case alone, so a requester that gets Done can rely on the registration having run to its
    // end.
    if (auto failed = co_await std::move(stepping)) {
        c.reply.fail(failed);
    } else {
        c.reply.send(Done{});
    }
}

// Follows the same pattern as registration: the manager stays locked through the step and the
// reply, and a timeout or an error fails the reply in place of Done.
asio::awaitable<void> serve_async(Context& ctx, C::DisconnectPeer& c) {
    if (!ctx.services) co_return;
    auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
    auto op = ctx.services->disconnect_peer(*m, c.peer);
    auto stepping = locked_step(ctx, std::move(op), "disconnect_peer");
    if (auto failed = co_await std::move(stepping)) {
        c.reply.fail(failed);
    } else {
        c.reply.send(Done{});
    }
}

// The reply moves into the service, so answering is the service's job from here on, and this
// handler adds no limit. It runs as a task of its own, so the wait does not hold up the queue.
asio::awaitable<void> serve_async(Context& ctx, C::WormLookup& c) {
    if (!ctx.services) co_return;
    auto starting = ctx.services->run_worm_lookup(ctx.manager, c.target, std::move(c.reply));
    co_await std::move(starting);
}

// Hands its reply over as the worm lookup does, with the wanted post and blob passed beside the
// target.
asio::awaitable<void> serve_async(Context& ctx, C::ContentSearch& c) {
    if (!ctx.services) co_return;
    auto starting = ctx.services->run_content_search(ctx.manager, c.target, c.post_id, c.blob_id, std::move(c.reply));
    co_await std::move(starting);
}

asio::awaitable<void> serve_async(Context& ctx, C::PostFetch& c) {
    if (!ctx.services) co_return;
    // The service gets the handle and has to lock the manager for itself where it needs it; no
    // lock is held here while the peer is awaited.
    auto op = ctx.services->post_fetch(ctx.manager, c.holder, c.post_id);
    auto answering = answer_within(ctx, ctx.limits.exchange, std::move(op), c.reply, "post fetch");
    co_await std::move(answering);
}

asio::awaitable<void> serve_async(Context& ctx, C::ResolveAddress& c) {
    if (!ctx.services) co_return;
    auto op = ctx.services->resolve_address_unlocked(ctx.manager, c.target);
    auto answering = answer_within(ctx, ctx.limits.resolve, std::move(op), c.reply, "address resolution");
    co_await std::move(answering);
}

// The pull bounds its exchange itself ("pull timed out (30s)"); a limit here
// would cover the storing of a reply that came in time as well.
asio::awaitable<void> serve_async(Context& ctx, C::PullFromPeer& c) {
    if (!ctx.services) co_return;
    auto answering = answer(ctx.services->pull_from_peer(ctx.manager, c.peer), c.reply);
    co_await std::move(answering);
}

asio::awaitable<void> serve_async(Context& ctx, C::FetchEngagementFromPeer& c) {
    if (!ctx.services) co_return;
    auto op = ctx.services->fetch_engagement_from_peer(ctx.manager, c.peer);
    auto answering = answer_within(ctx, ctx.limits.exchange, std::move(op), c.reply, "engagement fetch");
    co_await std::move(answering);
}

// Works in three phases: gather the data under the lock, probe without it, then record the result
// under the lock again. Holding the lock through the probe would block every other user of the
// manager for up to 20 s with the default limits.
asio::awaitable<void> serve_async(Context& ctx, C::InitiateAnchorProbe& c) {
    if (!ctx.services) co_return;
    std::optional<AnchorProbeData> data;
    std::exception_ptr error;
    {
        auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
        try {
            auto gathering = ctx.services->gather_anchor_probe_data(*m);
            auto limited = runtime::timeout(*ctx.clock, ctx.limits.locked_step, std::move(gathering));
            auto gathered = co_await std::move(limited);
            // A timeout leaves `data` empty without setting `error`, so the requester then reads
            // "No probe data available" and not a timeout text.
            if (gathered) data = std::move(*gathered);
        } catch (...) {
            error = reply_error(std::current_exception());
        }
    }
    // Both early exits come before the result is recorded, so a probe that could not start does
    // not count as a failed one.
    if (error) {
        c.reply.fail(error);
        co_return;
    }
    if (!data) {
        c.reply.fail(std::make_exception_ptr(Error("No probe data available")));
        co_return;
    }
    AnchorProbeOutcome outcome;
    try {
        auto running = ctx.services->run_anchor_probe_unlocked(std::move(*data));
        auto limited = runtime::timeout(*ctx.clock, ctx.limits.anchor_probe, std::move(running));
        auto finished = co_await std::move(limited);
        // Out of time, the probe reports the node unreachable.
        outcome = finished ? std::move(*finished) : AnchorProbeOutcome{false, std::nullopt, false};
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        // An exception leaves the reachability empty and keeps the error's text. This is what
        // later separates "the probe broke" from "the probe found the node unreachable".
        outcome = AnchorProbeOutcome{std::nullopt, std::string(e.what()), false};
    }
    {
        // A fresh lock: other tasks may have changed the manager during the probe, so nothing read
        // in the first phase is reused here.
        auto locking = ctx.manager->lock();
    auto m = co_await std::move(locking);
        // Also runs after a timeout or an exception, both of which carry success = false and so
        // count towards revoking the anchor flag.
        m->apply_anchor_probe_result(outcome.success);
    }
    // Tests whether there is a verdict, not what it says: a verdict of false is sent as a normal
    // value, and the reply fails just when there is none.
    if (outcome.reachable) {
        c.reply.send(*outcome.reachable);
    } else {
        c.reply.fail(std::make_exception_ptr(Error(outcome.error.value_or("anchor probe failed"))));
    }
}

// The commands whose work is an exchange with one peer: each runs as a task
// of its own, so that a peer that never answers holds only its requester,
// never the commands queued behind it.
bool is_peer_exchange(const ConnCommand& command) {
    // A command listed here may finish after commands queued behind it. One that is left out is
    // awaited in the loop, so its slowest wait delays the whole queue.
    return std::holds_alternative<C::PostFetch>(command.op) || std::holds_alternative<C::ResolveAddress>(command.op) ||
           std::holds_alternative<C::PullFromPeer>(command.op) ||
           std::holds_alternative<C::FetchEngagementFromPeer>(command.op) ||
           std::holds_alternative<C::WormLookup>(command.op) || std::holds_alternative<C::ContentSearch>(command.op);
}

// Holds its own copy of the context: the task may outlive the actor's loop.
asio::awaitable<void> serve_exchange(Context ctx, ConnCommand command) {
    // Both parameters are taken by value and live in this coroutine's frame, so the references
    // handed to serve_async stay valid until the work ends.
    auto serving = std::visit([&](auto& c) { return serve_async(ctx, c); }, command.op);
    co_await std::move(serving);
}

}  // namespace

// A missing clock is replaced by the system clock, so the handlers can use `ctx.clock` unchecked.
// Missing services stay null and are checked by each handler that needs them.
ConnectionActor::ConnectionActor(ManagerHandle manager, runtime::Receiver<ConnCommand> cmd_rx,
                                 std::shared_ptr<ActorServices> services, std::shared_ptr<runtime::Clock> clock,
                                 ActorLimits limits)
    : ctx_{std::move(manager), std::move(services), clock ? std::move(clock) : runtime::system_clock(), limits},
      cmd_rx_(std::move(cmd_rx)) {}

void ConnectionActor::spawn(const asio::any_io_executor& executor, ManagerHandle manager,
                            runtime::Receiver<ConnCommand> cmd_rx, std::shared_ptr<ActorServices> services,
                            std::shared_ptr<runtime::Clock> clock, ActorLimits limits) {
    // The lambda's shared pointer is the actor's owner: it keeps the actor alive while run() is
    // going, and the actor is destroyed once that task is over.
    auto actor = std::make_shared<ConnectionActor>(std::move(manager), std::move(cmd_rx), std::move(services),
                                                   std::move(clock), limits);
    asio::co_spawn(
        asio::make_strand(executor), [actor]() -> asio::awaitable<void> { co_await actor->run(); }, asio::detached);
}

// A destructor cannot await, so it asks the exchanges to stop without joining them. This matters
// when run() was left by a cancellation, which skips its own stop and join.
ConnectionActor::~ConnectionActor() {
    if (exchanges_) exchanges_->stop();
}

asio::awaitable<void> ConnectionActor::run() {
    for (;;) {
        auto receiving = cmd_rx_.recv();
        auto next = co_await std::move(receiving);
        // An empty result means that the queue is closed and drained; this is the loop's normal
        // end.
        if (!next) break;
        try {
            auto handling = handle(std::move(*next));
            // The next command is not received before this returns, which keeps the commands in
            // queue order apart from the exchanges that handle() merely starts.
            co_await std::move(handling);
        } catch (const std::exception& e) {
            // Swallowing a cancellation here would send the loop back to waiting for commands when
            // it was told to end.
            if (runtime::is_cancellation(e)) throw;
            // No command stops the actor; its requester sees its failure value.
            log()->debug("Command failed error={}", e.what());
        }
    }
    if (exchanges_) {
        // Their requesters are gone with the queue; their replies fail.
        exchanges_->stop();
        // Waits for the stopped tasks to finish before the actor ends.
        auto joining = exchanges_->join();
        co_await std::move(joining);
    }
    log()->debug("ConnectionActor shutting down");
}

asio::awaitable<void> ConnectionActor::handle(ConnCommand command) {
    if (is_peer_exchange(command)) {
        if (!exchanges_) {
            // Made here and not in the constructor because the executor is known just inside the
            // running coroutine. Under spawn() it is the actor's strand, so the exchanges do not
            // run in parallel with the loop.
            exchanges_ = std::make_unique<runtime::TaskSet>(co_await asio::this_coro::executor, "actor exchanges");
        }
        // The context is copied and the command moved, so the task depends on nothing in this
        // frame. The manager's lock is not taken on this path.
        exchanges_->spawn(serve_exchange(ctx_, std::move(command)));
        co_return;
    }
    bool served = false;
    {
        auto locking = ctx_.manager->lock();
        auto m = co_await std::move(locking);
        // Called under the lock, so a row in the first set must not wait on anything. The lock
        // goes at the end of this block, before serve_async, whose handlers lock the manager
        // themselves.
        served = std::visit([&](auto& c) { return serve(*m, c); }, command.op);
    }
    if (served) co_return;
    auto serving = std::visit([&](auto& c) { return serve_async(ctx_, c); }, command.op);
    co_await std::move(serving);
}

}  // namespace nimbrel::connection
