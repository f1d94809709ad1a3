// Engagement between two node processes: what B does on A's posts (reacting,
// commenting, a receipt on a direct message, and taking each back) reaches
// A through A's handling of B's diffs and shows in A's own commands.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

json command(NodeProcess& node, const std::string& name, json args) {
    const json r = node.call({{"cmd", "command"}, {"name", name}, {"args", std::move(args)}}, 120s);
    EXPECT_TRUE(r.value("ok", false)) << name << ": " << r.dump() << node.log_tail();
    return r.value("value", json());
}

// Polls `probe` on A until `done` holds for its value (the diff is pushed
// one way; A applies it after B's command has answered).
template <class Probe, class Done>
json eventually(Probe probe, Done done) {
    json v;
    for (int i = 0; i < 400; ++i) {
        v = probe();
        if (done(v)) return v;
        std::this_thread::sleep_for(25ms);
    }
    return v;
}

TEST(E2eEngagement, WhatBDoesOnAsPostsShowsOnA) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    a.connect_and_follow(b);
    b.connect_and_follow(a);

    const std::string post = a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "react to me"}})["post_id"];
    const std::string dm =
        a.ok({{"cmd", "post"}, {"mode", "direct"}, {"to", {b.posting_id}}, {"text", "for b"}})["post_id"];
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 120s);
    ASSERT_TRUE(b.ok({{"cmd", "get"}, {"post_id", post}})["found"]);

    // A public and a private reaction; A counts both, none of them its own.
    command(b, "react_to_post", {{"postId", post}, {"emoji", "👍"}, {"private", false}});
    const json sealed = command(b, "react_to_post", {{"postId", post}, {"emoji", "🔒"}, {"private", true}});
    const auto counts = [&] { return command(a, "get_reaction_counts", {{"postId", post}}); };
    json c = eventually(counts, [](const json& v) { return v.size() == 2; });
    ASSERT_EQ(c.size(), 2u) << a.log_tail();
    for (const auto& entry : c) {
        EXPECT_EQ(entry["count"], 1);
        EXPECT_FALSE(entry["reactedByMe"]);
    }
    const json listed = command(a, "get_reactions", {{"postId", post}});
    bool opened = false;
    for (const auto& r : listed) {
        if (r["emoji"] != "🔒") continue;
        EXPECT_EQ(r["reactor"], b.posting_id);
        EXPECT_EQ(r["encryptedPayload"], "{\"emoji\":\"🔒\",\"reactor\":\"" + b.posting_id +
                                              "\",\"timestamp_ms\":" + std::to_string(sealed["timestampMs"].get<std::uint64_t>()) +
                                              "}");
        opened = true;
    }
    EXPECT_TRUE(opened);

    // A comment, then its edit.
    const json made = command(b, "comment_on_post", {{"postId", post}, {"content", "from b"}});
    const auto thread = [&] { return command(a, "get_comment_thread", {{"postId", post}}); };
    json t = eventually(thread, [](const json& v) { return v.size() == 1; });
    ASSERT_EQ(t.size(), 1u) << a.log_tail();
    EXPECT_EQ(t[0]["author"], b.posting_id);
    EXPECT_EQ(t[0]["content"], "from b");
    command(b, "edit_comment", {{"postId", post}, {"timestampMs", made["timestampMs"]}, {"newContent", "b, edited"}});
    t = eventually(thread, [](const json& v) { return v.size() == 1 && v[0]["content"] == "b, edited"; });
    EXPECT_EQ(t.at(0)["content"], "b, edited");

    // Take-backs: the reaction and the comment go on A too.
    command(b, "remove_reaction", {{"postId", post}, {"emoji", "👍"}});
    c = eventually(counts, [](const json& v) { return v.size() == 1; });
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["emoji"], "🔒");
    command(b, "delete_comment", {{"postId", post}, {"timestampMs", made["timestampMs"]}});
    t = eventually(thread, [](const json& v) { return v.empty(); });
    EXPECT_TRUE(t.empty());

    // B has seen A's message: A reads B's slot.
    command(b, "write_message_receipt", {{"postId", dm}, {"receiptState", "seen"}});
    const auto receipts = [&] { return command(a, "get_message_receipts", {{"postId", dm}}); };
    const json r = eventually(receipts, [&](const json& v) {
        for (const auto& s : v) {
            if (s["nodeId"] == b.posting_id && s["state"] == "seen") return true;
        }
        return false;
    });
    bool seen = false;
    for (const auto& s : r) seen = seen || (s["nodeId"] == b.posting_id && s["state"] == "seen");
    EXPECT_TRUE(seen) << r.dump() << a.log_tail();
}

}  // namespace
}  // namespace nimbrel::e2e::test
