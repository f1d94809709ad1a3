/*
 * Seals, stores, publishes and reads the receipt and comment slots kept in an encrypted post's
 * header. The four public calls begin with slot_access, which yields the slot key, the
 * participants and the own id, or throws. Writers seal their plaintext before taking a connection,
 * change the header inside a transaction, and publish after it has finished. Readers load the
 * header through header_for_read and decrypt once the connection is released.
 */
#include "nimbrel/node/engagement/slots.hpp"

#include <algorithm>
#include <utility>

#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/node/engagement/publish.hpp"
#include "nimbrel/node/engagement/slot_layout.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

using Op = types::BlobHeaderDiffOp;

struct SlotAccess {
    crypto::Key32 slot_key{};
    std::vector<types::NodeId> participants;
    types::NodeId me{};
    // Wipes the key however the owning coroutine ends, by return or by exception. Declaring the
    // destructor also suppresses the implicit move, so handing the struct on copies it, and each
    // copy wipes its own key.
    ~SlotAccess() { crypto::wipe(slot_key); }
};

asio::awaitable<SlotAccess> slot_access(Node& node, const types::PostId& post_id) {
    auto opening = get_post_cek_and_participants(node, post_id);
    auto key = co_await std::move(opening);
    if (!key) throw Error("not a participant of this encrypted post");
    SlotAccess access;
    access.slot_key = crypto::derive_slot_key(key->cek);
    // The order must be kept as delivered: a participant's position here is the number of its
    // receipt slot, for writing and for reading.
    access.participants = key->participants;
    access.me = key->me;
    co_return access;
}

// The stored header, a new one when there is none; one that does not read
// fails with the reader's message and stays as it is.
types::BlobHeader header_for_write(storage::Storage& db, const Node& node, const types::PostId& post_id,
                                   std::uint64_t now) {
    auto stored = db.get_blob_header(post_id);
    if (!stored) return types::new_blob_header(post_id, node.default_posting_id, now);
    return json::read<types::BlobHeader>(stored->first);
}

void store_header(storage::Storage& db, types::BlobHeader& header, std::uint64_t now) {
    // The same time goes into the header's JSON and into the row, so the two agree.
    header.updated_at = now;
    db.store_blob_header(header.post_id, header.author, json::write(header), now);
}

asio::awaitable<std::optional<types::BlobHeader>> header_for_read(Node& node, const types::PostId& post_id) {
    std::optional<std::pair<std::string, std::uint64_t>> stored;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The pair's first part is the header's JSON. It is copied out so that parsing happens
        // without holding a connection.
        stored = db->get_blob_header(post_id);
    }
    if (!stored) co_return std::nullopt;
    co_return json::read<types::BlobHeader>(stored->first);
}

}  // namespace

asio::awaitable<void> write_receipt_slot(Node& node, types::PostId post_id, types::ReceiptState state,
                                         std::optional<std::string> emoji) {
    auto opening = slot_access(node, post_id);
    const auto access = co_await std::move(opening);
    const auto& list = access.participants;
    const auto at = std::find(list.begin(), list.end(), access.me);
    if (at == list.end()) throw Error("our node_id not found in participants");
    // The own id in third place gives index 2, and each later write by this id replaces that same
    // slot while the participants stay the same.
    const auto index = static_cast<std::uint32_t>(at - list.begin());
    const std::uint64_t now = node.clock->now_ms();
    auto plain = receipt_plaintext(state, now, emoji ? std::optional<std::string_view>(*emoji) : std::nullopt);
    // Sealed once, outside the transaction, so the stored slot and the published one are the same
    // bytes.
    auto sealed = crypto::encrypt_slot(plain, access.slot_key);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            auto header = header_for_write(*db, node, post_id, now);
            // With one slot present and index 3, three fillers are added to reach size 4, and the
            // last of them is overwritten just below. The others read as empty receipts until
            // their participants write.
            while (header.receipt_slots.size() <= index) {
                header.receipt_slots.push_back(crypto::random_slot_noise(kReceiptFillerBytes));
            }
            header.receipt_slots[index] = sealed;
            store_header(*db, header, now);
        });
    }
    auto publishing = publish_engagement(
        node, post_id, Op{Op::Box<Op::WriteReceiptSlot>(Op::WriteReceiptSlot{post_id, index, std::move(sealed)})},
        now);
    co_await std::move(publishing);
}

asio::awaitable<void> write_comment_slot(Node& node, types::PostId post_id, std::string content) {
    auto opening = slot_access(node, post_id);
    const auto access = co_await std::move(opening);
    const std::uint64_t now = node.clock->now_ms();
    auto sealed = crypto::encrypt_slot(comment_plaintext(access.me, now, content), access.slot_key);
    // Which operation to publish is known only inside the transaction. Both branches set it, and a
    // throwing transaction leaves the function, so the dereference at the publish call always
    // finds a value.
    std::optional<Op> op;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            auto header = header_for_write(*db, node, post_id, now);
            auto& slots = header.comment_slots;
            // Slots are decrypted one after another until one opens to zeros. Existing comments
            // and slots that do not open fail the test, so they are never overwritten.
            const auto empty = std::find_if(slots.begin(), slots.end(), [&](const std::vector<std::uint8_t>& s) {
                return is_empty_comment_slot(s, access.slot_key);
            });
            if (empty != slots.end()) {
                *empty = sealed;
                // Carries the position within the list, because this slot already existed and is
                // being replaced.
                op = Op{Op::Box<Op::WriteCommentSlot>(
                    Op::WriteCommentSlot{post_id, static_cast<std::uint32_t>(empty - slots.begin()), sealed})};
            } else {
                // With no empty slot the list grows by one. The operation is built without a
                // position, unlike the one for a reused slot.
                slots.push_back(sealed);
                op = Op{Op::Box<Op::AddCommentSlots>(Op::AddCommentSlots{post_id, 1, {sealed}})};
            }
            store_header(*db, header, now);
        });
    }
    auto publishing = publish_engagement(node, post_id, std::move(*op), now);
    co_await std::move(publishing);
}

asio::awaitable<std::vector<types::ReceiptSlotData>> read_receipt_slots(Node& node, types::PostId post_id) {
    // Access is checked before the header is looked up, so an outsider gets the error and not an
    // empty list.
    auto opening = slot_access(node, post_id);
    const auto access = co_await std::move(opening);
    auto reading = header_for_read(node, post_id);
    const auto header = co_await std::move(reading);
    std::vector<types::ReceiptSlotData> out;
    if (!header) co_return out;
    for (std::size_t i = 0; i < header->receipt_slots.size(); ++i) {
        std::optional<types::NodeId> participant;
        // Slots beyond the participant list are still returned, but with no participant named.
        if (i < access.participants.size()) participant = access.participants[i];
        out.push_back(read_receipt(static_cast<std::uint32_t>(i), participant,
                                   open_slot(header->receipt_slots[i], access.slot_key)));
    }
    co_return out;
}

asio::awaitable<std::vector<types::CommentSlotData>> read_comment_slots(Node& node, types::PostId post_id) {
    auto opening = slot_access(node, post_id);
    const auto access = co_await std::move(opening);
    auto reading = header_for_read(node, post_id);
    const auto header = co_await std::move(reading);
    std::vector<types::CommentSlotData> out;
    if (!header) co_return out;
    // Slots that do not open or hold no comment are skipped, yet `i` still counts them, so
    // slot_index is the true position in the header.
    for (std::size_t i = 0; i < header->comment_slots.size(); ++i) {
        auto plain = open_slot(header->comment_slots[i], access.slot_key);
        if (!plain) continue;
        if (auto comment = read_comment(static_cast<std::uint32_t>(i), *plain)) out.push_back(std::move(*comment));
    }
    // Slot order need not be time order, since a write takes the first empty slot wherever it
    // lies. The stable sort keeps slot order between equal times.
    std::stable_sort(out.begin(), out.end(), [](const types::CommentSlotData& a, const types::CommentSlotData& b) {
        return a.timestamp_ms < b.timestamp_ms;
    });
    co_return out;
}

}  // namespace nimbrel::node
