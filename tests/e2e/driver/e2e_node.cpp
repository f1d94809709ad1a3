// nimbrel_e2e_node: one real node, opened from a folder on a fixed loopback
// address, driven over standard input by one JSON command per line and
// answering each with one JSON line on standard output. The node's own log
// goes to standard error. Test tooling: every command calls the node's own
// storage, crypto and network code, and builds posts the way the node's post
// operations do.
//
//   nimbrel_e2e_node --dir <folder> --bind <ip>[:<port>]   (a free port when none)
//   nimbrel_e2e_node --data <data folder> --bind <ip>[:<port>]
//                    [--services <settings.json>] [--anchor] [--idle-timeout-ms <n>]
//                    (the options with either form)
//
// With --dir the node opens directly in the folder. With --data the folder is
// an installation's data folder: the identity manager's start sequence opens
// the active identity (or makes the first one), and the identity commands
// (identity_commands.cpp) list, create, import, switch and delete identities.
//
// With --services the node's background services start once it is open,
// with the periods of the file (its keys those of ServiceSettings) and the
// public HTTP server's accept loop, as the desktop hands it; the command
// "services" starts them later instead. From a data folder they start as the
// application starts them: after the ready line, once bootstrap has run with
// that folder (its bootstrap.json and anchors.json) and no default anchor.
//
// With --anchor the node takes the anchor role once open, before anything
// else runs (on loopback no public address makes it one). With
// --idle-timeout-ms a link with a silent peer ends after that many
// milliseconds (both sides' least counts) instead of 45 s, with keep-alive
// pings every quarter of it: a test that kills a node sees its links go in a
// few seconds.
// The first line written is {"ok":true,"ready":true,...} once the node is
// open and accepting; end of input closes the node and ends the program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "identity_host.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/crypto/data_protection.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/bootstrap.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/service_settings.hpp"
#include "nimbrel/node/services.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/transport/config.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Args {
    fs::path dir;
    bool data_mode = false;  // dir is a data folder of identities
    asio::ip::udp::endpoint bind;
    std::optional<fs::path> services;
    bool anchor = false;
    std::optional<std::chrono::milliseconds> idle_timeout;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    bool have_dir = false;
    bool have_bind = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--anchor") {
            args.anchor = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[i + 1];
        if (key == "--dir" || key == "--data") {
            if (have_dir) return std::nullopt;
            args.dir = value;
            args.data_mode = key == "--data";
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
        } else if (key == "--services") {
            args.services = value;
        } else if (key == "--idle-timeout-ms") {
            const long ms = std::strtol(value.c_str(), nullptr, 10);
            if (ms < 1000 || ms > 600'000) return std::nullopt;
            args.idle_timeout = std::chrono::milliseconds(ms);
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
// loopback port nothing answers (and a fixed bind asks none anyway). The
// node names its loopback bind address to its peers, as a node names its
// routable one, so that they can record it as a holder of what it fetches.
nimbrel::node::NodeOptions options_for(const fs::path& dir, const asio::ip::udp::endpoint& bind,
                                       std::optional<std::chrono::milliseconds> idle_timeout) {
    nimbrel::node::NodeOptions o;
    o.data_protection = nimbrel::crypto::DataProtection::in_folder(dir / "protection");
    o.network.discovery.reset();
    o.network.upnp.enabled = false;
    o.network.stun.servers = {"127.0.0.1:9", "127.0.0.1:9"};
    o.network.stun.query_timeout = std::chrono::milliseconds(100);
    o.network.advertised_addresses = std::vector<std::string>{nimbrel::util::socket_address_text(bind)};
    if (idle_timeout) {
        o.network.endpoint_tweak = [idle = *idle_timeout](nimbrel::transport::EndpointConfig& c) {
            c.idle_timeout = idle;
            c.keep_alive = idle / 4;
        };
    }
    return o;
}

// The application's start after the node opened: bootstrap (whose failure
// is logged and skipped), then the services, unless a peer reported this
// identity active elsewhere.
asio::awaitable<void> bootstrap_then_services(std::shared_ptr<nimbrel::node::Node> node, fs::path data,
                                              nimbrel::node::ServiceSettings services) {
    std::string failure;
    try {
        auto running = nimbrel::node::run_bootstrap(node, data, services);
        co_await std::move(running);
    } catch (const std::exception& e) {
        if (nimbrel::runtime::is_cancellation(e)) throw;
        failure = e.what();
    }
    if (!failure.empty()) nimbrel::util::logger("e2e")->warn("Background bootstrap failed error={}", failure);
    const auto& duplicate = node->network->duplicate_detected;
    if (duplicate && duplicate->load()) {
        nimbrel::util::logger("e2e")->warn("Duplicate identity detected \u2014 skipping sync tasks");
        co_return;
    }
    auto starting = nimbrel::node::start_node_services(node, std::move(services));
    co_await std::move(starting);
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: nimbrel_e2e_node --dir|--data <folder> --bind <loopback ip>[:<port>] "
                     "[--services <settings.json>] [--anchor] [--idle-timeout-ms <n>]\n");
        return 2;
    }
    // The settings are read before anything opens: a bad file ends the
    // program at once.
    std::optional<nimbrel::node::ServiceSettings> services;
    if (args->services) {
        std::ifstream in(*args->services);
        std::stringstream text;
        if (in.is_open()) text << in.rdbuf();
        try {
            if (!in.is_open()) throw nimbrel::Error("cannot read " + args->services->string());
            services = nimbrel::node::read_service_settings(text.str());
            services->http_accept_loop = &nimbrel::http::run_http_server;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bad --services: %s\n", e.what());
            return 2;
        }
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
    std::shared_ptr<nimbrel::e2e::IdentityHost> identities;
    std::promise<std::string> opened;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::shared_ptr<nimbrel::node::Node> node;
            if (args->data_mode) {
                auto starting = nimbrel::identity::start_identity(io.get_executor(), args->dir,
                                                                  options_for(args->dir, args->bind, args->idle_timeout), args->bind);
                auto started = co_await std::move(starting);
                node = std::move(started.node);
                identities = std::make_shared<nimbrel::e2e::IdentityHost>();
                identities->manager = std::move(started.manager);
            } else {
                auto opening = nimbrel::node::Node::open_with_bind(io.get_executor(), args->dir, args->bind, false,
                                                                   options_for(args->dir, args->bind, args->idle_timeout));
                node = co_await std::move(opening);
            }
            if (args->anchor) node->network->anchor_flag->store(true);
            node->start_accept_loop();
            driver = std::make_shared<nimbrel::e2e::Driver>(node);
            if (identities) {
                identities->install = [d = driver.get()](nimbrel::e2e::NodeRef next) { d->set_node(std::move(next)); };
                nimbrel::e2e::set_identity_host(identities);
            }
            if (services && !args->data_mode) {
                auto starting = nimbrel::node::start_node_services(node, *services);
                co_await std::move(starting);
            }
            if (services && args->data_mode) {
                // One of the node's tasks, not waited for: the node answers
                // while bootstrap runs.
                node->spawn(bootstrap_then_services(node, args->dir, *services));
            }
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
        // From a data folder the manager closes the node it runs (the
        // driver's, or none after a switch that failed to open).
        auto closing = identities ? identities->manager->close() : driver->close();
        asio::co_spawn(io, std::move(closing), [&closed](std::exception_ptr) { closed.set_value(); });
        closed.get_future().get();
        nimbrel::e2e::set_identity_host(nullptr);
        guard.reset();
        io.stop();
    });
    io.run();
    reader.join();
    std::fclose(replies);
    return 0;
}
