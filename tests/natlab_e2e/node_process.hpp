// A whole node in a process of its own, driven over two pipes by the test or
// benchmark that forked it: one command line in, one answer line out. The
// child can first enter a network namespace (a NAT lab host), then opens its
// node with Node::open_with_bind on the folder it is given and serves
// commands until told to quit or until its command pipe closes (the parent
// died). The parent's handle kills the child if it does not quit in time, so
// that no process outlives the run whatever happens.
//
// Commands (answers start with "ok" or "error"):
//   id                     ok <node id> <posting id>
//   addr                   ok <first bound socket address>
//   connect <id> <addr>    mesh link to the node at addr
//   follow <id>            follow a posting id
//   post <text>            store a public post by our posting id; ok <post id>
//   posts <n>              store n public posts, stamped from now on; ok <first post id> <first stamp ms>
//   has <post id>          ok 1 when the post is held and its id verifies, else ok 0
//   count                  ok <posts held>
//   pull <id>              pull from the node; ok <new posts>
//   sync <id>              sync with the node reached by its id alone; ok
//   route <id>             ok direct <remote address> | ok none
//   mesh                   ok <mesh peers>
//   linked <id>            ok 1 when a mesh link to the node is up, else ok 0
//   session <id>           ok <reach method> <remote address of its connection> | ok none
//   anchor <id> <addr>     store the node at addr as a known anchor
//   register <id>          register with the anchor we hold a link to
//   registered <id>        on an anchor: ok <the addresses it refers the node at> | ok none
//   referrals              ask the known anchors for referrals and reach each;
//                          ok <the referral command's status text>
//   rss                    ok <resident set size in KiB>
//   command <name> [<args>] the application's own command (command_verb.hpp,
//                          added by the programs that link the desktop)
//   quit                   closes the node; the process exits
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/anchor_register.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/referral_walk.hpp"
#include "nimbrel/node/sync_with.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::nodeproc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the child opens its node.
struct NodeSpec {
    fs::path folder;
    // A namespace to enter first ("/run/netns/<name>"); empty: stay.
    std::string netns;
    // A fixed bind address; none: every interface on a random port, with the
    // NAT read from `stun_servers` (never the public defaults: loopback
    // unless the caller names the lab's).
    std::optional<std::string> bind;
    std::array<std::string, 2> stun_servers{"127.0.0.1:3478", "127.0.0.1:3479"};
    // The root description URL of a UPnP gateway to map the node's port on
    // (a lab router's, never found by search); none: no UPnP.
    std::optional<std::string> upnp_gateway;
    // Threads the child's run time gets.
    int threads = 2;
    // Extra commands a benchmark adds: name -> work on the node, answer text.
    std::function<void(std::map<std::string, std::function<asio::awaitable<std::string>(
                                              std::shared_ptr<node::Node>, std::istringstream&)>>&)>
        extend;
};

using Command = std::function<asio::awaitable<std::string>(std::shared_ptr<node::Node>, std::istringstream&)>;

inline types::NodeId parse_id(const std::string& hex) {
    auto id = util::hex_decode_array<32>(hex);
    if (!id) throw std::runtime_error("bad id " + hex);
    return *id;
}

inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

inline types::Post public_post(const types::NodeId& author, const std::string& text, std::uint64_t at) {
    types::Post post;
    post.author = author;
    post.content = text;
    post.timestamp_ms = at;
    return post;
}

inline std::map<std::string, Command> base_commands() {
    std::map<std::string, Command> c;
    c["id"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        co_return "ok " + types::id_to_hex(n->node_id) + " " + types::id_to_hex(n->default_posting_id);
    };
    c["addr"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        const auto bound = n->network->bound_sockets();
        if (bound.empty()) co_return "error not bound";
        co_return "ok " + util::socket_address_text(bound.front());
    };
    c["connect"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text, addr_text;
        in >> id_text >> addr_text;
        transport::EndpointAddr addr;
        addr.node_id = parse_id(id_text);
        auto parsed = storage::parse_socket_addr(addr_text);
        if (!parsed) co_return "error bad address";
        addr.direct_addresses.insert(*parsed);
        const network::Outbound out = network::outbound_of(*n->network);
        auto connecting = network::connect_to_peer(out, addr.node_id, addr);
        co_await std::move(connecting);
        co_return "ok";
    };
    c["follow"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        const auto id = parse_id(id_text);
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        db->add_follow(id);
        co_return "ok";
    };
    c["post"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string text;
        std::getline(in >> std::ws, text);
        const auto post = public_post(n->default_posting_id, text, n->clock->now_ms());
        const auto id = content::compute_post_id(post);
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        db->store_post(id, post);
        co_return "ok " + types::id_to_hex(id);
    };
    c["posts"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::size_t count = 0;
        in >> count;
        const std::uint64_t base = n->clock->now_ms();
        std::string first;
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            for (std::size_t i = 0; i < count; ++i) {
                const auto post = public_post(n->default_posting_id,
                                              "Post number " + std::to_string(i) +
                                                  ": a short paragraph of the kind people write, long enough to be "
                                                  "typical of a feed.",
                                              base + i);
                const auto id = content::compute_post_id(post);
                if (i == 0) first = types::id_to_hex(id);
                db->store_post(id, post);
            }
        });
        co_return "ok " + first + " " + std::to_string(base);
    };
    c["has"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        const auto id = parse_id(id_text);
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        const auto post = db->get_post(id);
        co_return std::string(post && content::verify_post_id(id, *post) ? "ok 1" : "ok 0");
    };
    c["count"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return "ok " + std::to_string(db->list_post_ids().size());
    };
    c["pull"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        auto pulling = network::pull_from_peer(*n->network, parse_id(id_text));
        const auto stats = co_await std::move(pulling);
        co_return "ok " + std::to_string(stats.new_posts);
    };
    c["sync"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        auto syncing = node::sync_with(n, parse_id(id_text));
        co_await std::move(syncing);
        co_return std::string("ok");
    };
    c["route"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        connection::ConnHandle handle = n->network->conn_handle;
        auto asking = handle.get_any_connection(parse_id(id_text));
        auto conn = co_await std::move(asking);
        if (!conn) co_return "ok none";
        co_return "ok direct " + util::socket_address_text(conn->remote_address());
    };
    c["mesh"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        connection::ConnHandle handle = n->network->conn_handle;
        auto listing = handle.connected_peers();
        const auto peers = co_await std::move(listing);
        co_return "ok " + std::to_string(peers.size());
    };
    c["linked"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        connection::ConnHandle handle = n->network->conn_handle;
        auto asking = handle.is_connected(parse_id(id_text));
        co_return std::string(co_await std::move(asking) ? "ok 1" : "ok 0");
    };
    c["session"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        const auto id = parse_id(id_text);
        auto locking = n->network->conn_mgr->lock();
        auto m = co_await std::move(locking);
        auto it = m->sessions.find(id);
        if (it == m->sessions.end()) co_return "ok none";
        co_return "ok " + std::string(types::to_text(it->second.reach_method)) + " " +
            util::socket_address_text(it->second.conn.remote_address());
    };
    c["anchor"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text, addr_text;
        in >> id_text >> addr_text;
        const auto id = parse_id(id_text);
        auto parsed = storage::parse_socket_addr(addr_text);
        if (!parsed) co_return "error bad address";
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        db->upsert_known_anchor(id, {*parsed});
        co_return "ok";
    };
    c["register"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        auto registering = network::send_anchor_register(*n->network, parse_id(id_text));
        co_await std::move(registering);
        co_return "ok";
    };
    c["registered"] = [](std::shared_ptr<node::Node> n, std::istringstream& in) -> asio::awaitable<std::string> {
        std::string id_text;
        in >> id_text;
        const auto id = parse_id(id_text);
        auto locking = n->network->conn_mgr->lock();
        auto m = co_await std::move(locking);
        auto it = m->referrals.find(id);
        if (it == m->referrals.end()) co_return "ok none";
        std::string out = "ok";
        for (const auto& a : it->second.addresses) out += " " + a;
        co_return out;
    };
    // What the application's referral command runs, and its answer.
    c["referrals"] = [](std::shared_ptr<node::Node> n, std::istringstream&) -> asio::awaitable<std::string> {
        auto walking = node::request_referrals(n);
        const auto tally = co_await std::move(walking);
        co_return "ok " + node::referral_status(tally);
    };
    c["rss"] = [](std::shared_ptr<node::Node>, std::istringstream&) -> asio::awaitable<std::string> {
        co_return "ok " + std::to_string(resident_kib());
    };
    return c;
}

inline node::NodeOptions options_for(const NodeSpec& spec) {
    node::NodeOptions o;
    o.data_protection = crypto::DataProtection::in_folder(spec.folder / "protection");
    o.network.discovery.reset();
    o.network.upnp.enabled = spec.upnp_gateway.has_value();
    if (spec.upnp_gateway) {
        o.network.upnp.gateway.gateway_url = *spec.upnp_gateway;
        // The lab's gateway has no uplink of its own to report as connected.
        o.network.upnp.gateway.accept_unconnected_gateway = true;
    }
    o.network.stun.servers = spec.stun_servers;
    return o;
}

// The child's whole life; never returns into the caller.
[[noreturn]] inline void child_main(const NodeSpec& spec, int commands_fd, int answers_fd) {
    int code = 0;
    try {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The pipes of node processes forked earlier are not this one's:
        // holding them would keep those processes from seeing their end.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != commands_fd && fd != answers_fd) ::close(fd);
        }
        if (!spec.netns.empty()) {
            int fd = ::open(spec.netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + spec.netns);
            ::close(fd);
        }
        // Stopped and joined however this block is left.
        struct Runtime {
            asio::io_context io;
            asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
            std::vector<std::thread> threads;
            explicit Runtime(int n) {
                for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
            }
            ~Runtime() {
                guard.reset();
                io.stop();
                for (auto& t : threads) t.join();
            }
        } runtime(spec.threads);
        asio::io_context& io = runtime.io;
        auto commands = base_commands();
        if (spec.extend) spec.extend(commands);

        std::optional<types::SocketAddr> bind;
        if (spec.bind) {
            auto parsed = storage::parse_socket_addr(*spec.bind);
            if (!parsed) throw std::runtime_error("bad bind address " + *spec.bind);
            bind = *parsed;
        }
        auto node = asio::co_spawn(io, node::Node::open_with_bind(io.get_executor(), spec.folder, bind, false,
                                                                  options_for(spec)),
                                   asio::use_future)
                        .get();
        if (!node->start_accept_loop()) throw std::runtime_error("accept loop did not start");
        auto reply = [&](std::string line) {
            line += "\n";
            (void)!::write(answers_fd, line.data(), line.size());
        };
        reply("ready");

        FILE* in = ::fdopen(commands_fd, "r");
        char* buf = nullptr;
        std::size_t cap = 0;
        while (::getline(&buf, &cap, in) > 0) {
            std::istringstream line(buf);
            std::string name;
            line >> name;
            if (name == "quit") break;
            auto it = commands.find(name);
            if (it == commands.end()) {
                reply("error unknown command " + name);
                continue;
            }
            try {
                auto answer = asio::co_spawn(io, it->second(node, line), asio::use_future).get();
                reply(answer);
            } catch (const std::exception& e) {
                std::string what = e.what();
                for (auto& ch : what)
                    if (ch == '\n') ch = ' ';
                reply("error " + what);
            }
        }
        std::free(buf);
        auto closing = asio::co_spawn(io, node->close(), asio::use_future);
        closing.wait_for(20s);
        node.reset();
        reply("bye");
    } catch (const std::exception& e) {
        std::string line = std::string("error ") + e.what() + "\n";
        (void)!::write(answers_fd, line.data(), line.size());
        code = 1;
    }
    ::_exit(code);
}

// The parent's handle of one node process.
class NodeProcess {
public:
    explicit NodeProcess(NodeSpec spec) : spec_(std::move(spec)) {
        int commands[2], answers[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            child_main(spec_, commands[0], answers[1]);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        to_ = commands[1];
        from_ = answers[0];
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;
    ~NodeProcess() { stop(); }

    // Waits for the node to open: true when it did.
    bool ready(std::chrono::milliseconds limit = 30s) {
        auto line = read_line(limit);
        ready_answer_ = line;
        return line == "ready";
    }
    const std::string& ready_answer() const { return ready_answer_; }

    // One command and its answer ("error timeout" when none came in time).
    std::string ask(const std::string& command, std::chrono::milliseconds limit = 30s) {
        if (!send(command)) return "error write";
        return read_line(limit);
    }
    // The two halves of ask, for a command whose answer comes later.
    bool send(const std::string& command) {
        std::string line = command + "\n";
        return ::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    std::string answer(std::chrono::milliseconds limit = 30s) { return read_line(limit); }

    // Quits the node, and kills it when it has not gone within `limit`.
    void stop(std::chrono::milliseconds limit = 25s) {
        if (pid_ <= 0) return;
        if (to_ >= 0) {
            (void)!::write(to_, "quit\n", 5);
            ::close(to_);
            to_ = -1;
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                killed_ = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        if (from_ >= 0) ::close(from_);
        from_ = -1;
    }
    bool killed() const { return killed_; }
    pid_t pid() const { return pid_; }

private:
    std::string read_line(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "error timeout";
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            auto got = ::read(from_, buf, sizeof buf);
            if (got <= 0) return "error closed";
            pending_.append(buf, static_cast<std::size_t>(got));
        }
    }

    NodeSpec spec_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
    std::string ready_answer_;
    bool killed_ = false;
};

// "ok a b c" -> {"a", "b", "c"}; empty when the answer is not ok.
inline std::vector<std::string> ok_fields(const std::string& answer) {
    std::vector<std::string> out;
    std::istringstream in(answer);
    std::string word;
    in >> word;
    if (word != "ok") return out;
    while (in >> word) out.push_back(word);
    return out;
}

}  // namespace nimbrel::nodeproc
