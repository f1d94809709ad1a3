// Test-side calls of the application's command table through a node
// process's `command` verb, and what the people screens show of a node: its
// resolved display name, and the author's name on a card of the feed, with a
// wait for a name that arrives by a push.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {

// A command's whole answer ({ok, value} or {ok, error}).
inline json command(NodeProcess& node, const std::string& name, json args = json::object(),
                    std::chrono::milliseconds limit = 120s) {
    return node.call({{"cmd", "command"}, {"name", name}, {"args", std::move(args)}}, limit);
}

// A command that must succeed; its value.
inline json ok_command(NodeProcess& node, const std::string& name, json args = json::object()) {
    const json r = command(node, name, std::move(args));
    EXPECT_TRUE(r.value("ok", false)) << name << ": " << r.dump() << "\n" << node.log_tail();
    return r.value("value", json());
}

inline std::string display_name_of(NodeProcess& viewer, const std::string& id) {
    return ok_command(viewer, "resolve_display", {{"nodeIdHex", id}}).value("displayName", std::string());
}

// What a pushed update makes the viewer show, once it has been applied (the
// push is handled while the sender's command returns); the last name shown.
inline std::string wait_display_name(NodeProcess& viewer, const std::string& id, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string shown = display_name_of(viewer, id);
    while (shown != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        shown = display_name_of(viewer, id);
    }
    return shown;
}

// The author's name on the card of `post_id` in the viewer's feed; empty when
// the card or its name is missing.
inline std::string card_author_name(NodeProcess& viewer, const std::string& post_id) {
    const json page = ok_command(viewer, "get_feed_page", json::object());
    for (const auto& card : page.value("posts", json::array())) {
        if (card.value("id", std::string()) != post_id) continue;
        const json name = card.value("authorName", json());
        return name.is_string() ? name.get<std::string>() : std::string();
    }
    return {};
}

}  // namespace nimbrel::e2e::test
