// Nodes for the outbound tests, all in one process: each has its own
// database, a QUIC endpoint on 127.0.0.1 (real time, on a small pool), a
// connection manager and actor on the shared virtual clock, mesh stream
// loops, and an accept loop that serves every inbound connection's request
// streams with a handler scripted by the test (initial exchange accepted,
// refused or left unanswered; relay introductions and referral requests
// answered as the test says). The outbound operations run on the test's
// io_context through the node's Outbound view.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/connection/actor_services.hpp"
#include "nimbrel/connection/address_resolution.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/network/actor_services.hpp"
#include "nimbrel/network/outbound.hpp"
#include "nimbrel/protocol/anchor.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/handshake.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/signal.hpp"
#include "nimbrel/runtime/task_set.hpp"
#include "nimbrel/runtime/virtual_clock.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"
#include "storage/temp_db.hpp"
#include "transport/support.hpp"

namespace nimbrel::network::test {

namespace asio = boost::asio;
namespace tt = transport::test;
using namespace std::chrono_literals;
using connection::ConnectionManager;
using protocol::MessageType;
using types::PeerSlotKind;

// How a node answers what arrives on its inbound connections.
struct OutScript {
    // Accept runs the connection layer's real accepting side, Refuse reads the request and answers
    // RefuseRedirect, and Silent holds the stream open for 24 h of virtual time.
    enum class Exchange { Accept, Refuse, Silent };
    Exchange exchange = Exchange::Accept;
    // Handed to initial_exchange_accept, so it has an effect only while `exchange` is Accept.
    bool report_duplicate = false;
    // Sent along with a refusal; empty means the refusal names no other peer.
    std::optional<types::PeerWithAddress> redirect;
    // A relay introduction's answer; none: never answer.
    std::function<std::optional<protocol::RelayIntroduceResultPayload>(const protocol::RelayIntroducePayload&)>
        introduce = [](const protocol::RelayIntroducePayload&) {
            return std::optional<protocol::RelayIntroduceResultPayload>{};
        };
    // The type an introduction's answer is written with, and what runs just
    // before it is written.
    MessageType introduce_type = MessageType::RelayIntroduceResult;
    std::function<asio::awaitable<void>()> before_introduce_reply;
    // The type and body a referral request is answered with.
    MessageType referral_type = MessageType::AnchorReferralResponse;
    std::string referral_body = R"({"referrals":[]})";
    // Takes precedence over the type and body above: the request is still recorded, but nothing is
    // written back.
    bool referral_silent = false;
};

// What a node was sent, for the tests' checks.
struct OutSeen {
    // Counted when the stream arrives, before the script is consulted, so refused and unanswered
    // exchanges count too.
    int exchanges = 0;
    // Filled once the request has been read and before it is answered, which lets a test wait for
    // a request that will get no reply.
    std::vector<protocol::RelayIntroducePayload> introductions;
    std::vector<protocol::AnchorReferralRequestPayload> referral_requests;
    int inbound = 0;  // connections accepted
};

// The actor's work, from the connection layer's own operations.
class OutServices final : public connection::ActorServices {
public:
    // The clock is needed for connect_to_unlocked, so that dials made by the actor are timed by
    // the virtual clock.
    explicit OutServices(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

    asio::awaitable<void> register_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                              std::vector<SocketAddr> addresses, PeerSlotKind kind) override {
        // Passes on the callee's awaitable without a coroutine of its own. `m` and `peer` are
        // references and must stay valid until the caller has awaited it.
        return connection::register_connection(m, peer, std::move(conn), std::move(addresses), kind);
    }
    asio::awaitable<void> register_new_connection(ConnectionManager& m, const NodeId& peer, transport::Connection conn,
                                                  std::vector<SocketAddr> addresses, PeerSlotKind kind) override {
        return connection::register_new_connection(m, peer, std::move(conn), std::move(addresses), kind);
    }
    asio::awaitable<void> disconnect_peer(ConnectionManager& m, const NodeId& peer) override {
        return connection::disconnect_peer(m, peer);
    }
    asio::awaitable<std::optional<transport::EndpointAddr>> resolve_peer_addr_local(ConnectionManager& m,
                                                                                   const NodeId& peer) override {
        return connection::resolve_peer_addr_local(m, peer);
    }
    asio::awaitable<std::optional<std::string>> resolve_address_unlocked(const connection::ManagerHandle& manager,
                                                                        const NodeId& target) override {
        return connection::resolve_address_unlocked(manager, target);
    }
    asio::awaitable<void> run_worm_lookup(const connection::ManagerHandle&, const NodeId&,
                                          connection::Reply<std::optional<types::WormResult>> reply) override {
        // An empty reply is sent rather than none, so whoever waits on the reply learns at once
        // that nothing was found.
        reply.send(std::nullopt);
        co_return;
    }
    asio::awaitable<void> run_content_search(const connection::ManagerHandle&, const NodeId&,
                                             std::optional<types::PostId>, std::optional<types::BlobId>,
                                             connection::Reply<std::optional<types::WormResult>> reply) override {
        reply.send(std::nullopt);
        co_return;
    }
    asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(const connection::ManagerHandle&, const NodeId&,
                                                                  const types::PostId&) override {
        co_return std::nullopt;
    }
    asio::awaitable<connection::PullSyncStats> pull_from_peer(const connection::ManagerHandle&,
                                                              const NodeId&) override {
        co_return connection::PullSyncStats{};
    }
    asio::awaitable<std::uint64_t> fetch_engagement_from_peer(const connection::ManagerHandle&,
                                                              const NodeId&) override {
        co_return 0;
    }
    asio::awaitable<std::optional<connection::AnchorProbeData>> gather_anchor_probe_data(
        ConnectionManager&) override {
        // No probe data is offered, so a caller has nothing to pass on to
        // run_anchor_probe_unlocked below.
        co_return std::nullopt;
    }
    asio::awaitable<connection::AnchorProbeOutcome> run_anchor_probe_unlocked(connection::AnchorProbeData) override {
        co_return connection::AnchorProbeOutcome{};
    }
    asio::awaitable<transport::Connection> connect_to_unlocked(transport::Endpoint endpoint,
                                                               transport::EndpointAddr addr) override {
        return connection::connect_to_unlocked(*clock_, std::move(endpoint), std::move(addr));
    }

private:
    std::shared_ptr<runtime::Clock> clock_;
};

// Serves streams as `script` says and notes them in `seen`. Its coroutines are spawned on the
// test's io_context, which runs inside drive_until on the test's own thread, so tests read and
// change both fields between drives without a lock. The script is consulted when a stream arrives,
// so a change applies to later requests on existing connections as well.
class OutHandler final : public connection::StreamHandler {
public:
    OutHandler(std::shared_ptr<runtime::Clock> clock, std::shared_ptr<storage::StoragePool> pool, NodeId id)
        : clock_(std::move(clock)), pool_(std::move(pool)), id_(id) {}

    OutScript script;
    OutSeen seen;

    // Streams in one direction are dropped unread.
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream>) override {
        co_return;
    }

    // A type without a branch here returns at once, which drops the stream without an answer.
    asio::awaitable<void> handle_bi(connection::StreamOrigin origin, protocol::BiStream stream,
                                    MessageType type) override {
        if (type == MessageType::InitialExchange) {
            ++seen.exchanges;
            if (script.exchange == OutScript::Exchange::Silent) {
                // The stream is a parameter of this coroutine and stays open during the sleep, so
                // the peer sees silence and not a closed stream. The sleep is on the virtual clock
                // and far longer than the limits tests advance through; stopping the task set ends
                // it.
                auto waiting = clock_->sleep(24h);
                co_await std::move(waiting);
            } else if (script.exchange == OutScript::Exchange::Refuse) {
                // The request is read in full before the refusal is written. The limit is 64 << 20
                // = 67,108,864 bytes.
                auto reading = protocol::read_payload<protocol::InitialExchangePayload>(*stream.recv, 64 << 20);
                co_await std::move(reading);
                protocol::RefuseRedirectPayload refusal{"slots full", script.redirect};
                auto writing = protocol::write_typed_message(*stream.send, MessageType::RefuseRedirect, refusal);
                co_await std::move(writing);
                // Finishing the send side tells the reader that no more follows the refusal.
                auto finishing = stream.send->finish();
                co_await std::move(finishing);
            } else {
                // Just the node id is filled in; the other fields keep their defaults.
                connection::ExchangeSelf self;
                self.node_id = id_;
                auto accepting = connection::initial_exchange_accept(*clock_, std::move(stream), *pool_, origin.peer,
                                                                     std::nullopt, self, script.report_duplicate);
                co_await std::move(accepting);
            }
        } else if (type == MessageType::RelayIntroduce) {
            auto reading = protocol::read_payload<protocol::RelayIntroducePayload>(*stream.recv, 64 << 20);
            auto request = co_await std::move(reading);
            // A copy is stored before the script runs, so the request is on record whether the
            // script answers, declines or returns nothing.
            seen.introductions.push_back(request);
            auto reply = script.introduce(request);
            if (!reply) {
                auto waiting = clock_->sleep(24h);
                co_await std::move(waiting);
                co_return;
            }
            // Runs after the script has produced its answer and before that answer is written. The
            // hook can therefore change the state of the nodes but not the reply.
            if (script.before_introduce_reply) {
                auto preparing = script.before_introduce_reply();
                co_await std::move(preparing);
            }
            // Type and body are chosen separately, which lets a test send a valid body under the
            // wrong frame type.
            auto writing = protocol::write_typed_message(*stream.send, script.introduce_type, *reply);
            co_await std::move(writing);
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
        } else if (type == MessageType::AnchorReferralRequest) {
            auto reading = protocol::read_payload<protocol::AnchorReferralRequestPayload>(*stream.recv, 4096);
            seen.referral_requests.push_back(co_await std::move(reading));
            if (script.referral_silent) {
                auto waiting = clock_->sleep(24h);
                co_await std::move(waiting);
                co_return;
            }
            const auto& body = script.referral_body;
            // The script's text goes out as raw bytes instead of through a payload type, so a body
            // that does not parse can be sent too. The span points into the script itself, which
            // must not be changed while the write is pending.
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                      body.size());
            auto writing = protocol::write_frame(*stream.send, script.referral_type, bytes);
            co_await std::move(writing);
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
        }
    }

private:
    std::shared_ptr<runtime::Clock> clock_;
    std::shared_ptr<storage::StoragePool> pool_;
    NodeId id_;
};

struct OutNode {
    // `node_services`: the actor works with the node's own services, which
    // start a link's stream loop when it is registered; otherwise with the
    // connection layer's operations alone.
    OutNode(asio::io_context& io, tt::Pool& net, std::shared_ptr<runtime::VirtualClock> clock,
            bool node_services = false) {
        // The database takes its time from the shared virtual clock, so stored times agree with
        // those of the manager and actor.
        auto options = temp.options();
        options.clock = storage::clock_fn(clock);
        pool = storage::StoragePool::open(temp.path(), options);
        // The endpoint works on the pool's io_context in real time, while the mesh loops, accept
        // tasks and actor below run on the test's `io`. That is why drive_until has to keep
        // turning `io` for a handshake to be served.
        endpoint = transport::Endpoint::bind(net.io.get_executor(), tt::loopback_config());
        // The node id comes from the endpoint, so the endpoint must be bound before the manager's
        // configuration and the handler are built.
        id = endpoint.node_id();
        ConnectionManager::Config c;
        c.endpoint = endpoint;
        c.storage = pool;
        c.our_node_id = id;
        c.network_key_id = id;
        // One log is shared by the manager and, further down, by the Outbound view, so activity()
        // shows the entries of both.
        c.activity_log = activity_log = std::make_shared<activity::ActivityLog>(clock);
        c.clock = clock;
        c.nat_type = types::NatType::Easy;
        // The mapping is set and the filtering is not. Tests rely on this when they expect "eim"
        // and "unknown" in an introduction request.
        c.nat_mapping = types::NatMapping::Eim;
        manager = connection::make_manager(std::move(c));
        handler = std::make_shared<OutHandler>(clock, pool, id);
        // The mesh loops use the same handler as the accept loop, so `seen` and `script` also
        // cover streams that arrive on links this node dialled itself.
        mesh = std::make_shared<connection::MeshStreams>(io.get_executor(), manager, clock, handler);
        accepts = std::make_unique<runtime::TaskSet>(io.get_executor(), "accepts");
        std::shared_ptr<connection::ActorServices> services;
        // The choice decides who serves a link: NodeActorServices is given `mesh` and can start
        // loops in it, while OutServices has no access to it.
        if (node_services) {
            services = std::make_shared<NodeActorServices>(clock, mesh);
        } else {
            services = std::make_shared<OutServices>(clock);
        }
        handle = std::make_shared<connection::ConnHandle>(
            connection::start_connection_actor(io.get_executor(), manager, std::move(services), clock));
        // The node keeps both ends: add_node gives the sender to the manager, and a test can watch
        // the receiver for growth requests.
        auto [gtx, grx] = runtime::make_signal();
        growth_tx = std::move(gtx);
        growth = std::move(grx);

        out.clock = clock;
        out.endpoint = endpoint;
        out.storage = pool;
        // The pointer is shared, not the handle copied. Assigning a new ConnHandle through
        // `*handle` therefore changes what the outbound operations use as well.
        out.conn = handle;
        out.mesh = mesh;
        out.node_id = id;
        // The same flag as the `duplicate` member, so a test can set or read it from outside while
        // the operations use it.
        out.duplicate_detected = duplicate;
        out.activity_log = activity_log;
    }

    SocketAddr addr() const { return endpoint.bound_sockets().front(); }
    transport::EndpointAddr dial_addr() const { return tt::addr_of(endpoint); }
    std::string hex() const { return types::id_to_hex(id); }
    std::vector<std::string> activity() const {
        std::vector<std::string> lines;
        for (const auto& e : activity_log->entries()) lines.push_back(e.message);
        return lines;
    }

    // Declared before the pool and so destroyed after it: the node gives up its hold on the
    // database before the temporary files go.
    storage::testing::TempDb temp;
    std::shared_ptr<storage::StoragePool> pool;
    transport::Endpoint endpoint;
    NodeId id{};
    std::shared_ptr<activity::ActivityLog> activity_log;
    connection::ManagerHandle manager;
    std::shared_ptr<OutHandler> handler;
    std::shared_ptr<connection::MeshStreams> mesh;
    std::unique_ptr<runtime::TaskSet> accepts;
    std::shared_ptr<connection::ConnHandle> handle;
    std::shared_ptr<std::atomic<bool>> duplicate = std::make_shared<std::atomic<bool>>(false);
    runtime::SignalSender growth_tx;
    runtime::SignalReceiver growth;
    Outbound out;
};

// A dialer with an IPv6 socket only: a punch to IPv4 candidates through it
// finds none usable and fails at once.
class NoRouteDialer final : public connection::PunchDialer {
public:
    explicit NoRouteDialer(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
    std::vector<connection::PunchAddress> bound_sockets() const override {
        // The address is the IPv6 loopback. Having no IPv4 entry in this list is what rules out
        // candidates such as 127.0.0.1.
        return {connection::PunchAddress(asio::ip::make_address("::1"), 9)};
    }
    asio::awaitable<std::optional<transport::Connection>> dial(transport::NodeId, connection::PunchAddress,
                                                               std::chrono::milliseconds) override {
        // A dial that is attempted all the same yields no connection and takes no time.
        co_return std::nullopt;
    }
    runtime::Clock& clock() override { return *clock_; }

private:
    std::shared_ptr<runtime::Clock> clock_;
};

class OutboundTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the nodes go before the clock, the io_context and
    // this pool, on which their endpoints and tasks depend.
    tt::Pool net{2};
    asio::io_context io;
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(io);
    // A deque, because emplace_back leaves references to existing elements valid. Tests hold
    // OutNode& across later add_node calls, and the accept loops keep plain pointers.
    std::deque<OutNode> nodes;
    // Holds the latest 512 lines. In a longer test the oldest would drop out and a count from
    // logged() could come out too low.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);

    void SetUp() override {
        for (const char* target : {"network", "connection"}) {
            auto logger = util::logger(target);
            logger->sinks().push_back(sink);
            // Trace level lets the low-level lines that tests count reach the sink.
            logger->set_level(spdlog::level::trace);
        }
    }

    // The order matters: stop the loops and wait for them, then take the actor away, let what was
    // waiting on it finish, and close the endpoints last. Closing an endpoint earlier would pull
    // connections from under tasks that still use them.
    void TearDown() override {
        for (auto& n : nodes) {
            n.mesh->stop();
            n.accepts->stop();
        }
        // Stopping only asks for the end. The cancelled tasks finish as `io` is turned, so the
        // counts have to be polled while driving.
        bool ended = drive_until([&] {
            for (auto& n : nodes) {
                if (n.mesh->running() != 0 || n.accepts->running() != 0) return false;
            }
            return true;
        });
        EXPECT_TRUE(ended) << "a task was left running";
        // The shared handle is overwritten with one on an empty sender rather than just released,
        // so other holders of the pointer lose the actor too.
        for (auto& n : nodes) {
            *n.handle = connection::ConnHandle(runtime::Sender<connection::ConnCommand>{});
            n.out.conn.reset();
        }
        // Lets the coroutines woken by the loss of the handle run to their end while nodes and
        // databases still exist.
        clock->run_until_idle();
        for (auto& n : nodes) {
            // Run on the pool, where the endpoint lives. The lambda keeps its own copy of the
            // endpoint, which the closing coroutine refers to.
            net.run([ep = n.endpoint]() mutable -> asio::awaitable<void> { co_await ep.close(); }());
        }
        for (const char* target : {"network", "connection"}) {
            auto& sinks = util::logger(target)->sinks();
            // The loggers outlive the test, so the sink is taken out again. Left in place, it
            // would go on collecting lines from later tests, and each new test would add another.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
    }

    OutNode& add_node(bool node_services = false) {
        auto& n = nodes.emplace_back(io, net, clock, node_services);
        // The growth sender is put into the manager before the accept loop starts, so the first
        // inbound connection already finds it there.
        run([&]() -> asio::awaitable<void> {
            auto m = co_await n.manager->lock();
            m->set_growth_tx(n.growth_tx);
        }());
        n.accepts->spawn(accept_loop(&n));
        return n;
    }

    // Takes the connection by value, so the coroutine keeps it alive until accept_any fails or the
    // task is cancelled.
    asio::awaitable<void> serve_connection(OutNode* n, transport::Connection conn) {
        for (;;) {
            std::optional<std::variant<transport::RecvStream, transport::BiStream>> next;
            try {
                next = co_await conn.accept_any();
            } catch (const std::exception& e) {
                // Cancellation is passed on so that a stopped task ends as cancelled. Another
                // error is taken for the normal end of the connection and finishes the loop
                // quietly.
                if (runtime::is_cancellation(e)) throw;
                co_return;  // the connection ended
            }
            // A stream in one direction matches nothing here and is dropped as the loop goes
            // round.
            if (auto* bi = std::get_if<transport::BiStream>(&*next)) {
                connection::StreamOrigin origin{n->manager, conn.remote_node_id(), conn};
                // Each stream gets a task of its own, so a request left unanswered for 24 h does
                // not hold up later streams on the same connection.
                n->accepts->spawn(connection::handle_bi_stream(origin, std::move(*bi), n->handler, *clock, 10s));
            }
        }
    }

    asio::awaitable<void> accept_loop(OutNode* n) {
        for (;;) {
            // Outside the try block, so an error from the endpoint itself, cancellation included,
            // ends the loop. A failed handshake inside the block costs just that one dial.
            auto incoming = co_await n->endpoint.accept();
            try {
                auto conn = co_await incoming.accept();
                // Counted after the handshake has completed, so dials that fail on the key or
                // break off earlier are not included.
                ++n->handler->seen.inbound;
                n->accepts->spawn(serve_connection(n, std::move(conn)));
            } catch (const std::exception&) {
                // A dial that did not complete its handshake.
            }
        }
    }

    // Log lines written so far that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> lines;
        for (auto& line : sink->last_formatted()) {
            // A plain substring search: a short prefix can match several kinds of message, so
            // callers choose text specific to the line they count.
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    template <class Pred>
    bool drive_until(Pred done, std::chrono::seconds limit = 60s) {
        // The limit is in real time and guards against a hang. Virtual time does not move in here;
        // just work that is already due gets run.
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // An io_context that has run out of work stays stopped and run_for would return at
            // once. Restarting it lets handlers posted since then, for instance by the endpoint's
            // threads, be run.
            io.restart();
            // The short slice gives real network traffic time to arrive, then `done` is tested
            // again. A condition that already holds returns without a turn.
            io.run_for(2ms);
            clock->run_until_idle();
        }
        return true;
    }

    // A task on the test's io_context, its outcome recorded.
    struct Started {
        bool done = false;
        std::string error;
    };
    // The state is shared with the completion handler, so a test may drop its pointer while the
    // task is still running.
    std::shared_ptr<Started> start(asio::awaitable<void> task) {
        auto s = std::make_shared<Started>();
        asio::co_spawn(io, std::move(task), [s](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    s->error = x.what();
                }
            }
            // Set after the error text, so whoever sees `done` can read `error` as final.
            s->done = true;
        });
        return s;
    }
    // Runs `task` to its end; its error text, empty on success.
    std::string outcome(asio::awaitable<void> task) {
        // The clock is not advanced here. A task that waits on a virtual sleep would use up the 60
        // s of real time and fail the expectation; use start() with outcome_after() for those.
        auto s = start(std::move(task));
        EXPECT_TRUE(drive_until([&] { return s->done; }));
        return s->error;
    }
    // Runs a task started earlier until it waits for a sleep it set after
    // `before`, then moves the clock by `by` and runs it to its end.
    std::string outcome_after(std::shared_ptr<Started> s, std::uint64_t before, std::chrono::seconds by) {
        // `before` must be read before the task is started. The condition holds for a sleep set by
        // anyone on the shared clock, the far handler's included, not just by the task itself.
        EXPECT_TRUE(drive_until([&] { return s->done || clock->sleeps_started() > before; }));
        // A task that has already ended leaves the clock where it was, so an early failure does
        // not shift the time for later checks.
        if (!s->done) clock->advance(by);
        EXPECT_TRUE(drive_until([&] { return s->done; }));
        return s->error;
    }

    // Moves the clock on by `step` until the task has ended (at most 20
    // steps): for a wait whose start the test cannot see.
    std::string advance_until_done(const std::shared_ptr<Started>& s, std::chrono::seconds step) {
        // With a step of 5 s this covers at most 20 * 5 = 100 s of virtual time. After each step
        // the task has up to a second of real time to react before the next.
        for (int i = 0; i < 20 && !s->done; ++i) {
            clock->advance(step);
            drive_until([&] { return s->done; }, 1s);
        }
        EXPECT_TRUE(s->done);
        return s->error;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            error = e;
            // After an exception `v` carries no result, so it is stored on success alone and the
            // error is thrown again below, in the test's own context.
            if (!e) value = std::move(v);
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    void run(asio::awaitable<void> task) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        EXPECT_TRUE(drive_until([&] { return done; }));
        if (error) std::rethrow_exception(error);
    }

    // A connection from `a` to `b` (which serves it in its accept loop).
    // Driven on the test's io_context, where b's accept loop runs.
    transport::Connection dial(OutNode& a, OutNode& b) {
        return run([&]() -> asio::awaitable<transport::Connection> {
            co_return co_await a.endpoint.connect(b.dial_addr());
        }());
    }

    // `a` holds a mesh link to `b` (served on b's side by its accept loop).
    transport::Connection mesh_link(OutNode& a, OutNode& b) {
        auto conn = dial(a, b);
        // Registration happens on a's side alone. b's accept loop answers streams but does not
        // enter the connection in b's manager, so the link is one-sided.
        run([&]() -> asio::awaitable<void> {
            // No addresses are recorded for the peer, so tests that need one stored call
            // store_address themselves.
            std::vector<SocketAddr> none;
            co_await a.handle->register_connection(b.id, conn, PeerSlotKind::Local, none);
        }());
        return conn;
    }

    // `reporter` tells `at` that it has `target` among its neighbours, so
    // that `at` takes it for a relay candidate.
    void reports(OutNode& at, const OutNode& reporter, const NodeId& target) {
        run([&]() -> asio::awaitable<void> {
            auto db = co_await at.pool->get();
            // Written straight into at's database: nothing is sent between the nodes, and the
            // reporter need not be linked. A test that wants it asked as a relay also calls
            // mesh_link.
            db->set_peer_n1(reporter.id, {target});
        }());
    }

    void store_address(OutNode& at, const NodeId& peer, SocketAddr address) {
        run([&]() -> asio::awaitable<void> {
            auto db = co_await at.pool->get();
            // The address is taken as given and not checked against the peer, which lets tests
            // store another node's address or that of a silent socket.
            db->upsert_peer(peer, {address}, std::nullopt);
        }());
    }

    std::optional<types::PeerRecord> peer_record(OutNode& at, const NodeId& peer) {
        return run([&]() -> asio::awaitable<std::optional<types::PeerRecord>> {
            auto db = co_await at.pool->get();
            co_return db->get_peer_record(peer);
        }());
    }

    types::NatProfile stored_profile(OutNode& at, const NodeId& peer) {
        return run([&]() -> asio::awaitable<types::NatProfile> {
            auto db = co_await at.pool->get();
            co_return db->get_peer_nat_profile(peer);
        }());
    }

    // What `at`'s manager holds for `peer`: 'm' mesh, 's' session, '-' nothing.
    char held(OutNode& at, const NodeId& peer) {
        return run([&]() -> asio::awaitable<char> {
            auto m = co_await at.manager->lock();
            // Both lookups happen under one lock, and the mesh is looked at first: a peer present
            // in both maps is reported as 'm'.
            if (m->connections.count(peer)) co_return 'm';
            if (m->sessions.count(peer)) co_return 's';
            co_return '-';
        }());
    }
};

// An accepted introduction pointing at `target`'s endpoint.
inline protocol::RelayIntroduceResultPayload accepted_at(const OutNode& target) {
    protocol::RelayIntroduceResultPayload r;
    r.accepted = true;
    // The address is sent as text, in the form storage uses. The NAT fields keep their defaults
    // unless a test sets them on the returned value.
    r.target_addresses = {storage::socket_addr_text(target.addr())};
    return r;
}

// A UDP socket on 127.0.0.1 that takes packets and never answers.
struct SilentSocket {
    // Port 0 lets the system pick a free port, which addr() then reads back. As the socket stays
    // open and unread, packets to it meet silence instead of a "port unreachable" error, so a dial
    // has to run into its time limit.
    explicit SilentSocket(asio::io_context& io)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    SocketAddr addr() const { return socket.local_endpoint(); }
    asio::ip::udp::socket socket;
};

}  // namespace nimbrel::network::test
