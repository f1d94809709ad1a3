// Accepting connections on one node. A client process (this program run with
// --client) dials the node from 4 loopback clients at once, each link from
// an identity of its own, and keeps every link open. Measured in the same
// run, several rounds each:
//   - the reference: the transport's bare handshakes per second, to an
//     endpoint that only accepts;
//   - inbound initial exchanges completed per second by a whole network
//     front (accept loop, ephemeral serving, mesh upgrade, the exchange and
//     its storage), counted when the node has finished each one;
//   - the node's heap per accepted idle link, for both (the network's
//     includes the transport's).
// Prints medians and the ratio; the goals are >= 0.7x and < 160 KiB.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/endpoint.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/hex.hpp"
#include "nimbrel/util/log.hpp"

using namespace nimbrel;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 4;
// Must divide evenly by kClients: 400 / 4 gives 100 links per client. With a remainder the clients
// would dial fewer links than the node waits for, and its wait would last until the 120 s limit.
constexpr int kLinks = 400;  // per round, kLinks / kClients per client
// An odd count gives median() a true middle: with five rounds it takes index 5 / 2 = 2, the third
// smallest.
constexpr int kRounds = 5;

// An io_context run by n threads. The members are declared in the order they depend on each other:
// the context first, then the guard on it, then the threads that run it.
struct Threads {
    asio::io_context io;
    // Keeps io.run() from returning while nothing is queued; without it the threads could end
    // before the first coroutine is spawned.
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    explicit Threads(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    // stop() makes run() return even when detached coroutines are still waiting, so the joins
    // cannot hang on them. The joins must come before the vector is destroyed, since destroying a
    // joinable std::thread terminates the process.
    ~Threads() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    // Blocks the calling thread until the task is done and rethrows what it threw. Call it from
    // outside the pool: a pool thread waiting here could be the one the task needs.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

// A storage pool in a temporary folder of its own. The process id in the folder name separates the
// node from its client process, and `name` separates the pools within one process.
struct TempPool {
    std::filesystem::path dir;
    std::shared_ptr<storage::StoragePool> pool;
    explicit TempPool(const std::string& name) {
        dir = std::filesystem::temp_directory_path() /
              ("nimbrel-bench-accept-" + name + "-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left, so that the database
        // starts out new.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        storage::OpenOptions options;
        options.data_protection = crypto::DataProtection::in_folder(dir / "config");
        pool = storage::StoragePool::open(dir / "nimbrel.db", options);
    }
    // Gives up this reference to the pool before the folder goes. Other holders of the pool should
    // be gone by then, so declare a TempPool before whatever uses it.
    ~TempPool() {
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

// Bytes in allocated chunks as malloc counts them, not resident memory. The absolute value means
// little here; the rounds use the difference between two readings.
std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count yields the upper of the two middle values, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts the node's completed exchanges from its own log line.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Atomic because the measuring thread polls and resets it without taking the mutex that
    // base_sink holds around sink_it_.
    std::atomic<int> upgraded{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        // The count hangs on this exact wording. If the log message changes, the counter stays at
        // 0 and each network round waits out its 120 s.
        if (text.find("upgraded to mesh") != std::string_view::npos) ++upgraded;
    }
    void flush_() override {}
};

// ----- the client process -----

// Dials `count` links to the target, each from an endpoint of its own, and
// (with `exchange`) runs the connecting side of the initial exchange on each.
asio::awaitable<int> client_worker(transport::EndpointAddr target, int count, bool exchange,
                                   std::shared_ptr<storage::StoragePool> pool,
                                   std::vector<transport::Endpoint>* endpoints,
                                   std::vector<transport::Connection>* conns) {
    auto ex = co_await asio::this_coro::executor;
    int ok = 0;
    // The request names no identity: one serves every link of this client.
    connection::ExchangeSelf self;
    self.nat_type = types::NatType::Public;
    // Built once before the loop, so the storage reads behind it are not repeated for every link.
    const auto request = co_await connection::build_exchange_payload(*pool, self);
    for (int i = 0; i < count; ++i) {
        // A new key per link makes the node see a different peer each time, and port 0 lets the
        // system pick a free port for each endpoint.
        transport::EndpointConfig config(transport::SecretKey::generate());
        config.bind = {transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
        auto ep = transport::Endpoint::bind(ex, std::move(config));
        // A link that fails is reported on stderr and the loop goes on, leaving `ok` short by one.
        // Stdout must stay free of such text, because the node parses the count from it.
        try {
            auto conn = co_await ep.connect(target);
            if (exchange) {
                // The connecting side's request and the reply, without
                // storing what comes back: the client's own database must
                // not be what the node's rate measures.
                auto bi = transport::to_protocol(co_await conn.open_bi());
                co_await protocol::write_typed_message(*bi.send, protocol::MessageType::InitialExchange, request);
                co_await bi.send->finish();
                auto type = co_await protocol::read_message_type(*bi.recv);
                if (type == protocol::MessageType::InitialExchange) {
                    // The link counts only once the whole reply has been read and decoded, with
                    // kExchangeMax as the limit passed for its size.
                    auto reply = co_await protocol::read_payload<protocol::InitialExchangePayload>(
                        *bi.recv, connection::kExchangeMax);
                    if (reply.n1_node_ids.size() < 1'000'000) ++ok;
                }
            } else {
                ++ok;
            }
            // Kept whatever the reply was, since dropping the handle here could end a link that
            // the node is still to measure.
            conns->push_back(std::move(conn));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "client: %s\n", e.what());
        }
        endpoints->push_back(std::move(ep));
    }
    co_return ok;
}

int client_main(const std::string& addr, const std::string& id_hex, bool exchange) {
    util::set_log_filter("error");
    auto parsed = util::parse_socket_address(addr);
    auto id = util::hex_decode_array<32>(id_hex);
    // Both values come as text from the command line; malformed ones end the process with code 2
    // before a pool or thread exists.
    if (!parsed || !id) return 2;
    transport::EndpointAddr target;
    target.node_id = *id;
    target.direct_addresses = {*parsed};

    // Declared before `threads`, so the pools are destroyed only after the threads that use them
    // have been joined.
    std::vector<std::unique_ptr<TempPool>> pools;
    for (int c = 0; c < kClients; ++c) pools.push_back(std::make_unique<TempPool>("client" + std::to_string(c)));
    Threads threads(4);
    // Sized in full up front because the workers keep pointers to the elements. Each worker fills
    // only its own two lists, so they need no lock.
    std::vector<std::vector<transport::Endpoint>> endpoints(kClients);
    std::vector<std::vector<transport::Connection>> conns(kClients);
    std::vector<std::future<int>> done;
    for (int c = 0; c < kClients; ++c)
        done.push_back(asio::co_spawn(threads.io,
                                      client_worker(target, kLinks / kClients, exchange, pools[c]->pool,
                                                    &endpoints[c], &conns[c]),
                                      asio::use_future));
    int ok = 0;
    // get() waits for each worker in turn, so the sum is complete only when the last link has been
    // dialed.
    for (auto& f : done) ok += f.get();
    // This single number is what finish_client() reads. The flush is needed because stdout is a
    // pipe and therefore buffered, and the process blocks in read() next.
    std::printf("%d\n", ok);
    std::fflush(stdout);
    // Hold the links until the node has measured them (it closes our stdin).
    char byte;
    // Bytes that arrive are ignored; read() returns 0 and ends the loop when the node closes its
    // end of the pipe in end_client().
    while (::read(0, &byte, 1) > 0) {
    }
    // Connections are closed before the endpoints that carry them, and the endpoint closes run on
    // the threads, which are still alive here.
    for (auto& list : conns)
        for (auto& c : list) c.close(0, "done");
    for (auto& list : endpoints)
        for (auto& e : list) threads.run(e.close());
    return ok == kLinks ? 0 : 1;
}

// ----- the node -----

struct Child {
    // The node's handle on one client process: `to_child` is the write end of its stdin,
    // `from_child` reads its stdout. end_client() releases all three.
    pid_t pid = -1;
    int to_child = -1;
    FILE* from_child = nullptr;
};

Child start_client(const std::string& addr, const types::NodeId& id, bool exchange) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    Child child;
    // A separate process keeps the client's endpoints and connections out of the heap that the
    // node measures.
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        // The argument list must match what main() tests for: five entries, with "--client" second
        // and the mode last.
        const std::string hex = types::id_to_hex(id);
        ::execl("/proc/self/exe", "bench_accept", "--client", addr.c_str(), hex.c_str(),
                exchange ? "exchange" : "bare", static_cast<char*>(nullptr));
        // Reached only when execl fails. _Exit skips exit handlers and does not flush the stdio
        // buffers copied from the parent, which would print their text twice.
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends. Were the write end of `out` still open
    // here, finish_client() would never see end of file if the client died.
    child.to_child = in[1];
    child.from_child = ::fdopen(out[0], "r");
    return child;
}

// Blocks until the client prints its count, which it does after its last link. Returns -1 when the
// client ended without printing a number.
int finish_client(Child& child) {
    int ok = -1;
    if (std::fscanf(child.from_child, "%d", &ok) != 1) ok = -1;
    return ok;
}

// Closing the pipe has to come first: the client waits for that end of file, so waitpid() before
// it would block forever.
void end_client(Child& child) {
    ::close(child.to_child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    std::fclose(child.from_child);
}

struct Round {
    double rate = 0;
    double bytes_per_link = 0;
};

// The reference: an endpoint that accepts every handshake and keeps it.
Round bare_round(Threads& threads) {
    std::atomic<int> accepted{0};
    transport::EndpointConfig config(transport::SecretKey::generate());
    config.bind = {transport::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep = transport::Endpoint::bind(threads.io.get_executor(), std::move(config));
    // Holding the accepted connections keeps the links open for the heap reading. The mutex is
    // needed because handshakes finish on several threads at once.
    auto kept = std::make_shared<std::vector<transport::Connection>>();
    auto kept_mutex = std::make_shared<std::mutex>();
    asio::co_spawn(
        threads.io,
        [](transport::Endpoint e, std::atomic<int>* n, std::shared_ptr<std::vector<transport::Connection>> keep,
           std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Runs until accept() throws; that is the loop's only way out.
            for (;;) {
                transport::Incoming incoming;
                try {
                    incoming = co_await e.accept();
                } catch (const std::exception&) {
                    co_return;
                }
                // Each handshake gets a coroutine of its own, so a slow one does not hold up the
                // next accept.
                asio::co_spawn(
                    ex,
                    [](transport::Incoming inc, std::atomic<int>* n, std::shared_ptr<std::vector<transport::Connection>> keep,
                       std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
                        try {
                            auto conn = co_await inc.accept();
                            std::lock_guard lock(*m);
                            keep->push_back(std::move(conn));
                            // Counted after the connection is stored and under the same lock, so a
                            // count of 400 means that 400 connections are in the list.
                            ++*n;
                        } catch (const std::exception&) {
                        }
                    }(std::move(incoming), n, keep, m),
                    asio::detached);
            }
        }(ep, &accepted, kept, kept_mutex),
        asio::detached);
    std::this_thread::sleep_for(100ms);
    // Read once the endpoint is up and its loop has had time to start, so their own memory is in
    // the baseline and not charged to the links.
    const auto before = heap_in_use();
    auto child = start_client(util::socket_address_text(ep.bound_sockets().front()), ep.node_id(), false);
    // Both rounds start the clock here, right after the fork, so the client's start-up falls
    // inside both times.
    const auto t0 = std::chrono::steady_clock::now();
    // Polls every millisecond and gives up after 120 s. The rate uses the count reached by then:
    // 400 links in 0.5 s make 800 per second.
    while (accepted.load() < kLinks) {
        std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() - t0 > 120s) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    finish_client(child);
    std::this_thread::sleep_for(300ms);
    // Must come before end_client(), while the links are still open. The pause above lets work
    // left over from the handshakes settle.
    const auto after = heap_in_use();
    end_client(child);
    threads.run(ep.close());
    {
        // The list has served the heap reading; emptying it frees the connections before the next
        // baseline is taken.
        std::lock_guard lock(*kept_mutex);
        kept->clear();
    }
    // Converted to double before subtracting, because the unsigned difference would wrap if the
    // heap had shrunk. Growth of 40,960,000 bytes over 400 links gives 102,400 bytes, or 100 KiB,
    // per link.
    return {accepted.load() / secs, (static_cast<double>(after) - static_cast<double>(before)) / kLinks};
}

// Follows the same steps as bare_round(), so that the two results can be divided, but takes its
// progress from the log sink instead of a counter in the accept path.
Round network_round(Threads& threads, const std::shared_ptr<CountingSink>& sink) {
    // Declared first so that it is destroyed last: the database folder outlives `net`, which uses
    // the pool.
    TempPool node_pool("node");
    network::NetworkParams params(transport::SecretKey::generate());
    // Taken from the same secret key, so both fields describe one identity.
    params.key_bytes = params.secret_key.seed();
    params.storage = node_pool.pool;
    params.bind_addr = types::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    // Every stream of a link goes here; none arrives while the links idle.
    struct Drop final : connection::StreamHandler {
        asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream>) override {
            co_return;
        }
        asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream, protocol::MessageType) override {
            co_return;
        }
    };
    params.stream_handler = std::make_shared<Drop>();
    params.settings.discovery = std::nullopt;
    params.settings.upnp.enabled = false;
    params.settings.max_local = kLinks * 2;
    // Every link comes from 127.0.0.1 and stays open: the bounds on inbound
    // connections per address and in all are lifted so that the node takes
    // them all (their refusals are tested in the network tests).
    params.settings.max_inbound_per_address = kLinks;
    params.settings.max_inbound = kLinks * 2;
    auto net = threads.run(network::Network::create(threads.io.get_executor(), std::move(params)));
    network::start_accept_loop(net);
    // The sink is shared by all rounds. Without this reset the 400 of the previous round would end
    // the wait below at once.
    sink->upgraded = 0;
    std::this_thread::sleep_for(100ms);
    const auto before = heap_in_use();
    auto child = start_client(util::socket_address_text(net->endpoint.bound_sockets().front()), net->node_id, true);
    const auto t0 = std::chrono::steady_clock::now();
    while (sink->upgraded.load() < kLinks) {
        std::this_thread::sleep_for(1ms);
        if (std::chrono::steady_clock::now() - t0 > 120s) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The client counts replies it has read while the sink counts exchanges the node has logged,
    // so a shortfall on the client's side is reported separately.
    const int ok = finish_client(child);
    if (ok != kLinks) std::fprintf(stderr, "only %d of %d exchanges were accepted\n", ok, kLinks);
    std::this_thread::sleep_for(300ms);
    const auto after = heap_in_use();
    end_client(child);
    threads.run(net->close());
    return {sink->upgraded.load() / secs, (static_cast<double>(after) - static_cast<double>(before)) / kLinks};
}

// The first figure in /proc/loadavg, the one-minute average; 0 when it cannot be read.
double load_average() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    // The re-executed client leaves here, before the node's log sink and threads are set up.
    if (argc == 5 && std::string(argv[1]) == "--client") return client_main(argv[2], argv[3], argv[4] == std::string("exchange"));

    // The network logger is let through at info because the rounds count its messages; the rest
    // stays at warnings.
    util::set_log_filter("warn,network=info");
    auto sink = std::make_shared<CountingSink>();
    // Replaces the logger's sinks, so its messages are counted and not printed. Done before the
    // threads start, as changing the sink list is not synchronized with logging.
    util::logger("network")->sinks() = {sink};

    // hardware_concurrency() may return 0 when the number is unknown; the floor of four covers
    // that too.
    Threads threads(std::max(4u, std::thread::hardware_concurrency()));
    std::vector<double> bare_rates, net_rates, bare_mem, net_mem;
    const double load_start = load_average();
    for (int r = 0; r < kRounds; ++r) {
        // Running both kinds in every round lets slow changes in the machine's load reach both
        // sets of figures.
        auto bare = bare_round(threads);
        auto net = network_round(threads, sink);
        bare_rates.push_back(bare.rate);
        net_rates.push_back(net.rate);
        bare_mem.push_back(bare.bytes_per_link);
        net_mem.push_back(net.bytes_per_link);
        std::printf("round %d: bare %.0f handshakes/s, network %.0f exchanges/s (%.2fx); heap per link bare %.1f KiB, "
                    "network %.1f KiB\n",
                    r + 1, bare.rate, net.rate, net.rate / bare.rate, bare.bytes_per_link / 1024,
                    net.bytes_per_link / 1024);
        std::fflush(stdout);
    }
    const double bare_rate = median(bare_rates), net_rate = median(net_rates);
    std::printf("\n%d links per round from %d clients, %d rounds, load %.1f -> %.1f\n", kLinks, kClients, kRounds,
                load_start, load_average());
    std::printf("median bare handshakes/s:        %.0f\n", bare_rate);
    std::printf("median inbound exchanges/s:      %.0f\n", net_rate);
    // The ratio of the two medians, which may differ from the median of the per-round ratios
    // printed above.
    const double ratio = net_rate / bare_rate;
    const double mesh_kib = median(net_mem) / 1024;
    std::printf("ratio (goal >= 0.7x):            %.2fx %s\n", ratio, ratio >= 0.7 ? "met" : "NOT met");
    std::printf("median heap per idle link, bare: %.1f KiB\n", median(bare_mem) / 1024);
    std::printf("median heap per idle mesh link:  %.1f KiB (goal < 160 KiB, the transport's included) %s\n",
                mesh_kib, mesh_kib < 160 ? "met" : "NOT met");
    return 0;
}
