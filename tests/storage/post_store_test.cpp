// The post store: stored once, the reader index of encrypted and group posts,
// re-indexing on a visibility change, delete records honoured only from the
// author, and tolerant reads of damaged JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ids.hpp"
#include "nimbrel/storage/convert.hpp"
#include "temp_db.hpp"

using namespace nimbrel::storage;
using nimbrel::types::Attachment;
using nimbrel::types::DeleteRecord;
using nimbrel::types::Post;
using nimbrel::types::PostVisibility;
using nimbrel::types::VisibilityIntent;
using nimbrel::storage::testing::blob;
using nimbrel::storage::testing::group;
using nimbrel::storage::testing::node;
using nimbrel::storage::testing::post;
using nimbrel::storage::testing::TempDb;

namespace {

Post make_post(int author, std::uint64_t ts, const std::string& text = "hello") {
    Post p;
    p.author = node(author);
    p.content = text;
    p.timestamp_ms = ts;
    return p;
}

// Keeps the readers in the order given, duplicates included, so a test can hand in a repeated
// reader. The 60 key bytes are filler that no test here unwraps.
PostVisibility encrypted_to(std::initializer_list<int> readers) {
    PostVisibility::Encrypted e;
    for (int r : readers) e.recipients.push_back({node(r), std::vector<std::uint8_t>(60, 1)});
    return PostVisibility{e};
}

// Names a group and no readers. Whoever ends up in the reader index for such a post must therefore
// come from the group's circle.
PostVisibility group_encrypted(int g) {
    PostVisibility::GroupEncrypted v;
    v.group_id = group(g);
    v.epoch = 1;
    v.wrapped_cek = std::vector<std::uint8_t>(60, 2);
    return PostVisibility{v};
}

// Reads the index table directly, past the store's own queries, so a test sees the rows as
// written. Sorting by recipient makes the result independent of insertion order.
std::vector<nimbrel::types::NodeId> readers_of(Storage& s, const nimbrel::types::PostId& id) {
    std::vector<nimbrel::types::NodeId> out;
    auto st = s.db().prepare("SELECT recipient FROM post_recipients WHERE post_id = ?1 ORDER BY recipient");
    st.bind(1, id);
    while (st.step()) out.push_back(blob_to_nodeid(st.blob_view(0)));
    return out;
}

// Ties a group id to a circle name and adds no members. Those come from add_circle_member, and a
// post stored before they are added would not index them.
void add_group(Storage& s, int g, const std::string& circle) {
    nimbrel::types::GroupKeyRecord r;
    r.group_id = group(g);
    r.circle_name = circle;
    r.epoch = 1;
    r.admin = node(1);
    s.create_group_key(r, std::nullopt);
}

}  // namespace

TEST(PostStore, StoredOnceAndASecondStoreChangesNothing) {
    TempDb t;
    auto s = t.open();
    Post p = make_post(1, 1000);
    // The attachment makes the comparison of whole posts below cover the attachments column too;
    // with an empty list a lost value would go unnoticed.
    p.attachments.push_back(Attachment{blob(5), "image/png", 10});
    VisibilityIntent circle;
    circle.value = VisibilityIntent::Circle{"c"};
    EXPECT_TRUE(s->store_post_with_intent(post(1), p, encrypted_to({2, 3}), circle));

    VisibilityIntent pub;
    pub.value = VisibilityIntent::Public{};
    // Same id, but other text, another reader and another intent. The checks below show that none
    // of the three replaced or joined what the first store wrote.
    EXPECT_FALSE(s->store_post_with_intent(post(1), make_post(1, 1000, "other"), encrypted_to({4}), pub));
    EXPECT_FALSE(s->store_post(post(1), make_post(9, 5)));

    auto got = s->get_post_with_visibility(post(1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, p);
    EXPECT_EQ(got->second, encrypted_to({2, 3}));
    EXPECT_EQ(s->get_post_intent(post(1)), circle);
    // Node 4, named only by the refused store, is not here: a store that returns false must not
    // touch the reader index either.
    EXPECT_EQ(readers_of(*s, post(1)), (std::vector{node(2), node(3)}));
    EXPECT_EQ(s->post_count(), 1u);
    EXPECT_EQ(s->list_post_ids(), std::vector{post(1)});
}

TEST(PostStore, ReaderIndexForEncryptedAndGroupPosts) {
    TempDb t;
    auto s = t.open();
    // Duplicates collapse; an empty list indexes nobody.
    s->store_post_with_visibility(post(1), make_post(1, 1), encrypted_to({2, 2, 3}));
    s->store_post_with_visibility(post(2), make_post(1, 2), encrypted_to({}));
    EXPECT_EQ(readers_of(*s, post(1)), (std::vector{node(2), node(3)}));
    EXPECT_TRUE(readers_of(*s, post(2)).empty());

    // A group post indexes the members of its circle at storing time.
    add_group(*s, 7, "friends");
    s->add_circle_member("friends", node(4));
    s->add_circle_member("friends", node(5));
    EXPECT_TRUE(s->store_post_with_visibility(post(3), make_post(1, 3), group_encrypted(7)));
    EXPECT_EQ(readers_of(*s, post(3)), (std::vector{node(4), node(5)}));
    // Unknown group: stored, nobody indexed.
    EXPECT_TRUE(s->store_post_with_visibility(post(4), make_post(1, 4), group_encrypted(8)));
    EXPECT_TRUE(readers_of(*s, post(4)).empty());

    // Node 3 leads to post 1 and node 5 to post 3; post 2 has no readers and matches neither. The
    // test sorts the result because it makes no claim about the order in which the ids come.
    auto for_readers = s->get_post_ids_for_recipients(std::vector{node(3), node(5)});
    std::sort(for_readers.begin(), for_readers.end());
    EXPECT_EQ(for_readers, (std::vector{post(1), post(3)}));
    // Asking for nobody's posts gives none; an empty list must not turn into a query without a
    // condition.
    EXPECT_TRUE(s->get_post_ids_for_recipients({}).empty());
}

// A damaged row of another group leaves this group's posts their readers; a
// post of the damaged group itself fails loudly instead of being kept unread.
TEST(PostStore, AGroupPostReadsOnlyItsOwnGroupAndItsErrorsComeThrough) {
    TempDb t;
    auto s = t.open();
    add_group(*s, 7, "friends");
    add_group(*s, 8, "broken");
    // This group id is one byte long. A lookup that decoded every row of group_keys to find the
    // right one would fail on it, and the post of group 7 below could not be stored.
    s->db().exec("INSERT INTO group_keys (group_id, circle_name, group_public_key, admin, created_at) "
                 "VALUES (x'01', 'short id', x'00', x'00', 0)");
    // SQLite does not convert a BLOB put into a TEXT column, so the circle name of group 8 stays
    // binary and reading it as text fails.
    s->db().prepare("UPDATE group_keys SET circle_name = x'00' WHERE group_id = ?1").bind(1, group(8)).exec();
    s->add_circle_member("friends", node(4));
    EXPECT_TRUE(s->store_post_with_visibility(post(1), make_post(1, 1), group_encrypted(7)));
    EXPECT_EQ(readers_of(*s, post(1)), std::vector{node(4)});
    EXPECT_THROW(s->store_post_with_visibility(post(2), make_post(1, 2), group_encrypted(8)), nimbrel::Error);
    // The error came while working out the readers, and the post itself must go with it. A post
    // left behind without its readers could not be found by any of them.
    EXPECT_FALSE(s->get_post(post(2)));
}

TEST(PostStore, VisibilityChangeRebuildsTheIndex) {
    TempDb t;
    auto s = t.open();
    s->store_post_with_visibility(post(1), make_post(1, 1), encrypted_to({2, 3}));
    // The new list replaces the old one: nodes 2 and 3 lose their rows, they are not merged with
    // node 4.
    EXPECT_TRUE(s->update_post_visibility(post(1), encrypted_to({4})));
    EXPECT_EQ(readers_of(*s, post(1)), std::vector{node(4)});
    EXPECT_TRUE(s->update_post_visibility(post(1), PostVisibility{}));
    EXPECT_TRUE(readers_of(*s, post(1)).empty());
    EXPECT_EQ(s->get_post_with_visibility(post(1))->second, PostVisibility{});

    // Post 9 is not held, so nothing is updated. Index rows must not be written for it either, or
    // readers would be led to a post that does not exist.
    EXPECT_FALSE(s->update_post_visibility(post(9), encrypted_to({2})));
    EXPECT_TRUE(readers_of(*s, post(9)).empty());
}

TEST(PostStore, DamagedJsonReadsAsNeutralValuesAndBadIdsFailLists) {
    TempDb t;
    auto s = t.open();
    s->store_post(post(1), make_post(1, 1));
    // Three kinds of damage at once: text that is not JSON, valid JSON with an unknown variant,
    // and an unknown intent name.
    s->db().exec("UPDATE posts SET attachments = 'not json', visibility = '{\"Nope\":1}', "
                 "visibility_intent = '\"Unknown\"'");
    auto got = s->get_post_with_visibility(post(1));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->first.attachments.empty());
    EXPECT_TRUE(got->second.is_public());
    // Nothing is the answer both for an intent that cannot be read and for a post that is not
    // held, so a caller cannot tell the two apart here.
    EXPECT_FALSE(s->get_post_intent(post(1)));
    EXPECT_FALSE(s->get_post_intent(post(2)));

    auto batch = s->get_post_intents_batch(std::vector{post(1), post(2)});
    EXPECT_EQ(batch.size(), 1u);
    // The batch call gives the stored text unparsed, so the name that the single read rejected
    // comes through with its quotes. Post 2 is not held and has no entry.
    EXPECT_EQ(batch.at(post(1)), "\"Unknown\"");
    s->db().exec("UPDATE posts SET visibility_intent = NULL");
    // A NULL intent still gets an entry, with empty text. A missing key therefore means that there
    // is no such post, and not that the intent is absent.
    EXPECT_EQ(s->get_post_intents_batch(std::vector{post(1)}).at(post(1)), "");

    s->db().exec("INSERT INTO posts (id, author, content, timestamp_ms) VALUES (zeroblob(31), zeroblob(32), '', 0)");
    // The message is checked as well as the type, which EXPECT_THROW cannot do. FAIL() ends the
    // test if the 31-byte id is let through.
    try {
        s->list_post_ids();
        FAIL();
    } catch (const nimbrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid post id length: 31");
    }
    // A BLOB where text belongs is the database layer's error.
    s->db().exec("DELETE FROM posts WHERE length(id) = 31");
    // The byte would be valid text. What gets refused is the storage class, since SQLite keeps a
    // BLOB as a BLOB in a TEXT column.
    s->db().exec("UPDATE posts SET content = x'41'");
    EXPECT_THROW(s->get_post(post(1)), nimbrel::Error);
}

TEST(PostStore, DeleteRecordsAreHonouredOnlyFromTheAuthor) {
    TempDb t;
    auto s = t.open();
    s->store_post_with_visibility(post(1), make_post(1, 1), encrypted_to({2}));
    // Rows in side tables that no store call wrote here; they let the test see that deleting the
    // post clears these tables too.
    s->db().prepare("INSERT INTO file_holders (file_id, peer_id, last_interaction_ms, direction) VALUES (?1, ?2, 1, 'sent')")
        .bind_all(post(1), node(3))
        .exec();
    s->db().prepare("INSERT INTO seen_engagement (post_id) VALUES (?1)").bind(1, post(1)).exec();

    // The post is held and its author is node 1, so a record from node 9 can be judged at once and
    // is refused.
    DeleteRecord forged{post(1), node(9), 50, std::vector<std::uint8_t>(64, 9)};
    EXPECT_EQ(s->store_delete(forged), PostStore::DeleteStored::refused);
    EXPECT_FALSE(s->is_deleted(post(1), node(9)));
    // Applying checks the author itself and does not count on store_delete having been called
    // first.
    EXPECT_FALSE(s->apply_delete(forged));
    EXPECT_TRUE(s->get_post(post(1)));

    DeleteRecord genuine{post(1), node(1), 60, std::vector<std::uint8_t>(64, 1)};
    EXPECT_EQ(s->store_delete(genuine), PostStore::DeleteStored::recorded);
    EXPECT_EQ(s->store_delete(genuine), PostStore::DeleteStored::already_recorded);
    EXPECT_TRUE(s->apply_delete(genuine));
    EXPECT_FALSE(s->get_post(post(1)));
    EXPECT_TRUE(readers_of(*s, post(1)).empty());
    // A table name cannot be a bound parameter, so it is joined into the text.
    auto count = [&](const char* table) {
        auto st = s->db().prepare(std::string("SELECT COUNT(*) FROM ") + table);
        st.step();
        return st.int64(0);
    };
    EXPECT_EQ(count("file_holders"), 0);
    EXPECT_EQ(count("seen_engagement"), 0);
    EXPECT_TRUE(s->is_deleted(post(1), node(1)));
    // The record is still there but the post is gone, so applying it again removes nothing and
    // reports false.
    EXPECT_FALSE(s->apply_delete(genuine));
    // Deleted by its author, the post is not taken in again.
    EXPECT_FALSE(s->store_post(post(1), make_post(1, 1)));
    EXPECT_FALSE(s->get_post(post(1)));

    auto records = s->list_delete_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], genuine);
}

// A post id names its author only once the post is held, so every key's record
// for an unheld post is kept; only the author's blocks the post, whichever
// arrived first, and holding the post drops the others.
TEST(PostStore, StrangersRecordsForAnUnheldPostNeverShutOutTheAuthors) {
    const DeleteRecord stranger{post(1), node(9), 50, {9}};
    const DeleteRecord author{post(1), node(1), 60, {1}};
    struct Case {
        const char* name;
        std::vector<DeleteRecord> order;
    };
    const Case cases[] = {{"stranger then author", {stranger, author}}, {"author then stranger", {author, stranger}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb t;
        auto s = t.open();
        // Both are accepted in either order, since nothing yet says who wrote post 1. If the first
        // record took the only place, a stranger could keep the author's out.
        for (const auto& r : c.order) EXPECT_EQ(s->store_delete(r), PostStore::DeleteStored::recorded);
        EXPECT_TRUE(s->is_deleted(post(1), node(1)));
        EXPECT_EQ(s->list_delete_records().size(), 2u);
        EXPECT_FALSE(s->store_post(post(1), make_post(1, 1)));
        EXPECT_FALSE(s->get_post(post(1)));
    }
}

TEST(PostStore, HoldingThePostDropsOtherKeysRecords) {
    TempDb t;
    auto s = t.open();
    const DeleteRecord stranger{post(1), node(9), 50, {9}};
    EXPECT_EQ(s->store_delete(stranger), PostStore::DeleteStored::recorded);
    // Node 9's record does not block a post by node 1: a store looks for a record with the post's
    // own author.
    EXPECT_TRUE(s->store_post(post(1), make_post(1, 1)));
    EXPECT_TRUE(s->list_delete_records().empty());
    EXPECT_EQ(s->store_delete(stranger), PostStore::DeleteStored::refused);

    const DeleteRecord author{post(1), node(1), 60, {1}};
    // Holding a post does not stop its author's record from being taken, and it is the only one
    // listed afterwards.
    EXPECT_EQ(s->store_delete(author), PostStore::DeleteStored::recorded);
    EXPECT_EQ(s->list_delete_records(), std::vector{author});
}

TEST(PostStore, SeedingTheReaderIndexSkipsUnreadableVisibilities) {
    TempDb t;
    {
        auto s = t.open();
        add_group(*s, 7, "friends");
        s->add_circle_member("friends", node(4));
        s->store_post_with_visibility(post(1), make_post(1, 1), encrypted_to({2}));
        s->store_post_with_visibility(post(2), make_post(1, 2), group_encrypted(7));
        s->store_post_with_visibility(post(3), make_post(1, 3), encrypted_to({5}));
        // Emptying the index makes the next open build it again from the posts. Post 3 is the one
        // with timestamp 3, and its visibility is made unreadable.
        s->db().exec("UPDATE posts SET visibility = 'garbage' WHERE timestamp_ms = 3; DELETE FROM post_recipients;");
    }
    auto s = t.open();  // every open seeds an empty index
    EXPECT_EQ(readers_of(*s, post(1)), std::vector{node(2)});
    EXPECT_EQ(readers_of(*s, post(2)), std::vector{node(4)});
    // One unreadable visibility costs that post its index rows but neither fails the open nor
    // keeps posts 1 and 2 from being indexed.
    EXPECT_TRUE(readers_of(*s, post(3)).empty());
}

TEST(PostHosts, FreshHostsNewestFirstAndUnreadableRowsSkipped) {
    TempDb t;
    t.set_now(10'000'000);
    auto s = t.open();
    auto v4 = *parse_address_text("10.0.0.1:80");
    auto v6 = *parse_address_text("[2001:db8::1]:8080");
    s->upsert_post_host(post(1), v4);
    t.set_now(10'000'100);
    s->upsert_post_host(post(1), v6);
    // Its time lies between the two real hosts, so it would appear in the middle of the list if it
    // were not skipped.
    s->db().prepare("INSERT INTO post_hosts VALUES (?1, 'not an address', 10000050)").bind(1, post(1)).exec();
    EXPECT_EQ(s->get_post_hosts(post(1)), (std::vector{v6, v4}));

    // A second sighting only moves the time; exactly 30 minutes old is stale.
    t.set_now(10'000'200);
    s->upsert_post_host(post(1), v4);
    EXPECT_EQ(s->get_post_hosts(post(1)), (std::vector{v4, v6}));
    // The clock is now 11,800,100. The v6 host, seen at 10,000,100, is exactly 1,800,000 ms old
    // and drops out; the v4 host, seen again at 10,000,200, is 1,799,900 ms old and stays.
    t.set_now(10'000'100 + 1'800'000);
    EXPECT_EQ(s->get_post_hosts(post(1)), std::vector{v4});
    EXPECT_TRUE(s->get_post_hosts(post(2)).empty());
}

// One connection stores posts while another stores their author's deletions:
// whichever order the two meet in, no deleted post is left held.
TEST(PostStore, ConcurrentStoresAndDeletionsLeaveNoDeletedPostHeld) {
    TempDb t;
    auto writer = t.open();
    auto deleter = Storage::open_secondary(t.path(), t.options());
    constexpr int kPosts = 200;
    std::thread deletions([&] {
        // Takes the odd posts from 199 down to 1 while the writer counts up from 0, so some
        // deletions come before their post is stored and others after.
        for (int n = kPosts - 1; n >= 0; n -= 2) {
            const DeleteRecord record{post(n), node(1), 60, {1}};
            // The record and the removal commit together. With a gap between them, the other
            // connection could see a record whose post is still held.
            deleter->transaction([&] {
                EXPECT_NE(deleter->store_delete(record), PostStore::DeleteStored::refused);
                // The result is not checked: it depends on whether the writer has stored the post
                // yet.
                deleter->apply_delete(record);
            });
        }
    });
    for (int n = 0; n < kPosts; ++n) writer->store_post(post(n), make_post(1, static_cast<std::uint64_t>(n)));
    deletions.join();
    for (int n = 0; n < kPosts; ++n) {
        SCOPED_TRACE(n);
        // Even posts have no deletion and must be held. An odd one is either refused because its
        // record came first, or removed by apply_delete.
        EXPECT_EQ(writer->get_post(post(n)).has_value(), n % 2 == 0);
    }
}

// TEXT cells hold whatever bytes were stored; those that are not UTF-8 never
// reach a record.
TEST(PostStore, TextCellsThatAreNotUtf8FailTheRead) {
    TempDb t;
    auto s = t.open();
    // Sequences of two and four bytes must come back unchanged, so that the check does not reject
    // valid text beyond ASCII.
    s->store_post(post(1), make_post(1, 1, "gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b"));
    EXPECT_EQ(s->get_post(post(1))->content, "gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b");
    // Four ways to break UTF-8: a byte that never occurs in it, a lead byte without its
    // continuation, an encoded surrogate, and a four-byte sequence cut short.
    for (const char* bytes : {"x'ff'", "x'c328'", "x'eda080'", "x'f0908d'"}) {
        SCOPED_TRACE(bytes);
        // CAST only relabels the bytes as TEXT and SQLite does not check them, so the bad bytes
        // reach the cell and the read has to find them.
        s->db().exec(std::string("UPDATE posts SET content = CAST(") + bytes + " AS TEXT)");
        try {
            s->get_post(post(1));
            ADD_FAILURE() << "read";
        } catch (const nimbrel::Error& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-8 text at index: 1, name: content");
        }
    }
}
