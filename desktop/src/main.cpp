// Process entry of the desktop application, in this order: logging and the
// run time; the data folder (chosen, created, a pending reset carried out)
// before the window builds its web context and before any identity opens;
// the window and the command table; the start of the active identity's node
// to completion, with nodeState and idState registered; only then the page
// and the event loop. A failed start ends the process with its error and a
// non-zero status before any command is answered.
//
// `--automation` starts it in test mode; `--test-config <file>` (only with
// `--automation`) binds every node to a loopback address with every outside
// service off (app/test_config.hpp); `--start-mark` (only with
// `--automation`) has the page call the start-up mark as soon as its ready
// button is enabled (shell/test_hooks.hpp), for the start-up benchmark.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/data_folder.hpp"
#include "app/node_services.hpp"
#include "app/start.hpp"
#include "app/test_config.hpp"
#include "app/wake.hpp"
#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/http/server.hpp"
#include "nimbrel/node/bootstrap.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"
#include "run_time.hpp"
#include "shell/test_hooks.hpp"
#include "shell/window.hpp"
#include "test_commands.hpp"

namespace {

struct Arguments {
    bool automation = false;
    bool start_mark = false;
    std::optional<std::filesystem::path> test_config;
};

// Unknown arguments are left alone (GTK took its own already).
std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            args.automation = true;
        } else if (std::strcmp(argv[i], "--test-config") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "nimbrel: --test-config needs a file\n");
                return std::nullopt;
            }
            args.test_config = argv[++i];
        } else if (std::strcmp(argv[i], "--start-mark") == 0) {
            args.start_mark = true;
        }
    }
    if (args.test_config && !args.automation) {
        std::fprintf(stderr, "nimbrel: --test-config is accepted only with --automation\n");
        return std::nullopt;
    }
    if (args.start_mark && !args.automation) {
        std::fprintf(stderr, "nimbrel: --start-mark is accepted only with --automation\n");
        return std::nullopt;
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: the start-up mark counts from here too (test mode).
    const auto main_entered = std::chrono::steady_clock::now();
    using namespace nimbrel::desktop;
    nimbrel::util::init_logging();
    gtk_init(&argc, &argv);

    auto args = parse_arguments(argc, argv);
    if (!args) return 2;
    std::optional<app::TestConfig> test_config;
    if (args->test_config) {
        try {
            test_config = app::read_test_config_file(*args->test_config);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "nimbrel: bad --test-config: %s\n", e.what());
            return 2;
        }
    }

    RunTime run_time;
    Dispatcher dispatcher(run_time.executor());
    nimbrel::util::logger("desktop")->info("Nimbrel starting");

    std::filesystem::path data_dir;
    try {
        data_dir = app::prepare_data_folder(app::DataFolderSources::from_process(shell::app_data_dir()));
        app::carry_out_pending_reset(data_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel: failed to start: %s\n", e.what());
        run_time.stop();
        return 1;
    }

    shell::ShellOptions options;
    options.automation = args->automation;
    options.data_dir = data_dir;
    shell::Shell window(dispatcher, options);
    dispatcher.managed().set(std::make_shared<commands::AppHandle>(commands::AppHandle{&window}));
    // File work of the commands (saves, exports, archive reading).
    dispatcher.managed().set(std::make_shared<commands::BlockingPool>(2));
    std::vector<std::string_view> unbound;
    try {
        unbound = commands::install_linked(dispatcher);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel: %s\n", e.what());
        run_time.stop();
        return 1;
    }
    std::atomic<int> resumes{0};
    window.on_resume([&resumes, &dispatcher] {
        resumes.fetch_add(1);
        app::on_resume(dispatcher);
    });
    if (options.automation) {
        nimbrel::util::logger("desktop")->warn("test mode: automation allowed, test commands registered");
        add_test_commands(dispatcher);
        add_unbound_probe(dispatcher, unbound);
        add_start_mark(dispatcher, main_entered);
        shell::add_shell_test_commands(dispatcher, window, resumes);
        shell::add_shell_probes(dispatcher, window, shell::ProbeOptions{args->start_mark});
    }

    nimbrel::node::ServiceSettings services;
    app::StartOptions start;
    if (test_config) {
        nimbrel::util::logger("desktop")->warn("test configuration: every node binds {}",
                                               nimbrel::util::socket_address_text(test_config->bind));
        services = test_config->services;
        start.node_options = app::test_node_options(*test_config);
        start.bind = test_config->bind;
    }
    services.http_accept_loop = &nimbrel::http::run_http_server;
    app::set_service_settings(std::move(services));
    start.bootstrap = [](std::shared_ptr<nimbrel::node::Node> node, std::filesystem::path folder) {
        return nimbrel::node::run_bootstrap(std::move(node), std::move(folder), app::service_settings());
    };
    try {
        app::start_application(dispatcher, data_dir, std::move(start));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel: failed to start: %s\n", e.what());
        run_time.stop();
        return 1;
    }

    int code = window.run();
    run_time.stop();
    return code;
}
