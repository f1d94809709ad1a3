// An installation of two identities in one node process started from its
// data folder, with a peer process linked to the running identity: the
// switch closes the old identity's links and its database, the peer finds
// the new identity at the same address, and the next start of the process
// runs the identity switched to.
#include <string>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(E2eIdentityTest, ASwitchClosesTheOldIdentityAndTheNextStartRunsTheNewOne) {
    TempRoot root;
    const fs::path data = root.path() / "nimbrel-data";
    std::string x;
    std::string y;
    {
        NodeProcess app(DataFolder{data}, "127.0.0.5");
        x = app.node_id;
        const std::string address = app.addr;
        y = app.ok({{"cmd", "create_identity"}, {"name", "Y"}})["node_id"];
        const json listed = app.ok({{"cmd", "identities"}});
        EXPECT_EQ(listed["active"], x);
        ASSERT_EQ(listed["identities"].size(), 2u);

        // The peer follows X and pulls X's post over its link.
        NodeProcess peer(root.path() / "peer", "127.0.0.6");
        peer.connect_and_follow(app);
        const std::string x_post = app.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from x"}})["post_id"];
        EXPECT_EQ(peer.ok({{"cmd", "pull"}, {"peer", x}})["new_posts"], 1);
        EXPECT_TRUE(peer.ok({{"cmd", "wait_link"}, {"peer", x}, {"up", true}})["up"]);

        const json switched = app.ok({{"cmd", "switch_identity"}, {"id", y}});
        EXPECT_EQ(switched["node_id"], y);
        EXPECT_EQ(switched["addr"], address);
        EXPECT_EQ(app.ok({{"cmd", "identities"}})["active"], y);
        // X's endpoint closed: the peer's link to it ends.
        EXPECT_FALSE(peer.ok({{"cmd", "wait_link"}, {"peer", x}, {"up", false}, {"timeout_ms", 30000}})["up"])
            << peer.log_tail();
        const fs::path x_folder = data / "identities" / x;
        const std::string x_database = file_bytes(x_folder / "nimbrel.db") + "|" + file_bytes(x_folder / "nimbrel.db-wal");

        // Y answers at the same address under its own id, and serves its post.
        app.node_id = y;
        app.posting_id = switched["posting_id"];
        peer.connect_and_follow(app);
        const std::string y_post = app.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from y"}})["post_id"];
        EXPECT_EQ(peer.ok({{"cmd", "pull"}, {"peer", y}})["new_posts"], 1);
        EXPECT_EQ(peer.ok({{"cmd", "get"}, {"post_id", y_post}})["text"], "from y");
        // Nobody answers as X there any more.
        EXPECT_FALSE(peer.call({{"cmd", "connect"}, {"peer", x}, {"addr", address}}).value("ok", true));
        EXPECT_FALSE(app.ok({{"cmd", "get"}, {"post_id", x_post}})["found"]);

        // X's database took no write after the switch.
        EXPECT_EQ(file_bytes(x_folder / "nimbrel.db") + "|" + file_bytes(x_folder / "nimbrel.db-wal"), x_database);
        app.quit();
        EXPECT_EQ(file_bytes(x_folder / "nimbrel.db") + "|" + file_bytes(x_folder / "nimbrel.db-wal"), x_database);
    }
    EXPECT_EQ(file_bytes(data / "active_identity"), y);

    // The restarted process starts Y, and Y still holds its post.
    NodeProcess again(DataFolder{data}, "127.0.0.5");
    EXPECT_EQ(again.node_id, y);
    const json listed = again.ok({{"cmd", "identities"}});
    EXPECT_EQ(listed["active"], y);
    EXPECT_EQ(listed["identities"][0]["node_id"], y);
    EXPECT_EQ(listed["identities"][0]["name"], "Y");
    EXPECT_EQ(again.ok({{"cmd", "count"}})["posts"], 1);

    // The other identity commands of the mode, as later scenarios use them.
    const std::string imported =
        again.ok({{"cmd", "import_key"}, {"key", std::string(64, '1')}, {"name", "K"}})["node_id"];
    EXPECT_EQ(again.call({{"cmd", "import_key"}, {"key", std::string(64, '1')}, {"name", "K"}})["error"],
              "Identity " + imported.substr(0, 12) + " already exists");
    EXPECT_EQ(again.call({{"cmd", "delete_identity"}, {"id", y}})["error"],
              "Cannot delete the active identity \u2014 switch to another first");
    again.ok({{"cmd", "delete_identity"}, {"id", x}});
    const json after = again.ok({{"cmd", "identities"}});
    ASSERT_EQ(after["identities"].size(), 2u);
    EXPECT_FALSE(fs::exists(data / "identities" / x));
}

}  // namespace
}  // namespace nimbrel::e2e::test
