// Comment policies: stored as the record's compact JSON, replaced whole, and a
// damaged text fails the read with the reader's message until it is rewritten.
#include <gtest/gtest.h>

#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;
using nimbrel::types::CommentPermission;
using nimbrel::types::CommentPolicy;
using nimbrel::types::ModerationMode;
using nimbrel::types::ReactPermission;

namespace {

CommentPolicy strict_policy() {
    CommentPolicy p;
    p.allow_comments = CommentPermission::FollowersOnly;
    p.allow_reacts = ReactPermission::Private;
    p.moderation = ModerationMode::FollowersOnly;
    // Two ids, so that comparing a policy read back also covers the contents and order of the
    // list.
    p.blocklist = {node(4), node(5)};
    return p;
}

std::string stored_text(Storage& s, int p) {
    auto st = s.db().prepare("SELECT policy_json FROM comment_policies WHERE post_id = ?1");
    st.bind(1, post(p));
    return st.step() ? st.text(0) : "<none>";
}

}  // namespace

TEST(CommentPolicies, SecondWriteReplacesTheFirst) {
    TempDb t;
    auto s = t.open();
    s->set_comment_policy(post(1), nimbrel::types::default_comment_policy());
    s->set_comment_policy(post(1), strict_policy());
    s->set_comment_policy(post(2), nimbrel::types::default_comment_policy());

    EXPECT_EQ(s->get_comment_policy(post(1)), strict_policy());
    EXPECT_EQ(s->get_comment_policy(post(2)), nimbrel::types::default_comment_policy());
    // Checks the column itself: a policy that merely reads back equal could have been stored in
    // another form.
    EXPECT_EQ(stored_text(*s, 1), nimbrel::json::write(strict_policy()));
    auto count = s->db().prepare("SELECT COUNT(*) FROM comment_policies");
    count.step();
    // Three writes for two posts leave two rows, so the second write for post 1 did not add one.
    EXPECT_EQ(count.int64(0), 2);
}

TEST(CommentPolicies, DamagedTextFailsWithTheReadersMessageUntilRewritten) {
    // In turn: text that is no JSON, a permission name the reader does not know, and a record
    // without allow_comments.
    const char* damaged[] = {
        "not json",
        R"({"allow_comments":"Sometimes","allow_reacts":"Both","moderation":"AuthorBlocklist"})",
        R"({"allow_reacts":"Both","moderation":"AuthorBlocklist"})",
    };
    for (const char* text : damaged) {
        std::string expected;
        // The expected message is taken from the JSON reader itself, so the test follows its
        // wording and only demands that storage passes it on unchanged.
        try {
            nimbrel::json::read<CommentPolicy>(text);
        } catch (const nimbrel::Error& e) {
            expected = e.what();
        }
        // An empty message would mean that the reader accepted the text, and the rest of the round
        // would have no failure to compare with.
        ASSERT_FALSE(expected.empty()) << text;

        TempDb t;
        auto s = t.open();
        // Inserted by SQL because set_comment_policy takes a policy record and could not write
        // such text.
        s->db()
            .prepare("INSERT INTO comment_policies (post_id, policy_json) VALUES (?1, ?2)")
            .bind_all(post(1), std::string(text))
            .exec();
        try {
            s->get_comment_policy(post(1));
            ADD_FAILURE() << text;
        } catch (const nimbrel::Error& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(stored_text(*s, 1), text);  // the failed read left it alone

        s->set_comment_policy(post(1), strict_policy());
        EXPECT_EQ(s->get_comment_policy(post(1)), strict_policy());
    }
}
