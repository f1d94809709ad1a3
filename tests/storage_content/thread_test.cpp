// Thread links: a split-off post keeps the first parent recorded for it, and a
// parent lists all of its children; malformed ids fail the read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::PostId;
using nimbrel::types::ThreadMeta;

TEST(Threads, FirstParentStaysAndParentsListTheirChildren) {
    TempDb t;
    auto s = t.open();
    s->store_thread_meta({post(2), post(1)});
    // The link is dropped whole, not only for the child: post 3 ends up with no children below.
    s->store_thread_meta({post(2), post(3)});  // a second parent for post 2 is ignored
    s->store_thread_meta({post(4), post(1)});
    s->store_thread_meta({post(5), post(4)});

    EXPECT_EQ(s->get_thread_parent(post(2)), post(1));
    EXPECT_EQ(s->get_thread_parent(post(5)), post(4));
    // A post that is only a parent has no link of its own, which reads as empty and not as an
    // error.
    EXPECT_FALSE(s->get_thread_parent(post(1)));

    auto children = s->get_thread_children(post(1));
    // Sorted because the test does not rely on an order from the query.
    std::sort(children.begin(), children.end());
    // Only direct children are listed: post 5 hangs below post 4 and is absent here.
    EXPECT_EQ(children, (std::vector<PostId>{post(2), post(4)}));
    EXPECT_TRUE(s->get_thread_children(post(3)).empty());
    EXPECT_EQ(s->get_thread_children(post(4)), std::vector<PostId>{post(5)});
}

TEST(Threads, MalformedStoredIdsFailTheRead) {
    TempDb t;
    auto s = t.open();
    s->store_thread_meta({post(2), post(1)});
    // The first column is the child and the second its parent, so here the parent is the damaged
    // id.
    s->db().prepare("INSERT INTO thread_meta VALUES (?1, zeroblob(31))").bind(1, post(7)).exec();
    // The damaged child stands beside the valid post 2 under the same parent, so the whole list
    // has to fail, not just leave one entry out.
    s->db().prepare("INSERT INTO thread_meta VALUES (x'0102', ?1)").bind(1, post(1)).exec();
    for (auto [read, message] : {
             std::pair{std::function<void()>([&] { s->get_thread_parent(post(7)); }), "invalid post id length: 31"},
             std::pair{std::function<void()>([&] { s->get_thread_children(post(1)); }), "invalid post id length: 2"},
         }) {
        try {
            read();
            ADD_FAILURE() << message;
        } catch (const nimbrel::Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // A lookup that does not touch the damaged rows still works.
    EXPECT_EQ(s->get_thread_parent(post(2)), post(1));
}
