// The page tests' host: the application's shell (window, schemes, policy and
// the embedded page) with no node behind it. Its bridge is the stand-in the
// test gives (--stub FILE), preceded by the application's page contract, so
// that the stand-in checks every call against the real command table.
//     page_host --stub <bundled stub.js> [--automation]
#include <gtk/gtk.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "contract.hpp"
#include "dispatcher.hpp"
#include "nimbrel/util/log.hpp"
#include "run_time.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
    using namespace nimbrel::desktop;
    nimbrel::util::init_logging();
    gtk_init(&argc, &argv);

    std::string stub_path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stub") == 0 && i + 1 < argc) stub_path = argv[++i];
    }
    std::ifstream in(stub_path, std::ios::binary);
    if (stub_path.empty() || !in) {
        std::cerr << "page_host: --stub names no readable file\n";
        return 2;
    }
    std::ostringstream stub;
    stub << in.rdbuf();

    shell::ShellOptions options;
    options.automation = true;  // the driver is the only user of this window
    options.bridge_script = "window.__nimbrelContract = " + page_contract().dump() + ";\n" + stub.str();

    RunTime run_time;
    Dispatcher dispatcher(run_time.executor());
    shell::Shell window(dispatcher, options);
    int code = window.run();
    run_time.stop();
    return code;
}
