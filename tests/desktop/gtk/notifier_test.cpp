// A notification body is plain text: where the service reads markup, the
// characters markup would read are sent as entities, and nothing else changes.
#include <gtest/gtest.h>

#include "shell/notifier.hpp"

namespace nimbrel::desktop::shell {
namespace {

TEST(NotificationBody, StaysPlainTextForEitherService) {
    struct Case {
        std::string body;
        std::string with_markup;
    };
    const Case cases[] = {
        {"", ""},
        {"see you at 5", "see you at 5"},
        {"Hi & <b>there</b>", "Hi &amp; &lt;b&gt;there&lt;/b&gt;"},
        {"already &amp; escaped", "already &amp;amp; escaped"},
        {"<a href=\"x\">'q'</a>", "&lt;a href=\"x\"&gt;'q'&lt;/a&gt;"},
        {"é \u202e <img src=x onerror=alert(1)>", "é \u202e &lt;img src=x onerror=alert(1)&gt;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notification_body(c.body, false), c.body);
        EXPECT_EQ(notification_body(c.body, true), c.with_markup) << c.body;
    }
}

}  // namespace
}  // namespace nimbrel::desktop::shell
