// Test-side calls of the application's command table in a node process (the
// node program's verb `command`), and what scenarios check them with: the
// node program's reads of held posts, a node's resolved display name and the
// author's name on a card of its feed, with a wait for a name that arrives by
// a push.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {

// A command of the application's table as the page calls it: {"ok":true,
// "value":...} or {"ok":false,"error":...}.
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

// The post as the node holds and reads it ({"found":false} when not held).
inline json read_post(NodeProcess& n, const std::string& id) { return n.ok({{"cmd", "get"}, {"post_id", id}}); }

// The recipient ids of a held post encrypted to recipients, as the page's
// listing of all posts gives them, sorted; empty when the post is not held.
inline std::vector<std::string> recipients_of(NodeProcess& n, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : ok_command(n, "get_all_posts")) {
        if (p.value("id", std::string()) != id) continue;
        for (const auto& r : p.value("recipients", json::array())) out.push_back(r.get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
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
