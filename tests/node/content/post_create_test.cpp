// Post creation: its limits in their order, the audiences that resolve to
// nobody, the engagement slots, encrypted attachments that every own
// identity opens, shared public blobs, and one transaction for the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/types/header.hpp"

namespace nimbrel::node::test {
namespace {

using types::VisibilityIntent;

class PostCreateTest : public ContentTest {
protected:
    // Calls create_post_inner with the default persona's id and secret directly, so no lookup of
    // the persona takes part in these tests; the last test covers that lookup through
    // create_post_as.
    CreatedPost create(Node& n, VisibilityIntent intent, std::vector<NewAttachment> attachments = {},
                       std::string text = "hello") {
        return run(create_post_inner(n, n.default_posting_id, n.default_posting_secret, std::move(text),
                                     std::move(intent), std::move(attachments)));
    }
    // The counterpart of create for posts that must fail: it gives back the error's message, so
    // tests can tell which check stopped the post.
    std::string create_error(Node& n, VisibilityIntent intent, std::vector<NewAttachment> attachments = {}) {
        return error_of(create_post_inner(n, n.default_posting_id, n.default_posting_secret, "x", std::move(intent),
                                          std::move(attachments)));
    }
    // Adds posts and blobs together, so a result of 0 proves that neither kind of row was left
    // behind.
    std::uint64_t rows(Node& n) {
        return with_db(n, [](storage::Storage& db) { return db.post_count() + db.count_blobs(); });
    }
};

// The same size and seed give the same bytes again, so attachments that must differ need different
// seeds or sizes.
NewAttachment sized(std::size_t n, std::uint64_t seed = 1) { return {random_bytes(n, seed), "application/x-test"}; }

TEST_F(PostCreateTest, TheLimitsComeInTheirOrderAndStoreNothing) {
    Node& n = add_node();
    const VisibilityIntent pub{VisibilityIntent::Public{}};
    std::vector<NewAttachment> five;
    for (int i = 0; i < 4; ++i) five.push_back(sized(10, i));
    // This list breaks both limits at once, five attachments with the last one too large, so the
    // message shows that the number is checked before the sizes.
    five.push_back(sized(kMaxAttachmentBytes + 1));
    EXPECT_EQ(create_error(n, pub, std::move(five)), "max 4 attachments per post");
    std::vector<NewAttachment> big;
    big.push_back(sized(10));
    // The oversized attachment comes second, after a valid one. The row count below then shows
    // that the first was not stored before the second was checked.
    big.push_back(sized(kMaxAttachmentBytes + 1));
    EXPECT_EQ(create_error(n, pub, std::move(big)), "attachment exceeds 10MB limit");
    EXPECT_EQ(rows(n), 0u);

    std::vector<NewAttachment> exact;
    // The limit is inclusive: exactly kMaxAttachmentBytes passes, while one byte more was refused
    // above.
    exact.push_back(sized(kMaxAttachmentBytes));
    const auto created = create(n, pub, std::move(exact));
    ASSERT_EQ(created.post.attachments.size(), 1u);
    EXPECT_EQ(created.post.attachments[0].size_bytes, kMaxAttachmentBytes);
    // The id can be computed again from the finished post, so nothing that goes into it may change
    // once the id is taken.
    EXPECT_EQ(content::compute_post_id(created.post), created.id);
}

TEST_F(PostCreateTest, AudiencesThatResolveToNobodyStoreNothing) {
    Node& n = add_node();
    with_db(n, [&](storage::Storage& db) {
        // Takes the default persona itself off the follow list, so that the friends audience finds
        // nobody.
        db.remove_follow(n.default_posting_id);
        db.create_circle("empty");
    });
    const std::vector<std::pair<const char*, VisibilityIntent>> cases{
        {"an empty direct list", {VisibilityIntent::Direct{}}},
        {"friends without public follows", {VisibilityIntent::Friends{}}},
        {"a circle without key or members", {VisibilityIntent::Circle{"empty"}}},
        {"a control intent", {VisibilityIntent::Control{}}},
    };
    for (const auto& [name, intent] : cases) {
        SCOPED_TRACE(name);
        std::vector<NewAttachment> one;
        // The attachment is there so that a blob row would show up if anything were stored before
        // the audience is resolved. The list is built anew for each case because the call moves it
        // away.
        one.push_back(sized(100));
        EXPECT_EQ(create_error(n, intent, std::move(one)), "no recipients resolved for this visibility");
        EXPECT_EQ(rows(n), 0u);
    }
}

TEST_F(PostCreateTest, AnEncryptedPostsHeaderHasSlotsForEveryParty) {
    Node& n = add_node();
    // n parties: the author alone, then the author and 1 to 3 others.
    for (std::size_t n_parties = 1; n_parties <= 4; ++n_parties) {
        SCOPED_TRACE(n_parties);
        std::vector<NodeId> to;
        // An author alone has to be named as the recipient, because an empty direct list is
        // refused. From two parties on the author is not named and is still counted: one recipient
        // gives two receipt slots.
        if (n_parties == 1) to.push_back(n.default_posting_id);
        for (std::size_t i = 1; i < n_parties; ++i) {
            // The recipients' ids are real public keys derived from seeds, because the post is
            // encrypted to them. Both numbers go into the seed, so no recipient comes back in a
            // later round.
            crypto::Seed s{};
            s[0] = static_cast<std::uint8_t>(i);
            s[1] = static_cast<std::uint8_t>(n_parties);
            to.push_back(crypto::public_key_from_seed(s));
        }
        const auto created = create(n, {VisibilityIntent::Direct{to}});
        const auto header_text = with_db(n, [&](storage::Storage& db) { return db.get_blob_header(created.id); });
        ASSERT_TRUE(header_text);
        const auto header = json::read<types::BlobHeader>(header_text->first);
        EXPECT_EQ(header.receipt_slots.size(), n_parties);
        // One comment slot for every three parties, rounded up: 1 to 3 parties give 1 slot, and 4
        // give (4 + 2) / 3 = 2.
        EXPECT_EQ(header.comment_slots.size(), (n_parties + 2) / 3);
        for (const auto& s : header.receipt_slots) EXPECT_EQ(s.size(), kReceiptSlotBytes);
        for (const auto& s : header.comment_slots) EXPECT_EQ(s.size(), kCommentSlotBytes);
        // The header carries the post's own timestamp; a second reading of the clock could differ
        // from it.
        EXPECT_EQ(header.updated_at, created.post.timestamp_ms);
        EXPECT_EQ(header.policy, types::default_comment_policy());
        // No attachments: no manifest, so nothing else but the post and its header.
        EXPECT_TRUE(with_db(n, [&](storage::Storage& db) {
                        return db.get_manifests_for_author_blobs(n.default_posting_id);
                    }).empty());
    }
    // A public post gets no header.
    const auto pub = create(n, {VisibilityIntent::Public{}});
    EXPECT_FALSE(with_db(n, [&](storage::Storage& db) { return db.get_blob_header(pub.id); }));
}

// A post from another node opens, text and attachment, for whichever own
// identity it names: a second persona, or the network id, which stands for
// the default persona.
TEST_F(PostCreateTest, EveryOwnIdentityOpensTextAndAttachment) {
    Node& n = add_node();
    Node& other = add_node();
    crypto::Seed second_seed{};
    second_seed[0] = 77;
    types::PostingIdentity second;
    second.node_id = crypto::public_key_from_seed(second_seed);
    second.secret_seed = second_seed;
    // Only n stores the second persona with its secret; the posting node works from the public id
    // alone.
    with_db(n, [&](storage::Storage& db) { db.upsert_posting_identity(second); });

    for (const NodeId& to : {second.node_id, n.node_id}) {
        SCOPED_TRACE(types::id_to_hex(to));
        const auto file = random_bytes(5000, to[0]);
        std::vector<NewAttachment> one;
        one.push_back({file, "image/png"});
        const auto created = run(create_post_as(other, other.default_posting_id, "for you",
                                                {VisibilityIntent::Direct{{to}}}, std::move(one)));
        ASSERT_EQ(created.post.attachments.size(), 1u);
        const auto& att = created.post.attachments[0];
        // The listed size is that of the encrypted bytes, 28 more than the file: 5000 becomes
        // 5028.
        EXPECT_EQ(att.size_bytes, file.size() + 28);
        const auto stored = *other.blob_store->get(att.cid);
        // The blob id is computed over the encrypted bytes as stored, so a node can check a blob
        // without being able to open it.
        EXPECT_EQ(blob::compute_blob_id(stored), att.cid);
        // n holds the post and its blob as a pull and a fetch leave them.
        n.blob_store->store(att.cid, stored);
        with_db(n, [&](storage::Storage& db) {
            // The visibility has to be stored along with the post, since it holds the list of
            // recipients that n looks for its own identities in.
            db.store_post_with_visibility(created.id, created.post, created.visibility);
        });

        const auto opened = run(get_blob_for_post(n, att.cid, created.id));
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, file);
        const auto key = run(get_post_cek_and_participants(n, created.id));
        ASSERT_TRUE(key);
        // The identity reported is the one the post names. In the second round that is the network
        // id itself, not the default persona it stands for.
        EXPECT_EQ(key->me, to);
        // The author belongs to the participants without being in the direct list. They are
        // expected in sorted order, so the list built here is sorted before the comparison.
        std::vector<NodeId> parties{to, other.default_posting_id};
        std::sort(parties.begin(), parties.end());
        EXPECT_EQ(key->participants, parties);

        auto items = with_db(n, [&](storage::Storage& db) { return db.list_posts_with_visibility(); });
        // In the second round n also holds the post of the first one, so the list is cut down to
        // the post under test.
        std::erase_if(items, [&](const storage::PostListItem& i) { return i.id != created.id; });
        const auto read = decrypt_posts(items, {}, as_identities(run(own_openers(n))));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].text, std::optional<std::string>("for you"));
        // With no identities the post is still returned, but without a text, and no error is
        // raised.
        EXPECT_FALSE(decrypt_posts(items, {}, {})[0].text);
    }
    // One line for each of the two rounds; storing the copies on n does not count as creating a
    // post.
    EXPECT_EQ(logged("Created new post").size(), 2u);
}

TEST_F(PostCreateTest, TwoIdenticalPublicAttachmentsShareOneFileAndRow) {
    Node& n = add_node();
    std::vector<NewAttachment> two;
    // Equal seeds give equal bytes, and public attachments are stored as given, so both get the
    // same blob id.
    two.push_back({random_bytes(700, 3), "a/b"});
    two.push_back({random_bytes(700, 3), "a/b"});
    const auto created = create(n, {VisibilityIntent::Public{}}, std::move(two));
    ASSERT_EQ(created.post.attachments.size(), 2u);
    EXPECT_EQ(created.post.attachments[0].cid, created.post.attachments[1].cid);
    with_db(n, [&](storage::Storage& db) {
        // The post lists the attachment twice, but the blob row and its manifest exist once, and
        // the repeated write does not fail on the row already there.
        EXPECT_EQ(db.count_blobs(), 1u);
        EXPECT_TRUE(db.is_blob_pinned(created.post.attachments[0].cid));
        EXPECT_EQ(db.get_manifests_for_author_blobs(n.default_posting_id).size(), 1u);
    });
}

// The attachments are written side by side on the blocking pool; a large
// one before small ones ends last, and the post still lists each where it
// was given, with its own bytes, type and size.
TEST_F(PostCreateTest, AttachmentsKeepTheirOrderWhicheverWriteEndsFirst) {
    Node& n = add_node();
    // 4 MiB, 10 bytes, 1 MiB and 300 bytes: four attachments, the most a post may have, each
    // within the size limit.
    const std::vector<std::size_t> sizes{4u << 20, 10, 1u << 20, 300};
    for (const bool is_public : {true, false}) {
        SCOPED_TRACE(is_public ? "public" : "direct");
        std::vector<NewAttachment> four;
        std::vector<crypto::Bytes> given;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // The public round uses seeds 10 to 13 and the direct one 14 to 17, so the second
            // round cannot find its contents already stored by the first. The bytes are kept in
            // given because the attachments are moved into the call.
            given.push_back(random_bytes(sizes[i], static_cast<std::uint8_t>(10 + i + (is_public ? 0 : 4))));
            four.push_back({given.back(), "type/" + std::to_string(i)});
        }
        const VisibilityIntent intent = is_public ? VisibilityIntent{VisibilityIntent::Public{}}
                                                  : VisibilityIntent{VisibilityIntent::Direct{{n.node_id}}};
        const auto created = create(n, intent, std::move(four));
        ASSERT_EQ(created.post.attachments.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto& att = created.post.attachments[i];
            EXPECT_EQ(att.mime_type, "type/" + std::to_string(i));
            // A direct attachment is listed with its encrypted size, so the 10-byte one counts as
            // 38.
            EXPECT_EQ(att.size_bytes, sizes[i] + (is_public ? 0 : 28));
            const auto stored = n.blob_store->get(att.cid);
            ASSERT_TRUE(stored);
            EXPECT_EQ(blob::compute_blob_id(*stored), att.cid);
            // Only public blobs can be compared with the bytes given, as the direct ones are
            // stored encrypted; for those the type and size show the order.
            if (is_public) EXPECT_EQ(*stored, given[i]);
        }
    }
}

// A pin that fails fails the creation, and no row of the post remains; the
// blob file already written stays.
TEST_F(PostCreateTest, ACreationIsOneTransaction) {
    Node& n = add_node();
    // A pin updates a blob row that is already inserted, so the refusal comes when there is
    // something to roll back.
    refuse(n, "no_pins", "BEFORE UPDATE OF pinned ON blobs", "pin refused");
    std::vector<NewAttachment> one;
    one.push_back({random_bytes(900, 4), "a/b"});
    // A failed creation returns no post to read the id from, so it is computed from the same
    // bytes, made again with the same size and seed.
    const BlobId cid = blob::compute_blob_id(random_bytes(900, 4));
    EXPECT_EQ(error_of(create_post_inner(n, n.default_posting_id, n.default_posting_secret, "x",
                                         {VisibilityIntent::Public{}}, std::move(one))),
              "pin refused");
    EXPECT_EQ(rows(n), 0u);
    EXPECT_FALSE(with_db(n, [&](storage::Storage& db) { return db.get_cdn_manifest(cid); }));
    EXPECT_TRUE(n.blob_store->has(cid));
}

// A circle whose key has no seed for its epoch is written to each member
// with a key of their own, and keeps its circle intent.
TEST_F(PostCreateTest, ACircleWithoutItsSeedIsEncryptedToEachMember) {
    Node& n = add_node();
    const NodeId member = crypto::public_key_from_seed(crypto::Seed{5});
    with_db(n, [&](storage::Storage& db) {
        db.create_circle("close");
        db.add_circle_member("close", member);
        types::GroupKeyRecord record;
        record.group_id = types::GroupId{9};
        record.circle_name = "close";
        record.epoch = 3;
        record.group_public_key = crypto::public_key_from_seed(crypto::Seed{6});
        record.admin = n.default_posting_id;
        // The group key is recorded with its epoch and public key, but the empty second argument
        // leaves out the seed. The circle thus has a key on record that cannot be used for
        // encrypting.
        db.create_group_key(record, std::nullopt);
    });
    const auto created = create(n, {VisibilityIntent::Circle{"close"}});
    // get_if gives null for any other kind of visibility, so the next line fails if the post was
    // not encrypted to each recipient.
    const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&created.visibility.value);
    ASSERT_TRUE(enc);
    // The two recipients are the one member and the author, who was not added to the circle here.
    EXPECT_EQ(enc->recipients.size(), 2u);
    // The stored intent still names the circle, although the encryption took the form of a direct
    // list.
    const auto intent = with_db(n, [&](storage::Storage& db) { return db.get_post_intent(created.id); });
    EXPECT_EQ(intent, std::optional<VisibilityIntent>(VisibilityIntent{VisibilityIntent::Circle{"close"}}));
}

TEST_F(PostCreateTest, AnUnknownPersonaCannotPost) {
    Node& n = add_node();
    // No persona with this id was stored. create_post_as is given no secret and has to find it by
    // the id, so it stops before anything is created.
    EXPECT_EQ(error_of(create_post_as(n, NodeId{5}, "x", {VisibilityIntent::Public{}}, {})),
              "unknown posting identity");
}

}  // namespace
}  // namespace nimbrel::node::test
