// The session relay's pipe against a direct stream: node A sends 16 MiB as
// one request to node B and waits for B's short reply, once over a direct
// mesh link and once through node X's relay pipe, in the same run. Each node
// runs on a single thread of its own (endpoint and handlers alike), so the
// relay's thread CPU time is the relay node's cost. Counters: both rates in
// MiB/s, their ratio (relay over direct), and the relay's CPU ms per MiB,
// the last two also printed with their goals (ratio at least 0.5, CPU at
// most 2 ms per MiB) and whether they are met.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/connection/mesh_links.hpp"
#include "nimbrel/connection/session_relay_client.hpp"
#include "nimbrel/connection/stream_loop.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/handlers/dispatch.hpp"
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/util/log.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using protocol::MessageType;

namespace {

// Must stay a whole multiple of kChunk: transfer() announces kTransfer bytes but writes full
// chunks, here 16 MiB / 64 KiB = 256 of them. With a remainder it would send more than it
// announced.
constexpr std::size_t kTransfer = 16u << 20;
constexpr std::size_t kChunk = 64u << 10;

// B's side of the measured request: reads the announced number of bytes
// after the request frame, then answers with one short frame.
void add_sink_case(handlers::CaseTable& table) {
    table.add_request(MessageType::BlobRequest, [](handlers::RequestCall call) -> asio::awaitable<void> {
        // The body is the byte count as decimal text, "16777216" for 16 MiB. stoull throws if the
        // text does not start with a number.
        std::size_t left = std::stoull(std::string(call.body.text()));
        std::vector<std::uint8_t> buf(kChunk);
        while (left > 0) {
            // A read may return less than asked for, so the count goes down by n. The min keeps
            // the last read from running past the announced length.
            auto n = co_await call.stream.recv->read_some({buf.data(), std::min(left, buf.size())});
            // Zero bytes means the sender's side ended early. Without this check `left` would stop
            // shrinking and the loop would not end.
            if (n == 0) throw Error("short request");
            left -= n;
        }
        const std::uint8_t done = 1;
        // The reply goes out after the last announced byte has been read, so the sender's clock
        // covers full delivery to B and not just the writes.
        co_await protocol::write_frame(*call.stream.send, MessageType::BlobResponse, {&done, 1});
        co_await call.stream.send->finish();
    });
}

// One node with its own io_context, thread, folder, database and endpoint. Member order matters:
// `guard` is built from `io`, and because `io` is declared first it is destroyed last, after the
// members that were given its executor.
struct BenchNode {
    explicit BenchNode(const std::filesystem::path& root, const char* name)
        : guard(asio::make_work_guard(io)), dir(root / name) {
        std::filesystem::create_directories(dir);
        storage::OpenOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir / "config");
        pool = storage::StoragePool::open(dir / "nimbrel.db", options);
        transport::EndpointConfig c(transport::SecretKey::generate());
        // Port 0 lets the system pick a free port, so several nodes can share the loopback
        // address. dial_addr() reads the chosen port back from the bound socket.
        c.bind = {transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
        endpoint = transport::Endpoint::bind(io.get_executor(), std::move(c));
        connection::ConnectionManager::Config m;
        m.endpoint = endpoint;
        m.storage = pool;
        m.our_node_id = endpoint.node_id();
        m.network_key_id = m.our_node_id;
        m.clock = runtime::system_clock();
        manager = connection::make_manager(std::move(m));
        services = std::make_shared<handlers::PeerServices>(io.get_executor());
        auto table = std::make_shared<handlers::CaseTable>();
        handlers::register_peer_cases(*table, services);
        // The nodes get the same table, sink included. What makes one of them the sender, relay or
        // receiver is how link() joins them and where the request is sent.
        add_sink_case(*table);
        handler = std::make_shared<handlers::NodeStreamHandler>(table, runtime::system_clock());
        // The handler is built from the table, and the table's peer cases were registered with
        // `services`, so the handler can be given to `services` only at this point. It has to
        // happen before the thread starts serving.
        services->piped_dispatch = handler;
        mesh = std::make_shared<connection::MeshStreams>(io.get_executor(), manager, runtime::system_clock(), handler);
        // Started after the setup above, so nothing runs on `io` while the members are still being
        // filled in. The work guard keeps run() from returning when the node is idle.
        thread = std::thread([this] { io.run(); });
        // This clock id lets another thread read the CPU time of the node's thread. It is valid
        // while that thread lives, that is until the join in the destructor.
        pthread_getcpuclockid(thread.native_handle(), &cpu_clock);
    }
    // The shutdown coroutine needs a running io_context, so it is waited for first. Then the guard
    // is released and the loop stopped, and the join ensures the thread has left `io` before the
    // members are destroyed.
    ~BenchNode() {
        run([](BenchNode* n) -> asio::awaitable<void> {
            n->mesh->stop();
            n->services->tasks->stop();
            co_await n->endpoint.close();
        }(this));
        guard.reset();
        io.stop();
        thread.join();
    }
    // Runs the task on the node's thread and blocks the caller for its result; an exception in the
    // task is rethrown here. Calling it from the node's own thread would deadlock, as get() would
    // block the thread that has to finish the task.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    // CPU time since the thread started, so callers subtract two readings. 1 s and 250,000,000 ns
    // give 1.25.
    double cpu_seconds() const {
        timespec ts{};
        clock_gettime(cpu_clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    transport::EndpointAddr dial_addr() const { return {endpoint.node_id(), {endpoint.bound_sockets().front()}}; }

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::filesystem::path dir;
    std::shared_ptr<storage::StoragePool> pool;
    transport::Endpoint endpoint;
    connection::ManagerHandle manager;
    std::shared_ptr<handlers::PeerServices> services;
    std::shared_ptr<handlers::NodeStreamHandler> handler;
    std::shared_ptr<connection::MeshStreams> mesh;
    std::thread thread;
    clockid_t cpu_clock{};
};

// Registers `conn` as `at`'s mesh link to `peer` and serves it.
void serve_link(BenchNode& at, const types::NodeId& peer, transport::Connection conn, types::SocketAddr seen) {
    // The coroutine can take plain pointers to `at` and `peer` because run() returns only once it
    // has finished.
    at.run([](BenchNode* n, const types::NodeId* p, transport::Connection c,
              types::SocketAddr a) -> asio::awaitable<void> {
        connection::LastActivity counter;
        {
            // The inner block limits how long the manager lock is held: the link is registered and
            // its activity counter fetched under it, and serve() starts after it is released.
            auto m = co_await n->manager->lock();
            std::vector<types::SocketAddr> seen_at{a};  // no braced list inside co_await (GCC 12)
            co_await connection::register_connection(*m, *p, c, seen_at, types::PeerSlotKind::Local);
            counter = m->connections.at(*p).last_activity;
        }
        n->mesh->serve(c, *p, counter);
    }(&at, &peer, conn, seen));
}

// Joins two nodes by one connection, dialled by `a`, and registers it at both ends so that either
// node can find the other in its manager.
void link(BenchNode& a, BenchNode& b) {
    // The accept is spawned without waiting, because nobody has dialled yet and waiting here would
    // hang. The endpoint is passed as a parameter, which lives in the coroutine frame; a capture
    // would die with the temporary lambda while the accept is still pending.
    auto accepted = asio::co_spawn(b.io, [](transport::Endpoint ep) -> asio::awaitable<transport::Connection> {
        auto incoming = co_await ep.accept();
        co_return co_await incoming.accept();
    }(b.endpoint), asio::use_future);
    auto dialled = a.run([](transport::Endpoint ep, transport::EndpointAddr to) -> asio::awaitable<transport::Connection> {
        co_return co_await ep.connect(std::move(to));
    }(a.endpoint, b.dial_addr()));
    auto at_b = accepted.get();
    serve_link(a, b.endpoint.node_id(), dialled, b.endpoint.bound_sockets().front());
    serve_link(b, a.endpoint.node_id(), at_b, a.endpoint.bound_sockets().front());
}

// One request of kTransfer bytes on `stream` and its reply; the seconds it took.
asio::awaitable<double> transfer(protocol::BiStream stream, std::chrono::steady_clock::time_point started) {
    const std::string count = std::to_string(kTransfer);
    co_await protocol::write_frame(*stream.send, MessageType::BlobRequest,
                                   {reinterpret_cast<const std::uint8_t*>(count.data()), count.size()});
    std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    // This side does not finish the stream before waiting for the reply; B knows the end of the
    // data from the announced count.
    for (std::size_t sent = 0; sent < kTransfer; sent += kChunk) co_await stream.send->write_all(chunk);
    const auto type = co_await protocol::read_message_type(*stream.recv);
    if (type != MessageType::BlobResponse) throw Error("unexpected reply");
    // The one-byte body is read and dropped so that the clock stops after the whole reply has
    // arrived.
    co_await protocol::read_frame_body(*stream.recv, 16);
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Seconds for one iteration: the two transfer times, and the CPU time X's thread used during the
// relayed one.
struct Run {
    double direct_s = 0, relay_s = 0, relay_cpu_s = 0;
};

void BM_RelayPipeAgainstDirect(benchmark::State& state) {
    util::set_log_filter("warn");
    const auto root = std::filesystem::temp_directory_path() / ("nimbrel-bench-relay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    {
        // The nodes live in an inner block so that their threads are joined and they are destroyed
        // before the folder is removed below.
        BenchNode a(root, "a"), x(root, "x"), b(root, "b");
        link(a, x);
        link(x, b);
        link(a, b);
        transport::Connection to_b, to_x;
        const types::NodeId bid = b.endpoint.node_id(), xid = x.endpoint.node_id();
        // The two connections are copied out under the manager lock, on a's own thread. at()
        // throws if a link was not registered.
        a.run([](BenchNode* n, const types::NodeId* b_id, const types::NodeId* x_id, transport::Connection* ob,
                 transport::Connection* ox) -> asio::awaitable<void> {
            auto m = co_await n->manager->lock();
            *ob = m->connections.at(*b_id).conn;
            *ox = m->connections.at(*x_id).conn;
        }(&a, &bid, &xid, &to_b, &to_x));
        std::vector<Run> runs;
        int intro = 0;
        for (auto _ : state) {
            Run r;
            // The clock starts before the stream is opened, as it starts before the piped session
            // below, so setup counts on both routes.
            r.direct_s = a.run([](transport::Connection conn) -> asio::awaitable<double> {
                const auto started = std::chrono::steady_clock::now();
                auto opened = co_await conn.open_bi();
                co_return co_await transfer(transport::to_protocol(std::move(opened)), started);
            }(to_b));
            // Read right before and after the relayed transfer, so the direct one is left out.
            // Other work X's thread does in between is counted too.
            const double cpu_before = x.cpu_seconds();
            r.relay_s = a.run([](transport::Connection relay, const types::NodeId* target,
                                 int id) -> asio::awaitable<double> {
                const auto started = std::chrono::steady_clock::now();
                protocol::RequestId intro_id{};
                // The session counter goes into the first two bytes, low byte first: 300 would
                // give 44, 1. It rises with each iteration, so sessions in this run have different
                // ids.
                intro_id[0] = static_cast<std::uint8_t>(id);
                intro_id[1] = static_cast<std::uint8_t>(id >> 8);
                auto piped = co_await connection::open_piped_session(*runtime::system_clock(), relay, intro_id, *target);
                co_return co_await transfer(std::move(piped), started);
            }(to_x, &bid, ++intro));
            r.relay_cpu_s = x.cpu_seconds() - cpu_before;
            state.SetIterationTime(r.direct_s + r.relay_s);
            runs.push_back(r);
        }
        // Rates come from summed times, not from averaged ratios. Direct times 0.1 and 0.1 s with
        // relay times 0.1 and 0.3 s give 0.2 / 0.4 = 0.5, where the mean of the two ratios would
        // be 0.67.
        double direct = 0, relay = 0, cpu = 0;
        for (const auto& r : runs) {
            direct += r.direct_s;
            relay += r.relay_s;
            cpu += r.relay_cpu_s;
        }
        // MiB sent over one route, not both: 16 x 8 iterations = 128.
        const double mib = static_cast<double>(kTransfer) / (1u << 20) * static_cast<double>(runs.size());
        state.counters["direct_MiBps"] = mib / direct;
        state.counters["relay_MiBps"] = mib / relay;
        // Both routes carry the same bytes, so the ratio of rates is the inverse ratio of times.
        // Below 1 the relay is slower.
        state.counters["relay_over_direct"] = direct / relay;
        state.counters["relay_cpu_ms_per_MiB"] = cpu * 1000.0 / mib;
        const double ratio = direct / relay;
        const double cpu_per_mib = cpu * 1000.0 / mib;
        std::printf("relay / direct           %6.3fx (goal >= 0.5x) %s\n", ratio, ratio >= 0.5 ? "met" : "NOT met");
        std::printf("relay CPU per MiB        %6.2f ms (goal <= 2 ms) %s\n", cpu_per_mib,
                    cpu_per_mib <= 2.0 ? "met" : "NOT met");
    }
    std::filesystem::remove_all(root);
}

}  // namespace

// Manual time makes the library report the sum passed to SetIterationTime(), direct plus relayed.
BENCHMARK(BM_RelayPipeAgainstDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

BENCHMARK_MAIN();
