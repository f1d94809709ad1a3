// Reaching a node by its id alone between separate node processes: A knows
// B only as a neighbour of R, syncs with it by id and gets its post; an id
// nobody knows fails with the text that names every way tried.
#include <string>

#include <gtest/gtest.h>

#include "node_process.hpp"

namespace nimbrel::e2e::test {
namespace {

TEST(E2eConnectTest, ASyncByIdReachesANeighboursPeerAndAnUnknownIdNamesEveryWayTried) {
    TempRoot root;
    NodeProcess a{root.path() / "a", "127.0.0.2"};
    NodeProcess r{root.path() / "r", "127.0.0.3"};
    NodeProcess b{root.path() / "b", "127.0.0.4"};
    b.ok({{"cmd", "connect"}, {"peer", r.node_id}, {"addr", r.addr}});
    a.ok({{"cmd", "connect"}, {"peer", r.node_id}, {"addr", r.addr}});
    const json made = b.ok({{"cmd", "post"}, {"mode", "public"}, {"text", "found by id"}});
    const std::string post_id = made["post_id"];
    a.ok({{"cmd", "follow"}, {"id", b.posting_id}});

    a.ok({{"cmd", "sync"}, {"peer", b.node_id}}, 120s);
    const json got = a.ok({{"cmd", "get"}, {"post_id", post_id}});
    EXPECT_TRUE(got["found"]) << a.log_tail();
    EXPECT_EQ(got["text"], "found by id");
    const json held = a.ok({{"cmd", "reach"}, {"peer", b.node_id}});
    EXPECT_TRUE(held["linked"]);
    EXPECT_FALSE(held["relayed"]);

    const std::string nobody = std::string(64, 'a');
    const json failed = a.call({{"cmd", "reach"}, {"peer", nobody}}, 120s);
    EXPECT_FALSE(failed.value("ok", true));
    EXPECT_EQ(failed.value("error", ""), "cannot resolve address for peer " + nobody +
                                             " (tried social routes, peers table, N2/N3, worm lookup, and relay "
                                             "introduction)");
}

}  // namespace
}  // namespace nimbrel::e2e::test
