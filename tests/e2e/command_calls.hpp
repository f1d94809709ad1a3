// Test-side calls of the application's command table in a node process (the
// node program's verb `command`), and the node program's reads of held posts
// that scenarios check them with.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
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

}  // namespace nimbrel::e2e::test
