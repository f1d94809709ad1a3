// open_url_external: the one command that runs inline on the window's thread.
// It hands an http(s) address, unchanged and as one value, to the desktop's
// launcher for the user's browser and answers as soon as the launcher took
// it, without waiting for the browser.
#include <string>

#include "commands/binder.hpp"
#include "shell/links.hpp"

namespace nimbrel::desktop::commands {

namespace {

void open_url_external(std::string url) { shell::open_in_browser(url); }

const Linked bound_open_url_external("open_url_external", &open_url_external);

}  // namespace

}  // namespace nimbrel::desktop::commands
