// pick_file and pick_folder: the window's native choosers. A dialog lives on
// the window's thread, so the body hands its opening there and waits for the
// answer without holding a worker of the run time while the user chooses:
// the chosen path as the platform writes it, or null when cancelled.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/shell/file_filter.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace nimbrel::desktop::commands::shell_commands {

namespace asio = boost::asio;

namespace {

using Chosen = std::optional<std::string>;
// Opens one dialog on the window's thread and hands its answer on.
using OpenDialog = std::function<void(GtkWindow* parent, shell::DialogDone done)>;

asio::awaitable<Chosen> choose(AppHandle& app, OpenDialog open) {
    auto channel = runtime::make_oneshot<Chosen>();
    auto answer = std::make_shared<runtime::OneshotSender<Chosen>>(std::move(channel.first));
    shell::run_on_main([shell = app.shell, open = std::move(open), answer] {
        open(shell->window(), [answer](Chosen path) { answer->send(std::move(path)); });
    });
    auto receiving = channel.second.receive();
    co_return co_await std::move(receiving);
}

asio::awaitable<Chosen> pick_file(AppHandle& app, std::string title, std::optional<std::string> filter_name,
                                  std::optional<std::vector<std::string>> filter_ext) {
    auto filter = pick_file_filter(std::move(filter_name), std::move(filter_ext));
    return choose(app, [title = std::move(title), filter = std::move(filter)](GtkWindow* parent,
                                                                               shell::DialogDone done) {
        shell::pick_file(parent, title, filter, std::move(done));
    });
}

asio::awaitable<Chosen> pick_folder(AppHandle& app, std::string title) {
    return choose(app, [title = std::move(title)](GtkWindow* parent, shell::DialogDone done) {
        shell::pick_folder(parent, title, std::move(done));
    });
}

const Linked bound_pick_file("pick_file", &pick_file);
const Linked bound_pick_folder("pick_folder", &pick_folder);

}  // namespace

}  // namespace nimbrel::desktop::commands::shell_commands
