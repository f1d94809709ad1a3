// The receipt and comment slot commands, checked by opening the stored slot
// bytes and comparing their plaintexts with the layouts.
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "engagement/engagement_fixture.hpp"
#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/handlers/push_engagement.hpp"
#include "nimbrel/node/engagement/slot_layout.hpp"
#include "nimbrel/node/post_blobs.hpp"

namespace nimbrel::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Slots = std::vector<std::vector<std::uint8_t>>;

// Checks the slot commands by deriving a message's slot key, opening the stored slots and reading
// their plaintexts byte by byte. message_to() makes a message in which the own id has a known
// place among the participants, put_header() or a first write gives it a header, and the commands
// then change that header and send the change to the holder. A receipt's slot index is its
// writer's place in the sorted participants, while comments take whatever slot is free. Times
// inside slots are little-endian, which le64 decodes: bytes 9, 1, 0, 0, 0, 0, 0, 0 give 265.
std::uint64_t le64(const crypto::Bytes& p, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{p[at + i]} << (8 * i);
    return v;
}

class SlotCommands : public EngagementTest {
protected:
    // A direct message from a stranger to `me` and others, chosen so that
    // `me` has `below` participants before it in the sorted list.
    struct Message {
        PostId post{};
        std::vector<NodeId> participants;  // sorted
        // Derived from the post's content key, so a test can open and seal slots without going
        // through the commands.
        crypto::Key32 slot_key{};
    };
    // Ids are random, so a wanted place is reached by drawing keys and sorting them to either side
    // of `me`. The message then has below + above + 1 participants. At least one of the two counts
    // must be above zero, because the first other key is the author.
    Message message_to(const NodeId& me, std::size_t below, std::size_t above) {
        std::vector<transport::SecretKey> small, large;
        // The limit ends the search when `me` lies so near one end of the id range that one side
        // hardly fills; the expectations below then report it.
        for (int i = 0; i < 200'000 && (small.size() < below || large.size() < above); ++i) {
            auto k = transport::SecretKey::generate();
            auto& side = k.public_key() < me ? small : large;
            // A key for a side that is already full is dropped, so neither side gets more than was
            // asked for.
            if (side.size() < (&side == &small ? below : above)) side.push_back(std::move(k));
        }
        EXPECT_EQ(small.size(), below);
        EXPECT_EQ(large.size(), above);
        std::vector<transport::SecretKey> others = std::move(small);
        for (auto& k : large) others.push_back(std::move(k));
        // The first of the others writes it to the rest and to `me`.
        std::vector<NodeId> recipients{me};
        // Starts at 1 because key 0 is the author. For below 0 and above 2, the author is the
        // first larger key and the recipients are `me` and the second one.
        for (std::size_t i = 1; i < others.size(); ++i) recipients.push_back(others[i].public_key());
        Message m;
        m.post = encrypted_post(others.at(0).seed(), recipients);
        // Asks the node itself for the key, which works only if one of its own keys opens the
        // message.
        auto key = f.run(node::get_post_cek_and_participants(node(), m.post));
        EXPECT_TRUE(key);
        if (key) {
            m.participants = key->participants;
            m.slot_key = crypto::derive_slot_key(key->cek);
        }
        EXPECT_EQ(std::find(m.participants.begin(), m.participants.end(), me) - m.participants.begin(),
                  static_cast<std::ptrdiff_t>(below));
        return m;
    }

    // Stores a header directly, under a random author and with time 1, so nothing is sent and the
    // test decides what the slots hold.
    void put_header(const PostId& post, Slots receipts, Slots comments) {
        auto header = types::new_blob_header(post, transport::SecretKey::generate().public_key(), 1);
        header.receipt_slots = std::move(receipts);
        header.comment_slots = std::move(comments);
        with_db([&](storage::Storage& db) { db.store_blob_header(post, header.author, json::write(header), 1); });
    }
    // The stored JSON text unparsed, so that a header which does not parse can still be compared.
    std::optional<std::string> raw_header(const PostId& post) {
        auto stored = with_db([&](storage::Storage& db) { return db.get_blob_header(post); });
        if (!stored) return std::nullopt;
        return stored->first;
    }
    // Needs a stored header: value() throws when there is none.
    types::BlobHeader header(const PostId& post) { return json::read<types::BlobHeader>(raw_header(post).value()); }

    Json receipt(const PostId& post, const std::string& state, std::optional<std::string> emoji = std::nullopt) {
        Json args{{"postId", hex(post)}, {"receiptState", state}};
        // Without an emoji the argument is left out altogether, not passed as null.
        if (emoji) args["emoji"] = *emoji;
        return f.ok("write_message_receipt", args);
    }
    Json receipts(const PostId& post) { return f.ok("get_message_receipts", {{"postId", hex(post)}}); }
};

TEST_F(SlotCommands, AReceiptFillsTheGapAndSendsOnlyItsOwnSlot) {
    const NodeId me = node().default_posting_id;
    const auto m = message_to(me, 3, 1);
    // Noise of 64 bytes stands in slot 0. A sealed receipt has 60, so the two also differ in
    // length.
    const auto first = crypto::random_slot_noise(64);
    put_header(m.post, {first}, {});
    hold(m.post);

    const std::uint64_t start = node().clock->now_ms();
    EXPECT_TRUE(receipt(m.post, "reacted", "👍").is_null());
    const auto h = header(m.post);
    ASSERT_EQ(h.receipt_slots.size(), 4u);
    EXPECT_EQ(h.receipt_slots[0], first);
    // The own index is 3 and only slot 0 existed, so 1 and 2 had to be created. They hold noise
    // that the slot key does not open.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(h.receipt_slots[i].size(), 64u);
        EXPECT_FALSE(node::open_slot(h.receipt_slots[i], m.slot_key));
    }
    // The plaintext of 32 bytes grows by 28 when sealed. It holds the state in byte 0, the time in
    // bytes 1 to 8 and the emoji in the remaining 23.
    ASSERT_EQ(h.receipt_slots[3].size(), 60u);
    const auto plain = node::open_slot(h.receipt_slots[3], m.slot_key).value();
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(plain[0], 3);
    const std::uint64_t at = le64(plain, 1);
    EXPECT_GE(at, start);
    // This emoji takes four bytes in UTF-8, at 9 to 12; the rest of the slot must be zero padding.
    EXPECT_EQ(std::string(plain.begin() + 9, plain.begin() + 13), "👍");
    EXPECT_TRUE(std::all_of(plain.begin() + 13, plain.end(), [](std::uint8_t b) { return b == 0; }));

    const auto diff = one_diff();
    EXPECT_EQ(diff.author, node().default_posting_id);
    EXPECT_EQ(diff.timestamp_ms, at);
    // One op for four slots: the noise put into 1 and 2 stays local.
    ASSERT_EQ(diff.ops.size(), 1u);
    const auto* w = std::get_if<Op::Box<Op::WriteReceiptSlot>>(&diff.ops[0].value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((*w)->post_id, m.post);
    EXPECT_EQ((*w)->slot_index, 3u);
    // The holder gets the very bytes that were stored, not a second sealing of the same plaintext.
    EXPECT_EQ((*w)->data, h.receipt_slots[3]);

    const Json got = receipts(m.post);
    ASSERT_EQ(got.size(), 4u);
    // Slots that do not open read as "empty" with time 0, yet the node id is still given, since it
    // follows from the slot's position.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i], Json({{"slotIndex", i}, {"nodeId", hex(m.participants[i])}, {"state", "empty"},
                                {"timestampMs", 0}, {"emoji", nullptr}}));
    }
    EXPECT_EQ(got[3], Json({{"slotIndex", 3}, {"nodeId", hex(me)}, {"state", "reacted"}, {"timestampMs", at},
                            {"emoji", "👍"}}));
}

TEST_F(SlotCommands, EachReceiptReplacesTheWholeSlotAndReadsBackByItsState) {
    const auto m = message_to(node().default_posting_id, 1, 1);
    struct Case {
        const char* state;
        std::optional<std::string> emoji;
        const char* reads;
        std::optional<std::string> emoji_read;
    };
    // The emoji field has 23 bytes. 22 letters and a two-byte character make 24, so the cut leaves
    // half a character and no emoji is read; 23 letters and one more lose just the last. A zero
    // byte ends the emoji, so "ab" is read from the five bytes.
    const Case cases[] = {
        {"reacted", "🎉", "reacted", "🎉"},
        {"seen", "x", "seen", std::nullopt},  // stored, read only for "reacted"
        {"reacted", std::nullopt, "reacted", std::nullopt},
        {"reacted", "", "reacted", std::nullopt},
        {"delivered", std::nullopt, "delivered", std::nullopt},
        {"read", std::nullopt, "empty", std::nullopt},
        {"reacted", std::string(22, 'a') + "é", "reacted", std::nullopt},  // cut inside the character
        {"reacted", std::string(23, 'b') + "c", "reacted", std::string(23, 'b')},
        {"reacted", std::string("ab\0cd", 5), "reacted", "ab"},
    };
    for (const auto& c : cases) {
        const std::uint64_t start = node().clock->now_ms();
        receipt(m.post, c.state, c.emoji);
        const Json got = receipts(m.post);
        // Two slots for three participants: the list reaches no further than the own index 1, and
        // the third participant has no slot yet.
        ASSERT_EQ(got.size(), 2u) << c.state;  // the header was created with the own slot last
        EXPECT_EQ(got[1]["state"], c.reads) << c.state;
        // This holds for "read" too: the unknown state reads as "empty", but its slot was written
        // and keeps its time.
        EXPECT_GE(got[1]["timestampMs"].get<std::uint64_t>(), start) << c.state;
        EXPECT_EQ(got[1]["emoji"], c.emoji_read ? Json(*c.emoji_read) : Json(nullptr)) << c.state;
    }
    // The header the first write created is the default persona's.
    EXPECT_EQ(header(m.post).author, node().default_posting_id);
    EXPECT_EQ(header(m.post).comment_slots.size(), 0u);

    // Slots beyond the participants read without a participant.
    auto h = header(m.post);
    // These become slots 2 and 3. Slot 2 belongs to the third participant, and slot 3 has no one.
    h.receipt_slots.push_back(crypto::random_slot_noise(64));
    h.receipt_slots.push_back(crypto::random_slot_noise(64));
    with_db([&](storage::Storage& db) { db.store_blob_header(m.post, h.author, json::write(h), 5); });
    const Json got = receipts(m.post);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2]["nodeId"], hex(m.participants[2]));
    EXPECT_TRUE(got[3]["nodeId"].is_null());
    EXPECT_EQ(got[3]["state"], "empty");
}

TEST_F(SlotCommands, CommentsTakeTheFirstEmptySlotElseAppendOne) {
    const NodeId me = node().default_posting_id;
    const auto m = message_to(me, 0, 2);
    const crypto::Bytes zeros(256, 0);
    // Only slot 2 is empty in the sense of the command: it opens to zeros. The noise in 0 and 3
    // does not open and is not taken for free space, and 1 holds a comment.
    const Slots before{crypto::random_slot_noise(256), crypto::encrypt_slot(node::comment_plaintext(me, 9, "x"), m.slot_key),
                       crypto::encrypt_slot(zeros, m.slot_key), crypto::random_slot_noise(256)};
    put_header(m.post, {}, before);
    hold(m.post);

    const std::uint64_t start = node().clock->now_ms();
    f.ok("write_message_comment", {{"postId", hex(m.post)}, {"content", "into the gap"}});
    auto diff = one_diff();
    ASSERT_EQ(diff.ops.size(), 1u);
    const auto* w = std::get_if<Op::Box<Op::WriteCommentSlot>>(&diff.ops[0].value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((*w)->slot_index, 2u);
    auto h = header(m.post);
    ASSERT_EQ(h.comment_slots.size(), 4u);
    EXPECT_EQ((*w)->data, h.comment_slots[2]);
    // The plaintext of 256 bytes plus the same 28 as for a receipt. It holds the author in 32
    // bytes, the time in 8 and the text in the remaining 216.
    EXPECT_EQ(h.comment_slots[2].size(), 284u);
    const auto plain = node::open_slot(h.comment_slots[2], m.slot_key).value();
    ASSERT_EQ(plain.size(), 256u);
    EXPECT_TRUE(std::equal(me.begin(), me.end(), plain.begin()));
    EXPECT_GE(le64(plain, 32), start);
    // Read as a C string from byte 40, so it ends at the zero padding after the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()) + 40), "into the gap");
    // The untouched slots must keep their exact bytes; sealing them anew would also change them.
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(h.comment_slots[i], before[i]);

    // No empty slot left: one appended.
    const std::string longest = std::string(215, 'z') + "é";  // cut inside its last character
    f.ok("write_message_comment", {{"postId", hex(m.post)}, {"content", longest}});
    // Assigning to diff replaces the ops that w points into, so w must not be used from here on.
    diff = one_diff(1);
    ASSERT_EQ(diff.ops.size(), 1u);
    const auto* add = std::get_if<Op::Box<Op::AddCommentSlots>>(&diff.ops[0].value);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ((*add)->count, 1u);
    h = header(m.post);
    ASSERT_EQ(h.comment_slots.size(), 5u);
    EXPECT_EQ((*add)->slots, Slots{h.comment_slots[4]});

    const Json got = f.ok("get_message_comments", {{"postId", hex(m.post)}});
    // Slots 0 and 3 hold noise and are skipped, but the others keep their slot numbers 1, 2 and 4.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["slotIndex"], 1);
    EXPECT_EQ(got[0]["content"], "x");
    EXPECT_EQ(got[0]["timestampMs"], 9);
    EXPECT_EQ(got[1]["slotIndex"], 2);
    EXPECT_EQ(got[1]["author"], hex(me));
    EXPECT_EQ(got[2]["slotIndex"], 4);
    // The half character left by the cut reads as U+FFFD, whereas a receipt's emoji cut that way
    // is dropped.
    EXPECT_EQ(got[2]["content"], std::string(215, 'z') + "\xEF\xBF\xBD");
}

TEST_F(SlotCommands, CommentSlotsReadInTimeOrderWithEqualTimesInSlotOrder) {
    const NodeId me = node().default_posting_id;
    const auto m = message_to(me, 1, 0);
    const NodeId other = m.participants[0];
    auto seal = [&](const NodeId& author, std::uint64_t at, std::string_view text) {
        return crypto::encrypt_slot(node::comment_plaintext(author, at, text), m.slot_key);
    };
    crypto::Bytes zero_author(256, 0);
    // Byte 40 is the first of the text, so this slot is not all zeros, but its author is.
    zero_author[40] = 'q';
    // Three slots give no comment: the noise in 1, the zero author in 3 and the plaintext of 30
    // bytes in 5, too short for the layout. The others have times 50, 20, 20 and 10, which puts
    // slot 6 first, then 2 and 4 in slot order, then 0.
    put_header(m.post, {},
               {seal(other, 50, "late"), crypto::random_slot_noise(256), seal(me, 20, std::string("a\0b", 3)),
                crypto::encrypt_slot(zero_author, m.slot_key), seal(other, 20, "same time"),
                crypto::encrypt_slot(crypto::Bytes(30, 1), m.slot_key), seal(me, 10, "first")});
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> got;
    for (const auto& c : f.ok("get_message_comments", {{"postId", hex(m.post)}})) {
        got.emplace_back(c["slotIndex"], c["author"], c["content"]);
        EXPECT_TRUE(c["authorName"].is_null());
    }
    const std::vector<std::tuple<std::uint32_t, std::string, std::string>> expected{
        {6, hex(me), "first"}, {2, hex(me), "a"}, {4, hex(other), "same time"}, {0, hex(other), "late"}};
    EXPECT_EQ(got, expected);
}

TEST_F(SlotCommands, TheOwnIdIsWhicheverOwnKeyOpensTheMessage) {
    // If the two ids were equal, the loop would only repeat the default persona's case.
    EXPECT_NE(node().node_id, node().default_posting_id);
    const auto persona = add_persona("second");
    for (const NodeId& me : {node().node_id, persona.node_id}) {
        const auto m = message_to(me, 1, 1);
        receipt(m.post, "seen");
        f.ok("write_message_comment", {{"postId", hex(m.post)}, {"content", "hi"}});
        const Json got = receipts(m.post);
        ASSERT_EQ(got.size(), 2u);
        // Index 1 is the place message_to() gave this id, so the receipt went to the key that
        // opened the message and not to the default persona.
        EXPECT_EQ(got[1]["nodeId"], hex(me));
        EXPECT_EQ(got[1]["state"], "seen");
        const Json comments = f.ok("get_message_comments", {{"postId", hex(m.post)}});
        ASSERT_EQ(comments.size(), 1u);
        EXPECT_EQ(comments[0]["author"], hex(me));
    }
}

TEST_F(SlotCommands, PostsThisNodeCannotOpenAndHeadersThatDoNotRead) {
    const auto stranger = transport::SecretKey::generate();
    const PostId not_ours =
        encrypted_post(stranger.seed(), {transport::SecretKey::generate().public_key()}, "not for us");
    PostId unknown{};
    unknown[0] = 1;
    // A public post, one never stored and one sealed for others give the same error, so the caller
    // cannot tell them apart.
    for (const PostId& post : {public_post(node().default_posting_id, "public"), unknown, not_ours}) {
        EXPECT_EQ(f.error("write_message_receipt", {{"postId", hex(post)}, {"receiptState", "seen"}}),
                  "not a participant of this encrypted post");
        EXPECT_EQ(f.error("write_message_comment", {{"postId", hex(post)}, {"content", "x"}}),
                  "not a participant of this encrypted post");
        EXPECT_EQ(f.error("get_message_receipts", {{"postId", hex(post)}}), "not a participant of this encrypted post");
        EXPECT_EQ(f.error("get_message_comments", {{"postId", hex(post)}}), "not a participant of this encrypted post");
    }
    EXPECT_EQ(f.error("get_message_receipts", {{"postId", "1"}}), "invalid hex: Odd number of digits");

    // No header: empty lists.
    const auto m = message_to(node().default_posting_id, 0, 1);
    EXPECT_EQ(receipts(m.post), Json::array());
    EXPECT_EQ(f.ok("get_message_comments", {{"postId", hex(m.post)}}), Json::array());

    // An unreachable holder is no failure; a header that cannot be stored sends nothing.
    const auto other = message_to(node().default_posting_id, 1, 0);
    hold_dead(other.post);
    receipt(other.post, "delivered");
    f.ok("write_message_comment", {{"postId", hex(other.post)}, {"content", "x"}});
    hold(other.post);
    refuse_writes("blob_headers");
    EXPECT_EQ(f.error("write_message_receipt", {{"postId", hex(other.post)}, {"receiptState", "seen"}}), "refused");
    EXPECT_EQ(f.error("write_message_comment", {{"postId", hex(other.post)}, {"content", "y"}}), "refused");
    // The refused write left the earlier receipt in place.
    EXPECT_EQ(receipts(other.post)[1]["state"], "delivered");
    with_db([&](storage::Storage& db) {
        // Without this the next header could not be stored either, since the triggers refuse
        // inserts and updates alike.
        db.db().exec("DROP TRIGGER refuse_insert_blob_headers; DROP TRIGGER refuse_update_blob_headers;");
    });

    // A header that does not read is left as it is; writes and reads fail alike.
    const std::string broken = R"({"post_id":"not a header")";
    // The text lacks its closing brace, so it is not even valid JSON.
    with_db([&](storage::Storage& db) { db.store_blob_header(m.post, node().default_posting_id, broken, 3); });
    hold(m.post);
    // The wording is left open; what counts is that the other commands answer with the same error.
    const std::string write_error = f.error("write_message_receipt", {{"postId", hex(m.post)}, {"receiptState", "seen"}});
    EXPECT_FALSE(write_error.empty());
    EXPECT_EQ(f.error("write_message_comment", {{"postId", hex(m.post)}, {"content", "x"}}), write_error);
    EXPECT_EQ(f.error("get_message_receipts", {{"postId", hex(m.post)}}), write_error);
    // The unreadable text must survive byte for byte and not be replaced by a new header.
    EXPECT_EQ(raw_header(m.post), broken);
    std::this_thread::sleep_for(200ms);
    // Covers both the refused writes and those on the unreadable header, as a live holder was set
    // before each.
    EXPECT_TRUE(diffs().empty());
}

// Comment writes of this node and slot diffs from a peer, all on one
// header at once: each read-change-store holds the header to itself.
TEST_F(SlotCommands, ConcurrentSlotWritesLoseNothing) {
    constexpr int kEach = 20;
    const NodeId me = node().default_posting_id;
    const auto m = message_to(me, 0, 1);
    put_header(m.post, {}, {});
    // The holder's diffs write receipt slots 100.. into this node's copy.
    hold(m.post);
    std::vector<std::vector<std::uint8_t>> pushed;
    // Random bytes differ from slot to slot, so a slot stored at the wrong index would be noticed.
    for (int i = 0; i < kEach; ++i) pushed.push_back(crypto::random_slot_noise(60));

    std::vector<std::future<Answer>> writes;
    std::vector<std::future<void>> pushes;
    for (int i = 0; i < kEach; ++i) {
        // The call returns a future, so all the writes are under way before the first answer is
        // awaited.
        writes.push_back(f.dispatcher().call("write_message_comment",
                                             {{"postId", hex(m.post)}, {"content", "c" + std::to_string(i)}}));
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference and must outlive the futures, which are collected below.
        pushes.push_back(std::async(std::launch::async, [&, i] {
            protocol::BlobHeaderDiffPayload diff;
            diff.post_id = m.post;
            diff.author = holder.id();
            diff.timestamp_ms = node().clock->now_ms();
            diff.ops.push_back(Op{Op::Box<Op::WriteReceiptSlot>(
                Op::WriteReceiptSlot{m.post, static_cast<std::uint32_t>(100 + i), pushed[i]})});
            f.run([&]() -> boost::asio::awaitable<void> {
                const NodeId sender = holder.id();
                // The sender and the diff are named objects that last until the await is over, so
                // the handler may refer to them throughout.
                auto handling = handlers::handle_blob_header_diff(node().network->conn_mgr, diff, sender);
                co_await std::move(handling);
            }());
        }));
    }
    for (auto& w : writes) EXPECT_TRUE(w.get().ok);
    // get() rethrows what a push threw, so a failure there does not pass unnoticed.
    for (auto& p : pushes) p.get();
    auto all_there = [&] {
        const auto h = header(m.post);
        // The size comes first because the loop indexes up to slot 119.
        if (h.receipt_slots.size() < 100 + kEach) return false;
        for (int i = 0; i < kEach; ++i) {
            if (h.receipt_slots[100 + i] != pushed[i]) return false;
        }
        return true;
    };
    wait_for(all_there, "a pushed slot was lost");
    std::set<std::string> contents;
    for (const auto& c : f.ok("get_message_comments", {{"postId", hex(m.post)}})) contents.insert(c["content"]);
    // A set drops duplicates, so 20 entries mean that each of the 20 texts survived.
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kEach));
    // The header began without comment slots, so every write had to append its own. Fewer than 20
    // would mean an overwritten slot, more a slot appended twice.
    EXPECT_EQ(header(m.post).comment_slots.size(), static_cast<std::size_t>(kEach));
}

}  // namespace
}  // namespace nimbrel::desktop::testing
