// A backup archive restores an installation: A, with two personas, posts of
// every audience with attachments, a follower B and a follow of B, exports
// everything in three parts and is killed. A fresh installation imports the
// first part as a new identity, switches to it, imports it as personas and
// restarts as A: B finds it by A's id at its new address and pulls its new
// post, and the direct message B sent A's persona is pulled and read there. A
// second fresh installation imports the public posts and merges with the
// persona's seed; each repeat stores nothing.
#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

TEST(E2eArchiveTest, AnExportedIdentityIsRestoredOnAFreshInstallation) {
    TempRoot root;
    const fs::path out = root.path() / "backup";
    NodeProcess b(root.path() / "b", "127.0.0.21");
    std::string a_id, a_default, a_default_seed, dm_id;
    json files;
    {
        NodeProcess a(DataFolder{root.path() / "a-data"}, "127.0.0.20");
        a_id = a.node_id;
        a_default = a.posting_id;
        const std::string second = a.ok({{"cmd", "add_persona"}, {"name", "Second"}})["node_id"];
        b.connect_and_follow(a);
        a.connect_and_follow(b);
        a.ok({{"cmd", "circle_create"}, {"name", "Family"}});
        a.ok({{"cmd", "circle_add"}, {"name", "Family"}, {"member", b.posting_id}});
        // Oldest first; each post's one blob is 10,000 bytes.
        a.ok({{"cmd", "post"}, {"mode", "friends"}, {"text", "for friends"}, {"attach", 10000}});
        a.ok({{"cmd", "post"}, {"mode", "direct"}, {"to", json::array({b.posting_id})}, {"text", "to b"}, {"attach", 10000}});
        a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "for family"}, {"attach", 10000}});
        a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "public from a"}, {"attach", 10000}});
        a.ok({{"cmd", "post"}, {"mode", "public"}, {"as", second}, {"text", "public from second"}, {"attach", 10000}});
        dm_id = b.ok({{"cmd", "post"}, {"mode", "direct"}, {"to", json::array({a_default})}, {"text", "hello a"}})["post_id"];
        EXPECT_EQ(b.ok({{"cmd", "pull"}, {"peer", a_id}})["new_posts"], 5);

        const json personas = a.ok({{"cmd", "personas"}});
        EXPECT_EQ(personas["default"], a_default);
        a_default_seed = personas["seeds"][a_default];
        // The JSON members and the newest blob in the first part, two blobs in each later part.
        const json r = a.ok({{"cmd", "export"}, {"scope", "everything"}, {"out", out.string()}, {"part_bytes", 22000}});
        files = r["files"];
        // The five posts and the circle's key distribution to its member.
        EXPECT_EQ(r["posts"], 6);
        EXPECT_EQ(r["blobs"], 5);
        a.kill9();
    }
    ASSERT_EQ(files.size(), 3u);
    const std::string first = files[0];
    EXPECT_TRUE(first.ends_with(".zip") && !first.ends_with(".part2.zip"));
    EXPECT_TRUE(files[1].get<std::string>().ends_with(".part2.zip"));
    EXPECT_TRUE(files[2].get<std::string>().ends_with(".part3.zip"));

    // The restore: a new identity from the key, then its personas and posts.
    const fs::path c_data = root.path() / "c-data";
    {
        NodeProcess c(DataFolder{c_data}, "127.0.0.22");
        const json summary = c.ok({{"cmd", "import_summary"}, {"path", first}});
        EXPECT_EQ(summary["node_id"], a_id);
        EXPECT_EQ(summary["scope"], "Everything");
        EXPECT_EQ(summary["post_count"], 6);
        EXPECT_TRUE(summary["has_identity_key"]);
        EXPECT_EQ(c.ok({{"cmd", "import_identity"}, {"path", first}})["node_id"], a_id);
        EXPECT_EQ(c.ok({{"cmd", "switch_identity"}, {"id", a_id}})["node_id"], a_id);
        EXPECT_EQ(c.ok({{"cmd", "import_personas"}, {"path", first}})["answer"],
                  "Imported 2 personas, 6 posts (0 skipped), 1 blobs");
        c.quit();
    }
    SCOPED_TRACE("restarted");
    NodeProcess c(DataFolder{c_data}, "127.0.0.22");
    // B's link to the killed process ends first; B then reaches A's id at the new address.
    EXPECT_FALSE(b.ok({{"cmd", "wait_link"}, {"peer", a_id}, {"up", false}, {"timeout_ms", 90000}}, 120s)["up"]);
    EXPECT_EQ(c.node_id, a_id);
    EXPECT_EQ(c.posting_id, a_default);
    const std::string new_post = c.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "back again"}})["post_id"];
    b.ok({{"cmd", "connect"}, {"peer", a_id}, {"addr", c.addr}});
    const json pulled = b.call({{"cmd", "pull"}, {"peer", a_id}});
    EXPECT_EQ(pulled.value("new_posts", -1), 1) << pulled.dump() << "\n" << b.log_tail() << "\n" << c.log_tail();
    EXPECT_EQ(b.ok({{"cmd", "get"}, {"post_id", new_post}})["text"], "back again");
    c.ok({{"cmd", "connect"}, {"peer", b.node_id}, {"addr", b.addr}});
    const json from_b = c.call({{"cmd", "pull"}, {"peer", b.node_id}});
    EXPECT_TRUE(from_b.value("ok", false)) << from_b.dump() << "\n" << c.log_tail() << "\n" << b.log_tail();
    const json dm = c.ok({{"cmd", "get"}, {"post_id", dm_id}});
    EXPECT_TRUE(dm["found"]) << c.log_tail();
    EXPECT_EQ(dm["text"], "hello a");

    SCOPED_TRACE("second installation");
    // A second installation: the public posts, then the merge with the persona's seed.
    NodeProcess d(DataFolder{root.path() / "d-data"}, "127.0.0.23");
    EXPECT_EQ(d.ok({{"cmd", "import_public"}, {"path", first}})["answer"], "Imported 2 posts (4 skipped), 1 blobs");
    const std::string merged = "Merged 5 posts from " + a_default.substr(0, 12) + " (1 skipped), 0 blobs";
    EXPECT_EQ(d.ok({{"cmd", "merge_key"}, {"path", first}, {"key", a_default_seed}})["answer"], merged);
    EXPECT_EQ(d.ok({{"cmd", "import_public"}, {"path", first}})["answer"], "Imported 0 posts (4 skipped), 0 blobs");
    EXPECT_EQ(d.ok({{"cmd", "merge_key"}, {"path", first}, {"key", a_default_seed}})["answer"],
              "Merged 0 posts from " + a_default.substr(0, 12) + " (1 skipped), 0 blobs");
}

}  // namespace
}  // namespace nimbrel::e2e::test
