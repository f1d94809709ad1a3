// Engagement diffs and circle profiles passed on over real QUIC between nodes
// on 127.0.0.1: who receives them, how many, what goes out, and that a
// message going round a cycle of nodes stops.
#include <gtest/gtest.h>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/handlers/push_circle_profile.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "push_fixture.hpp"

namespace nimbrel::handlers::push_test {
namespace {

using protocol::MessageType;
const types::PostId kPost = some_id(100);

class PushRelayTest : public PushTest {
protected:
    void holder(PushNode& at, const NodeId& peer) {
        clock->advance(1ms);  // distinct interaction times, in the order recorded
        with_db(at, [&](storage::Storage& db) {
            db.touch_file_holder(kPost, peer, {}, storage::HolderDirection::Received);
            return 0;
        });
    }
    bool quiet() {
        for (auto& n : nodes) {
            if (n.tasks->running() != 0) return false;
        }
        return true;
    }
};

TEST_F(PushRelayTest, ADiffGoesToAtMostFourOtherHoldersAndNeverBackToItsSender) {
    auto& us = add_node();
    auto& sender = add_node();
    auto& oldest = add_node();
    std::vector<PushNode*> holders;
    for (int i = 0; i < 4; ++i) holders.push_back(&add_node());
    link(sender, us);
    link(us, oldest);
    for (int i = 0; i < 3; ++i) link(us, *holders[i]);
    session(us, *holders[3]);  // reached only through a session
    holder(us, oldest.id);
    for (auto* h : holders) holder(us, h->id);
    holder(us, sender.id);

    // An operation this version does not know travels on as "Unknown".
    const std::string body = fmt::format(
        R"({{"post_id":{},"author":{},"ops":[{{"FutureOp":{{"x":[1,2]}}}}],"timestamp_ms":99}})",
        json::write(kPost), json::write(some_id(7)));
    push_raw(sender, us, MessageType::BlobHeaderDiff, body);

    ASSERT_TRUE(drive_until([&] {
        for (auto* h : holders) {
            if (h->tee->count(MessageType::BlobHeaderDiff) != 1) return false;
        }
        return quiet();
    }));
    drive_for(300ms);
    for (auto* h : holders) {
        EXPECT_EQ(h->tee->count(MessageType::BlobHeaderDiff), 1u);
        const auto got = h->tee->arrivals().front();
        EXPECT_EQ(got.from, us.id);
        EXPECT_NE(got.body.find(R"("ops":["Unknown"])"), std::string::npos) << got.body;
    }
    EXPECT_EQ(sender.tee->count(MessageType::BlobHeaderDiff), 0u);
    // The sender took the newest of five places; the oldest holder was let go.
    EXPECT_EQ(oldest.tee->count(MessageType::BlobHeaderDiff), 0u);
}

TEST_F(PushRelayTest, ADiffGoingRoundThreeNodesIsPassedOnOnceByEach) {
    auto& origin = add_node();
    auto& a = add_node();
    auto& b = add_node();
    auto& c = add_node();
    link(origin, a);
    link(a, b);
    link(b, c);
    link(c, a);
    for (auto* n : {&a, &b, &c}) {
        for (auto* other : {&a, &b, &c}) {
            if (other != n) holder(*n, other->id);
        }
    }
    push(origin, a, MessageType::BlobHeaderDiff, protocol::BlobHeaderDiffPayload{kPost, some_id(7), {}, 42});

    ASSERT_TRUE(drive_until([&] {
        return b.tee->count(MessageType::BlobHeaderDiff) == 2 && c.tee->count(MessageType::BlobHeaderDiff) == 2 &&
               quiet();
    }));
    drive_for(500ms);
    EXPECT_EQ(a.tee->count(MessageType::BlobHeaderDiff), 1u);
    EXPECT_EQ(b.tee->count(MessageType::BlobHeaderDiff), 2u);
    EXPECT_EQ(c.tee->count(MessageType::BlobHeaderDiff), 2u);
    EXPECT_EQ(origin.tee->count(MessageType::BlobHeaderDiff), 0u);

    // A different diff of the same post is news again.
    push(origin, a, MessageType::BlobHeaderDiff, protocol::BlobHeaderDiffPayload{kPost, some_id(7), {}, 43});
    ASSERT_TRUE(drive_until([&] { return c.tee->count(MessageType::BlobHeaderDiff) == 4 && quiet(); }));
}

protocol::CircleProfileUpdatePayload encrypted_profile(const crypto::GroupKeypair& group, std::string text,
                                                       const NodeId& author) {
    auto sealed = crypto::encrypt_post_for_group(text, group.seed, group.public_key);
    protocol::CircleProfileUpdatePayload p;
    p.author = author;
    p.circle_name = "friends";
    p.group_id = crypto::compute_group_id(group.public_key);
    p.epoch = 1;
    p.encrypted_payload = sealed.content;
    p.wrapped_cek = sealed.wrapped_cek;
    p.updated_at = 500;
    return p;
}

TEST_F(PushRelayTest, ACircleProfileIsStoredReadableEncryptedOrRemoved) {
    auto& us = add_node();
    const NodeId author = some_id(1);
    const auto group = crypto::generate_group_keypair();
    const auto other_group = crypto::generate_group_keypair();
    auto apply_from = [&](const NodeId& sender, const protocol::CircleProfileUpdatePayload& p) {
        run([&]() -> asio::awaitable<void> {
            auto m = co_await us.manager->lock();
            co_await apply_circle_profile_update(*m, sender, p);
        }());
    };
    auto apply = [&](const protocol::CircleProfileUpdatePayload& p) { apply_from(author, p); };
    auto stored = [&] {
        return with_db(us, [&](storage::Storage& db) { return db.get_circle_profile(author, "friends"); });
    };
    types::CircleProfile shown;
    shown.author = some_id(55);  // the payload's author and circle are what count
    shown.circle_name = "other";
    shown.display_name = "Ann";
    shown.bio = "hello";
    shown.updated_at = 400;
    const auto readable = encrypted_profile(group, json::write(shown), author);

    // Without the group's seed: the encrypted form.
    apply(readable);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->display_name, "");
    EXPECT_EQ(logged("Stored encrypted circle profile (no group key)").size(), 1u);

    types::GroupKeyRecord record;
    record.group_id = readable.group_id;
    record.circle_name = "friends";
    record.epoch = 1;
    record.group_public_key = group.public_key;
    record.admin = author;
    with_db(us, [&](storage::Storage& db) {
        db.create_group_key(record, group.seed);
        db.store_group_seed(record.group_id, 1, group.seed);
        return 0;
    });
    apply(readable);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->display_name, "Ann");
    EXPECT_EQ(stored()->author, author);
    EXPECT_EQ(logged("Decrypted and stored circle profile").size(), 1u);

    // Sealed for another key, or text that is no profile: the readable one stays.
    auto wrong = encrypted_profile(other_group, json::write(shown), author);
    wrong.group_id = readable.group_id;
    apply(wrong);
    apply(encrypted_profile(group, "not a profile", author));
    EXPECT_EQ(stored()->display_name, "Ann");
    EXPECT_EQ(logged("Kept readable circle profile over an unreadable one").size(), 2u);
    EXPECT_EQ(logged("Stored encrypted circle profile (no group key)").size(), 1u);

    // Anyone but the author, with a forgery, a deletion or the author's own
    // record passed on, changes nothing.
    apply_from(some_id(9), wrong);
    apply_from(some_id(9), encrypted_profile(group, "", author));
    types::CircleProfile forged = shown;
    forged.display_name = "Mallory";
    forged.updated_at = 900;
    apply_from(some_id(9), encrypted_profile(group, json::write(forged), author));
    EXPECT_EQ(stored()->display_name, "Ann");
    EXPECT_EQ(logged("Ignored circle profile not from its author").size(), 3u);

    // An older profile, or an older deletion, does not replace a newer one.
    types::CircleProfile older = shown;
    older.display_name = "Old Ann";
    older.updated_at = 300;
    auto older_record = encrypted_profile(group, json::write(older), author);
    older_record.updated_at = 300;
    apply(older_record);
    auto older_delete = encrypted_profile(group, "", author);
    older_delete.updated_at = 300;
    apply(older_delete);
    EXPECT_EQ(stored()->display_name, "Ann");
    EXPECT_EQ(logged("Ignored older circle profile").size(), 2u);

    // An empty text is a deletion: the row goes.
    apply(encrypted_profile(group, "", author));
    EXPECT_FALSE(stored());
    EXPECT_EQ(logged("circle profile").size(), 9u);

    // The node whose default persona the author is, as this node recorded
    // when it followed that node, speaks for the author.
    const NodeId authors_node = some_id(8);
    with_db(us, [&](storage::Storage& db) {
        db.add_follow(authors_node);
        storage::record_followed_persona(db.db(), authors_node, author);
        return 0;
    });
    auto again = readable;
    again.updated_at = 700;
    apply_from(authors_node, again);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->display_name, "Ann");
    EXPECT_EQ(logged("Ignored circle profile not from its author").size(), 3u);
}

TEST_F(PushRelayTest, ACircleProfileGoesToMeshPeersButTheSenderOnceAndStopsInACycle) {
    auto& author = add_node();
    auto& a = add_node();
    auto& b = add_node();
    auto& c = add_node();
    auto& session_only = add_node();
    link(author, a);
    link(a, b);
    link(b, c);
    link(c, a);
    session(a, session_only);
    const auto p = encrypted_profile(crypto::generate_group_keypair(), "x", author.id);
    push(author, a, MessageType::CircleProfileUpdate, p);

    ASSERT_TRUE(drive_until([&] {
        return b.tee->count(MessageType::CircleProfileUpdate) == 2 &&
               c.tee->count(MessageType::CircleProfileUpdate) == 2;
    }));
    drive_for(500ms);
    EXPECT_EQ(a.tee->count(MessageType::CircleProfileUpdate), 1u);
    EXPECT_EQ(b.tee->count(MessageType::CircleProfileUpdate), 2u);
    EXPECT_EQ(c.tee->count(MessageType::CircleProfileUpdate), 2u);
    EXPECT_EQ(author.tee->count(MessageType::CircleProfileUpdate), 0u);
    EXPECT_EQ(session_only.tee->count(MessageType::CircleProfileUpdate), 0u);
    // What went on is the same record, written afresh.
    EXPECT_EQ(json::read<protocol::CircleProfileUpdatePayload>(b.tee->arrivals().front().body), p);
}

}  // namespace
}  // namespace nimbrel::handlers::push_test
