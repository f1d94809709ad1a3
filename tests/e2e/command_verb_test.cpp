// The node program's verb `command`: the application's command table and
// bodies answered by a node process, with the page's own texts.
#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

json command(NodeProcess& node, const std::string& name, json args = json::object()) {
    return node.call({{"cmd", "command"}, {"name", name}, {"args", std::move(args)}});
}

TEST(E2eCommandVerb, AnswersBoundCommandsAndUnknownNamesAsThePageSeesThem) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    // A bound command: its argument checks, then its body's own refusal
    // (nothing reaches a browser).
    EXPECT_EQ(command(a, "open_url_external", {{"url", "ftp://example.invalid/"}}),
              json({{"ok", false}, {"error", "only http(s) urls are allowed"}}));
    EXPECT_EQ(command(a, "open_url_external", {{"url", 7}}),
              json({{"ok", false},
                    {"error", "invalid args `url` for command `open_url_external`: invalid type: integer `7`, "
                              "expected a string"}}));
    EXPECT_EQ(command(a, "open_url_external"),
              json({{"ok", false},
                    {"error", "invalid args `url` for command `open_url_external`: command open_url_external "
                              "missing required key url"}}));
    // Names as sent, unknown ones too.
    for (const char* near : {"get_fee", "Open_url_external", "open_url_external "}) {
        EXPECT_EQ(command(a, near), json({{"ok", false}, {"error", std::string("Command ") + near + " not found"}}));
    }
    // The process goes on serving its other commands.
    EXPECT_TRUE(a.ok({{"cmd", "info"}})["ok"]);
}

}  // namespace
}  // namespace nimbrel::e2e::test
