// Whole nodes in one process for the content operations: each with its own
// folder, database and blob store, bound to 127.0.0.x, accepting, and told
// the others' addresses only when a test links them. Scripted peers are bare
// network fronts whose blob replies a test writes, each request recorded in
// one shared order. The node logger's lines are kept for the tests to read.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nimbrel/activity/activity_log.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/transport/keys.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using types::BlobId;
using types::NodeId;
using types::PostId;

// Binding to port 0 lets the system pick an unused port. The probe socket closes on return, which
// releases the port for the node or peer that binds it next.
inline types::SocketAddr free_loopback(const std::string& ip) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
    return s.local_endpoint();
}

// The same length and seed give the same bytes on each call, so a test can rebuild a blob and its
// id. Each byte is the low 8 bits of one generator draw.
inline crypto::Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    crypto::Bytes out(n);
    std::mt19937_64 gen(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// How one scripted peer answers a blob request.
struct ScriptedReply {
    // A new peer answers not found until a test says otherwise. For refuse the stream is reset and
    // the other fields go unused; bytes are sent only for found, but manifest and redirects go out
    // with not found as well.
    enum class Kind { not_found, found, refuse } kind = Kind::not_found;
    crypto::Bytes bytes;  // sent as they are, hashing to the id or not
    std::optional<types::CdnManifest> manifest;
    std::vector<types::PeerWithAddress> redirects;
};

// Every request of every scripted peer, in the order they came.
struct RequestLog {
    // Guards both lists, which grow together: order[i] and cids[i] describe the same request. The
    // readers return copies, so a test can inspect them without holding the lock.
    std::mutex mutex;
    std::vector<std::string> order;  // peer names
    std::vector<BlobId> cids;
    void add(const std::string& name, const BlobId& cid) {
        std::lock_guard lock(mutex);
        order.push_back(name);
        cids.push_back(cid);
    }
    std::vector<BlobId> asked() {
        std::lock_guard lock(mutex);
        return cids;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return order;
    }
};

class ScriptedBlobPeer final : public connection::StreamHandler {
public:
    ScriptedBlobPeer(std::string name, std::shared_ptr<RequestLog> log) : name_(std::move(name)), log_(std::move(log)) {}

    // Read when a request arrives, not when the peer is made, so a test can assign a new reply
    // between two fetches and the next one gets it.
    ScriptedReply reply;

    // Keeps the entries of pushed manifests for pushed_entries. A stream of another type is
    // dropped after its type has been read.
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream> stream) override {
        auto typing = protocol::read_message_type(*stream);
        const auto type = co_await std::move(typing);
        if (type == protocol::MessageType::ManifestPush) {
            auto reading = protocol::read_payload<protocol::ManifestPushPayload>(*stream, protocol::kCap15MiB);
            auto payload = co_await std::move(reading);
            // Taken only after the last co_await, so the mutex is not held while the coroutine is
            // suspended.
            std::lock_guard lock(mutex_);
            for (auto& entry : payload.manifests) pushed.push_back(std::move(entry));
        }
    }

    std::vector<protocol::ManifestPushEntry> pushed_entries() {
        std::lock_guard lock(mutex_);
        return pushed;
    }

    // The type is handed in already read, so the stream starts at the payload here, whereas
    // handle_uni has to read the type itself.
    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream stream,
                                    protocol::MessageType type) override {
        if (type != protocol::MessageType::BlobRequest) co_return;
        auto reading = protocol::read_payload<protocol::BlobRequestPayload>(*stream.recv, protocol::kCap15MiB);
        const auto request = co_await std::move(reading);
        // Logged before the reply is chosen, so refused requests and those answered with wrong
        // bytes count as asked too.
        log_->add(name_, request.cid);
        if (reply.kind == ScriptedReply::Kind::refuse) {
            // A reset gives the asker a failed fetch instead of a not found answer, and the
            // fallback search logs the two differently.
            stream.send->reset(0);
            co_return;
        }
        // Starts as a complete not found answer; a found reply only adds the flag and the data.
        auto answer = protocol::BlobResponsePayload::not_found(request.cid);
        if (reply.kind == ScriptedReply::Kind::found) {
            answer.found = true;
            answer.data_b64 = protocol::encode_blob_data(reply.bytes);
        }
        // Set for both answers, because a peer without the blob may still redirect the asker to
        // others.
        answer.manifest = reply.manifest;
        answer.cdn_redirect_peers = reply.redirects;
        auto writing = protocol::write_typed_message(*stream.send, protocol::MessageType::BlobResponse, answer);
        co_await std::move(writing);
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }

private:
    std::mutex mutex_;
    std::vector<protocol::ManifestPushEntry> pushed;
    std::string name_;
    std::shared_ptr<RequestLog> log_;
};

struct ScriptedPeer {
    std::shared_ptr<ScriptedBlobPeer> handler;
    std::shared_ptr<network::Network> net;
    types::SocketAddr bind;
    crypto::Seed seed{};  // the network key, which may also sign as an author
    // Valid only once add_peer has created the network, since net is null until then.
    NodeId id() const { return net->node_id; }
};

// Everything runs on one io_context that advances only inside run, drive or drive_until. Between
// those calls the nodes and peers do no work on it, so a test can change replies and read results
// there.
class ContentTest : public ::testing::Test {
public:
    // Declared first and therefore destroyed last, after the nodes and peers whose work is bound
    // to it.
    asio::io_context io;
    fs::path root;
    std::shared_ptr<crypto::DataProtection> protection;
    // The shared pointers keep each Node at a fixed address, so the references add_node hands out
    // survive the vector's growth.
    std::vector<std::shared_ptr<Node>> nodes;
    std::map<const Node*, types::SocketAddr> binds;
    // A deque leaves references to its elements valid when one is added at the end. Tests hold
    // several ScriptedPeer references while adding more, which a vector could break by moving
    // them.
    std::deque<ScriptedPeer> peers;
    std::shared_ptr<RequestLog> requests = std::make_shared<RequestLog>();
    // Keeps the last 4096 lines; older ones are overwritten and logged no longer finds them.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    // Nodes and scripted peers draw from the same counter, so each has an IP of its own within a
    // test, starting at 127.0.0.2.
    int next_host = 2;

    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("nimbrel-content-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
        protection = crypto::DataProtection::in_folder(root / "protection");
        auto logger = util::logger("node");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }

    void TearDown() override {
        // Closing is a coroutine, so it has to be driven while io is still there. The files are
        // removed only after the networks have shut down.
        for (auto& n : nodes) run(n->close());
        for (auto& p : peers) run(p.net->close());
        auto& sinks = util::logger("node")->sinks();
        // The logger outlives the test. With the sink left in place, lines of later tests would
        // still go to this one.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        std::error_code ec;
        // The error_code form does not throw on a file system error, so a folder that cannot be
        // removed does not fail the test.
        fs::remove_all(root, ec);
    }

    // Keeps a test on this machine: no discovery, no UPnP, and STUN pointed at loopback instead of
    // a public server.
    static network::NetworkSettings quiet_settings() {
        network::NetworkSettings s;
        s.discovery.reset();
        s.upnp.enabled = false;
        s.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
        return s;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // The completion handler writes to these locals by reference. That is sound because drive
        // does not return before the handler has set done.
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result = std::move(value);
            done = true;
        });
        drive(done);
        // Rethrown on the test's own stack, so a failure in the coroutine reaches the caller like
        // an ordinary exception; error_of depends on this.
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    void run(asio::awaitable<void> task) {
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        drive(done);
        if (failure) std::rethrow_exception(failure);
    }

    // The message of what `task` throws; empty when it does not.
    template <class T>
    std::string error_of(asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    Node& add_node() {
        const std::string ip = "127.0.0." + std::to_string(next_host++);
        const auto bind = free_loopback(ip);
        NodeOptions options;
        options.data_protection = protection;
        options.network = quiet_settings();
        // The folder number is the count before this node is added, so the first is node0, the
        // second node1.
        auto node = run(Node::open_with_bind(io.get_executor(), root / ("node" + std::to_string(nodes.size())), bind,
                                             false, std::move(options)));
        node->start_accept_loop();
        binds[node.get()] = bind;
        nodes.push_back(node);
        return *node;
    }

    // The name is both the label in the request log and the database file name, so it must be
    // unique within a test.
    ScriptedPeer& add_peer(const std::string& name) {
        auto& p = peers.emplace_back();
        const std::string ip = "127.0.0." + std::to_string(next_host++);
        p.bind = free_loopback(ip);
        p.handler = std::make_shared<ScriptedBlobPeer>(name, requests);
        storage::OpenOptions open;
        open.data_protection = protection;
        auto pool = storage::StoragePool::open(root / (name + ".db"), open);
        auto key = transport::SecretKey::generate();
        network::NetworkParams params(key);
        params.key_bytes = key.seed();
        // The same seed makes the network key, so the peer's id is also the public key of
        // manifests signed with it. That lets one peer act as host and author.
        p.seed = key.seed();
        params.storage = pool;
        params.bind_addr = p.bind;
        params.activity_log = std::make_shared<activity::ActivityLog>(runtime::system_clock());
        params.stream_handler = p.handler;
        params.settings = quiet_settings();
        p.net = run(network::Network::create(io.get_executor(), std::move(params)));
        network::start_accept_loop(p.net);
        return p;
    }

    // `from` learns where `to` listens (its peers row).
    void tell_address(Node& from, const NodeId& to, const types::SocketAddr& at) {
        run([&]() -> asio::awaitable<void> {
            auto getting = from.storage->get();
            auto db = co_await std::move(getting);
            db->upsert_peer(to, {at}, std::nullopt);
        }());
    }
    // Works only for nodes made by add_node: at throws for one that has no entry in binds.
    void tell_address(Node& from, const Node& to) { tell_address(from, to.node_id, binds.at(&to)); }
    void tell_address(Node& from, const ScriptedPeer& to) { tell_address(from, to.id(), to.bind); }

    // One database step on `n`.
    template <class F>
    auto with_db(Node& n, F fn) {
        using R = decltype(fn(std::declval<storage::Storage&>()));
        // Split because run has a separate overload for void. In both branches fn executes inside
        // a coroutine on io, so it must not call run or with_db itself: the io_context may not be
        // restarted while it is running.
        if constexpr (std::is_void_v<R>) {
            run([&]() -> asio::awaitable<void> {
                auto getting = n.storage->get();
                auto db = co_await std::move(getting);
                fn(*db);
            }());
        } else {
            return run([&]() -> asio::awaitable<R> {
                auto getting = n.storage->get();
                auto db = co_await std::move(getting);
                co_return fn(*db);
            }());
        }
    }

    // A trigger that makes every such statement fail with `message`.
    void refuse(Node& n, const std::string& name, const std::string& when, const std::string& message) {
        with_db(n, [&](storage::Storage& db) {
            // The arguments are pasted into the SQL as they are. The message must not contain a
            // single quote, the name must be new to that database, and when holds the trigger's
            // timing, event and table.
            db.db().sqlite().exec("CREATE TRIGGER " + name + " " + when + " BEGIN SELECT RAISE(ABORT, '" + message +
                                  "'); END;");
        });
    }

    // Runs the io_context until `done` holds; false when it did not within
    // a generous bound (only a hung test ever meets it).
    template <class Pred>
    bool drive_until(Pred done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The condition is tested before any work, so one that already holds returns true without
        // running io.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // An io_context that has run out of work stays stopped, and run_for would return at
            // once without this.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Node log lines written so far that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    // Takes the flag by reference so that it sees the completion handler's write. Unlike
    // drive_until it has no deadline and ends only with the coroutine.
    void drive(const bool& done) {
        while (!done) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }
};

}  // namespace nimbrel::node::test
