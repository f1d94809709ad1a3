// Post commands between two node processes, through the application's own
// command table: direct posts with attachments addressed as the page
// addresses them (the recipient's network id, and a second persona of it),
// listed readable at the recipient, their attachments fetched from the
// author and opened there, and counted as one unread conversation.
#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {



TEST(E2ePostCommands, DirectPostsToTheNetworkIdAndToASecondPersonaOpenAtTheRecipient) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    const json persona = ok_command(b, "create_posting_identity", {{"displayName", "Second"}});
    const std::string second = persona["nodeId"];
    b.connect_and_follow(a);

    // "AAECAw==" is the bytes 0, 1, 2, 3; "aGVsbG8=" is "hello".
    const json to_network = ok_command(a, "create_post_with_files",
                                       {{"content", "to b"},
                                        {"visibility", "direct"},
                                        {"recipientHex", b.node_id},
                                        {"files", json::array({json::array({"AAECAw==", "image/png"})})}});
    const json to_persona = ok_command(a, "create_post_with_files",
                                       {{"content", "to b's second"},
                                        {"visibility", "direct"},
                                        {"recipientHex", second},
                                        {"files", json::array({json::array({"aGVsbG8=", "audio/ogg"})})}});
    ASSERT_EQ(to_network["visibility"], "encrypted");
    ASSERT_EQ(to_network["decryptedContent"], "to b");

    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 120s);
    const json listed = ok_command(b, "get_all_posts");
    std::map<std::string, json> by_id;
    for (const auto& p : listed) by_id[p["id"]] = p;
    ASSERT_TRUE(by_id.count(to_network["id"])) << listed.dump();
    ASSERT_TRUE(by_id.count(to_persona["id"])) << listed.dump();
    for (const auto& [sent, text] : {std::pair{to_network, "to b"}, std::pair{to_persona, "to b's second"}}) {
        const json& got = by_id[sent["id"]];
        EXPECT_EQ(got["visibility"], "encrypted-for-me");
        EXPECT_EQ(got["decryptedContent"], text);
        EXPECT_EQ(got["isMe"], false);
        EXPECT_EQ(got["intentKind"], "direct");
    }

    for (const auto& [sent, bytes] : {std::pair{to_network, "AAECAw=="}, std::pair{to_persona, "aGVsbG8="}}) {
        const std::string cid = sent["attachments"][0]["cid"];
        EXPECT_EQ(ok_command(b, "get_blob_path", {{"cidHex", cid}, {"postIdHex", sent["id"]}}), nullptr);
        EXPECT_EQ(ok_command(b, "get_blob", {{"cidHex", cid}, {"postIdHex", sent["id"]}}), bytes);
        // Now held here, and still never handed out as a file.
        EXPECT_EQ(ok_command(b, "get_blob_path", {{"cidHex", cid}, {"postIdHex", sent["id"]}}), nullptr);
    }
    EXPECT_EQ(ok_command(b, "get_badge_counts", {{"lastFeedViewMs", 0}})["unreadMessages"], 1);
}

}  // namespace
}  // namespace nimbrel::e2e::test
