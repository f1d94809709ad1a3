// Test-mode commands of the shell; registered only in test mode.
#include "shell/test_hooks.hpp"

#include "shell/dialogs.hpp"
#include "shell/links.hpp"

namespace nimbrel::desktop::shell {

namespace asio = boost::asio;

namespace {
void answer_path(const std::shared_ptr<Reply>& reply, const std::optional<std::string>& path) {
    reply->result(path ? Json(*path) : Json());
}
}  // namespace

void add_shell_test_commands(Dispatcher& dispatcher, Shell& shell, std::atomic<int>& resumes) {
    dispatcher.add({"test_notify", {{"title", ArgType::text}, {"body", ArgType::text}},
                    [&shell](const Call& call) -> asio::awaitable<Json> {
                        shell.notifier().notify(call.args.text("title"), call.args.text("body"));
                        co_return Json();
                    },
                    {}});

    dispatcher.add({"test_open_url", {{"url", ArgType::text}}, {}, [](const Call& call, Reply& reply) {
                        open_in_browser(call.args.text("url"));
                        reply.result(Json());
                    }});

    dispatcher.add({"test_pick_file",
                    {{"title", ArgType::text}, {"filterName", ArgType::text, true}, {"filterExt", ArgType::text_list, true}},
                    {},
                    [&shell](const Call& call, Reply& reply) {
                        std::optional<FileFilter> filter;
                        if (auto ext = call.args.opt_text_list("filterExt")) {
                            filter = FileFilter{call.args.opt_text("filterName").value_or(""), *ext};
                        }
                        auto r = std::make_shared<Reply>(std::move(reply));
                        pick_file(shell.window(), call.args.text("title"), filter,
                                  [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    dispatcher.add({"test_pick_folder", {{"title", ArgType::text}}, {}, [&shell](const Call& call, Reply& reply) {
                        auto r = std::make_shared<Reply>(std::move(reply));
                        pick_folder(shell.window(), call.args.text("title"),
                                    [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    dispatcher.add({"test_save_file", {{"title", ArgType::text}, {"name", ArgType::text}}, {},
                    [&shell](const Call& call, Reply& reply) {
                        auto r = std::make_shared<Reply>(std::move(reply));
                        save_file(shell.window(), call.args.text("title"), call.args.text("name"),
                                  [r](std::optional<std::string> path) { answer_path(r, path); });
                    }});

    // The u64 argument as decimal text: an answer's number would round again in the page.
    dispatcher.add({"test_u64_text", {{"count", ArgType::u64}}, [](const Call& call) -> asio::awaitable<Json> {
                        co_return Json(std::to_string(call.args.u64("count")));
                    },
                    {}});

    dispatcher.add({"test_resume_count", {}, [&resumes](const Call&) -> asio::awaitable<Json> {
                        co_return Json(resumes.load());
                    },
                    {}});

    dispatcher.add({"test_page_requests", {}, [&shell](const Call&) -> asio::awaitable<Json> {
                        co_return Json(shell.schemes().page_requests());
                    },
                    {}});

    dispatcher.add({"test_bridge_arrivals", {{"bare", ArgType::boolean, true}},
                    [&shell](const Call& call) -> asio::awaitable<Json> {
                        co_return Json(shell.bridge().arrivals(call.args.opt_boolean("bare").value_or(false)));
                    },
                    {}});
}

}  // namespace nimbrel::desktop::shell
