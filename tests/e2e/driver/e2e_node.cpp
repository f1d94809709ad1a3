// nimbrel_e2e_node: one real node, opened from a folder on a fixed loopback
// address, driven over standard input by one JSON command per line and
// answering each with one JSON line on standard output. The node's own log
// goes to standard error. Test tooling: every command calls the node's own
// storage, crypto and network code, and builds posts the way the node's post
// operations do.
//
//   nimbrel_e2e_node --dir <folder> --bind <ip>[:<port>]   (a free port when none)
//
// The first line written is {"ok":true,"ready":true,...} once the node is
// open and accepting; end of input closes the node and ends the program.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Args {
    fs::path dir;
    asio::ip::udp::endpoint bind;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    bool have_dir = false;
    bool have_bind = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--dir") {
            args.dir = value;
            have_dir = true;
        } else if (key == "--bind") {
            const auto colon = value.rfind(':');
            const std::string host = colon == std::string::npos ? value : value.substr(0, colon);
            const int port = colon == std::string::npos ? 0 : std::stoi(value.substr(colon + 1));
            boost::system::error_code ec;
            const auto address = asio::ip::make_address(host, ec);
            // Loopback only: this program never binds anything reachable from outside.
            if (ec || !address.is_loopback() || port < 0 || port > 65535) return std::nullopt;
            args.bind = asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
            have_bind = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_dir || !have_bind) return std::nullopt;
    if (args.bind.port() == 0) {
        // The node names its bind address as its own, port included: take a
        // free port of that address now rather than bind to port 0.
        asio::io_context probe;
        asio::ip::udp::socket socket(probe, asio::ip::udp::endpoint(args.bind.address(), 0));
        args.bind.port(socket.local_endpoint().port());
    }
    return args;
}

// Every outside service off or on loopback: no discovery, no UPnP, STUN at a
// loopback port nothing answers (and a fixed bind asks none anyway).
nimbrel::node::NodeOptions options_for(const fs::path& dir) {
    nimbrel::node::NodeOptions o;
    o.data_protection = nimbrel::crypto::DataProtection::in_folder(dir / "protection");
    o.network.discovery.reset();
    o.network.upnp.enabled = false;
    o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    o.network.stun.query_timeout = std::chrono::milliseconds(100);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: nimbrel_e2e_node --dir <folder> --bind <loopback ip>[:<port>]\n");
        return 2;
    }
    // Replies keep the real standard output; the node's log (which writes to
    // standard output) goes to standard error instead.
    const int reply_fd = ::dup(1);
    ::dup2(2, 1);
    FILE* replies = ::fdopen(reply_fd, "w");
    if (replies == nullptr) return 2;
    auto reply = [replies](const json& j) {
        const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::fwrite(line.data(), 1, line.size(), replies);
        std::fflush(replies);
    };
    nimbrel::util::init_logging();

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::shared_ptr<nimbrel::e2e::Driver> driver;
    std::promise<std::string> opened;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto opening = nimbrel::node::Node::open_with_bind(io.get_executor(), args->dir, args->bind, false,
                                                               options_for(args->dir));
            auto node = co_await std::move(opening);
            node->start_accept_loop();
            driver = std::make_shared<nimbrel::e2e::Driver>(node);
        },
        [&](std::exception_ptr e) {
            std::string error;
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                error = x.what();
            }
            opened.set_value(error);
        });

    std::thread reader([&] {
        const std::string open_error = opened.get_future().get();
        if (!open_error.empty()) {
            reply(json{{"ok", false}, {"error", open_error}});
            guard.reset();
            return;
        }
        reply(driver->info());
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            std::promise<json> done;
            asio::co_spawn(io, driver->run(line), [&done](std::exception_ptr e, json result) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                        result = json{{"ok", false}, {"error", x.what()}};
                    }
                }
                done.set_value(std::move(result));
            });
            reply(done.get_future().get());
        }
        std::promise<void> closed;
        asio::co_spawn(io, driver->close(), [&closed](std::exception_ptr) { closed.set_value(); });
        closed.get_future().get();
        guard.reset();
        io.stop();
    });
    io.run();
    reader.join();
    std::fclose(replies);
    return 0;
}
