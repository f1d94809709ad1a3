// People and circle commands between two node processes, through the
// application's own command table: B adds A by its connect string and has
// A's posts at once; A adds B's network id to a circle, B reads A's circle
// post after a pull; A removes B, and B still reads the old post but not
// the next one.
#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

json command(NodeProcess& node, const std::string& name, json args = json::object(),
             std::chrono::milliseconds limit = 120s) {
    return node.call({{"cmd", "command"}, {"name", name}, {"args", std::move(args)}}, limit);
}

json ok_command(NodeProcess& node, const std::string& name, json args = json::object()) {
    const json r = command(node, name, std::move(args));
    EXPECT_TRUE(r.value("ok", false)) << name << ": " << r.dump() << "\n" << node.log_tail();
    return r.value("value", json());
}

json read_post(NodeProcess& n, const std::string& id) { return n.ok({{"cmd", "get"}, {"post_id", id}}); }

TEST(E2ePeopleCommands, ConnectByStringThenCircleMembershipAndRemoval) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess b{root.path() / "b", "127.0.0.3"};
    const json before = a.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "from a"}});

    const json connected = ok_command(b, "connect_peer", {{"connectString", a.node_id + "@" + a.addr}});
    EXPECT_EQ(connected, "Connected and synced with " + a.node_id.substr(0, 12));
    EXPECT_EQ(read_post(b, before["post_id"])["text"], "from a") << b.log_tail();

    a.ok({{"cmd", "circle_create"}, {"name", "Family"}});
    ok_command(a, "add_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    const json first = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "circle one"}});
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one") << b.log_tail();

    ok_command(a, "remove_circle_member", {{"circleName", "Family"}, {"nodeIdHex", b.node_id}});
    const json next = a.ok({{"cmd", "post"}, {"mode", "circle"}, {"circle", "Family"}, {"text", "circle two"}});
    b.ok({{"cmd", "pull"}, {"peer", a.node_id}}, 60s);
    EXPECT_EQ(read_post(b, first["post_id"])["text"], "circle one");
    const json unread = read_post(b, next["post_id"]);
    EXPECT_FALSE(unread.value("readable", false)) << unread.dump();
}

}  // namespace
}  // namespace nimbrel::e2e::test
