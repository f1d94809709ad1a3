// Process entry of the desktop application: logging, the run time, the
// command table and the window. `--automation` starts it in test mode.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "commands/binder.hpp"
#include "dispatcher.hpp"
#include "nimbrel/util/log.hpp"
#include "run_time.hpp"
#include "shell/test_hooks.hpp"
#include "shell/window.hpp"
#include "test_commands.hpp"

int main(int argc, char** argv) {
    using namespace nimbrel::desktop;
    nimbrel::util::init_logging();
    gtk_init(&argc, &argv);

    shell::ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }

    RunTime run_time;
    Dispatcher dispatcher(run_time.executor());
    nimbrel::util::logger("desktop")->info("Nimbrel starting");

    shell::Shell window(dispatcher, options);
    dispatcher.managed().set(std::make_shared<commands::AppHandle>(commands::AppHandle{&window}));
    try {
        commands::install_linked(dispatcher);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel: %s\n", e.what());
        return 1;
    }
    std::atomic<int> resumes{0};
    window.on_resume([&resumes] { resumes.fetch_add(1); });
    if (options.automation) {
        nimbrel::util::logger("desktop")->warn("test mode: automation allowed, test commands registered");
        add_test_commands(dispatcher);
        shell::add_shell_test_commands(dispatcher, window, resumes);
    }
    int code = window.run();
    run_time.stop();
    return code;
}
