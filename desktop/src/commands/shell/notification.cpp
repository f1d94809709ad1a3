// send_notification: the page's last means of showing a desktop notification.
// The title and body go to the window's notifier as summary and plain-text
// body, under the application's name "Nimbrel"; the answer is null whatever
// becomes of them, also when no notification service takes them. The row
// hands the body no window, so it finds the window's notifier among the
// application's values, and reaches it on the window's thread.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace nimbrel::desktop::commands::shell_commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<Json> send_notification(const Call& call, Context&) {
    auto app = call.dispatcher.managed().get<AppHandle>();
    if (app && app->shell) {
        shell::run_on_main([shell = app->shell, title = call.args.text("title"), body = call.args.text("body")] {
            shell->notifier().notify(title, body);
        });
    }
    co_return Json(nullptr);
}

const Linked bound_send_notification("send_notification", RawTask(&send_notification));

}  // namespace

}  // namespace nimbrel::desktop::commands::shell_commands
