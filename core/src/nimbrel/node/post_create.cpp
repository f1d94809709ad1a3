/*
 * Turns an audience and content into a stored post, in a fixed order: check limits, choose the
 * key, seal and write attachments, seal the text, compute the id, sign manifests, commit.
 * create_post_as only looks up a persona's seed and hands over to create_post_inner, which does
 * the rest. A single content key covers both the text and the attachments, so one unwrapped key
 * opens the whole post. The id is computed from the finished post, and the header, manifests and
 * rows all refer to it, so none of them can be built earlier. Seeds and keys are wiped when their
 * scopes end, on failure as well as on success.
 */
#include "nimbrel/node/post_create.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/header.hpp"
#include "nimbrel/types/manifest.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
using types::VisibilityIntent;

namespace {

auto log() { return util::logger("node"); }

// What sealing for a circle needs: the seed belongs to exactly this group and epoch. It holds a
// secret, so whoever keeps one has to wipe the seed.
struct GroupMode {
    types::GroupId group_id{};
    std::uint64_t epoch = 0;
    crypto::Seed seed{};
    crypto::PublicKey public_key{};
};

// The circle's own group key with its seed for the key's epoch, if both are held.
asio::awaitable<std::optional<GroupMode>> circle_group_key(Node& node, std::string circle) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    // The lookup accepts the node's own id and each of its posting identities. The listed
    // identities carry their secret seeds, which are not needed here and are wiped at once.
    std::vector<types::NodeId> own{node.node_id};
    for (auto& p : db->list_posting_identities()) {
        own.push_back(p.node_id);
        crypto::wipe(p.secret_seed);
    }
    auto record = db->get_group_key_by_circle(circle, own);
    if (!record) co_return std::nullopt;
    std::optional<storage::GroupSeed> seed;
    // A failed seed read counts as a seed not held, so the caller falls back to wrapping the key
    // per recipient. An error in the key lookup above is not caught and fails the post.
    try {
        seed = db->get_group_seed(record->group_id, record->epoch);
    } catch (const std::exception&) {
        seed.reset();
    }
    if (!seed) co_return std::nullopt;
    GroupMode mode{record->group_id, record->epoch, *seed, record->group_public_key};
    // The seed now lives on in mode, so this copy is wiped before returning.
    crypto::wipe(*seed);
    co_return mode;
}

// The content key handed to the attachment writes on the blocking pool,
// wiped when the last of them is done with it.
struct SharedKey {
    explicit SharedKey(const crypto::Cek& k) : cek(k) {}
    SharedKey(const SharedKey&) = delete;
    SharedKey& operator=(const SharedKey&) = delete;
    ~SharedKey() { crypto::wipe(cek); }
    crypto::Cek cek;
};

// A blocking-pool write's result. Both values describe the bytes as stored, which for a non-public
// post are the encrypted ones.
struct StoredAttachment {
    types::BlobId cid{};
    std::uint64_t size = 0;
};

// Returns count separate random buffers of the given byte length; a count of zero gives an empty
// list.
std::vector<std::vector<std::uint8_t>> slot_noise(std::size_t count, std::size_t bytes) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(crypto::random_slot_noise(bytes));
    return out;
}

}  // namespace

// One comment slot per three participants, rounded up: 3 give (3+2)/3 = 1, 4 give 2, and 0 give 0.
std::size_t comment_slot_count(std::size_t participants) { return (participants + 2) / 3; }

// A Direct list is passed on without a check for duplicates or emptiness. Public and the remaining
// intents give an empty list, which create_post_inner treats as an error for a non-public post.
asio::awaitable<std::vector<types::NodeId>> resolve_recipients(Node& node, VisibilityIntent intent) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    if (std::holds_alternative<VisibilityIntent::Friends>(intent.value)) co_return db->list_public_follows();
    if (const auto* circle = std::get_if<VisibilityIntent::Circle>(&intent.value)) {
        co_return db->get_circle_members(circle->name);
    }
    if (const auto* direct = std::get_if<VisibilityIntent::Direct>(&intent.value)) co_return direct->nodes;
    co_return std::vector<types::NodeId>{};
}

asio::awaitable<CreatedPost> create_post_inner(Node& node, types::NodeId author, crypto::Seed seed,
                                               std::string content, VisibilityIntent intent,
                                               std::vector<NewAttachment> attachments) {
    crypto::Wiped wipe_seed(seed);
    // Both limits are inclusive: 4 attachments of exactly 10,485,760 bytes pass, while a fifth
    // attachment or one more byte fails. They are checked before any file is written, so a
    // rejected post leaves no blob behind.
    if (attachments.size() > kMaxAttachments) throw Error("max 4 attachments per post");
    for (const auto& a : attachments) {
        if (a.data.size() > kMaxAttachmentBytes) throw Error("attachment exceeds 10MB limit");
    }
    // Read once and used for the post, its header, its manifest and its rows, so that they all
    // carry the same time.
    const std::uint64_t timestamp = node.clock->now_ms();

    // The key: none for a public post, the circle's group key when it is
    // held with its seed, else one wrapped copy per recipient.
    const bool is_public = std::holds_alternative<VisibilityIntent::Public>(intent.value);
    std::optional<GroupMode> group;
    std::vector<types::NodeId> recipients;
    if (!is_public) {
        if (const auto* circle = std::get_if<VisibilityIntent::Circle>(&intent.value)) {
            auto reading = circle_group_key(node, circle->name);
            group = co_await std::move(reading);
        }
        // Reached for Friends and Direct, and for a circle whose group key or seed is not held. An
        // intent that resolve_recipients does not know also ends in the error below.
        if (!group) {
            auto resolving = resolve_recipients(node, intent);
            recipients = co_await std::move(resolving);
            if (recipients.empty()) throw Error("no recipients resolved for this visibility");
        }
    }
    // Holds a reference to group and is declared after it, so it is destroyed first and wipes the
    // seed while group still exists. This covers each exit from here on, exceptions included.
    struct GroupWipe {
        std::optional<GroupMode>& g;
        ~GroupWipe() {
            if (g) crypto::wipe(g->seed);
        }
    } wipe_group{group};
    crypto::Cek cek = is_public ? crypto::Cek{} : crypto::random_cek();
    crypto::Wiped wipe_cek(cek);

    CreatedPost created;
    created.post.author = author;
    created.post.timestamp_ms = timestamp;
    {
        // Each attachment is sealed (unless public), hashed and written on
        // the blocking pool, all of them started at once: the run time's
        // thread goes on serving peers while the files reach the disk, and
        // the waits of their writes overlap.
        const auto key = is_public ? nullptr : std::make_shared<SharedKey>(cek);
        std::vector<runtime::OneshotReceiver<StoredAttachment>> writes;
        writes.reserve(attachments.size());
        for (auto& a : attachments) {
            writes.push_back(node.blocking_pool->start(
                [store = node.blob_store, key, data = std::move(a.data)]() mutable {
                    crypto::Bytes stored = key ? crypto::encrypt_bytes_with_cek(data, key->cek) : std::move(data);
                    // The blob id is the hash of the stored bytes, so it has to be computed after
                    // encryption.
                    const types::BlobId cid = blob::compute_blob_id(stored);
                    store->store(cid, stored);
                    return StoredAttachment{cid, stored.size()};
                }));
        }
        // The writes may finish in any order, but they are awaited in the order of the input. The
        // post's attachment list, and with it the post id, therefore does not depend on disk
        // timing. Only data was moved out of attachments, so mime_type is still there to read.
        for (std::size_t i = 0; i < writes.size(); ++i) {
            auto receiving = writes[i].receive();
            const StoredAttachment done = co_await std::move(receiving);
            created.post.attachments.push_back({done.cid, attachments[i].mime_type, done.size});
        }
    }
    if (group) {
        // Sealed under the same content key as the attachments; only the wrapping differs from the
        // per-recipient branch. The epoch stored below tells which group key wrapped it.
        auto sealed = crypto::encrypt_post_for_group_with_cek(content, cek, group->seed, group->public_key);
        created.post.content = std::move(sealed.content);
        created.visibility.value =
            types::PostVisibility::GroupEncrypted{group->group_id, group->epoch, std::move(sealed.wrapped_cek)};
    } else if (!is_public) {
        auto sealed = crypto::encrypt_post_with_cek(content, cek, seed, author, recipients);
        created.post.content = std::move(sealed.content);
        created.visibility.value = types::PostVisibility::Encrypted{std::move(sealed.recipients)};
    } else {
        created.post.content = std::move(content);
        created.visibility.value = types::PostVisibility::Public{};
    }
    // Content and attachments must be final here, since a later change to created.post would no
    // longer match the id. The visibility is not part of what is passed in.
    created.id = content::compute_post_id(created.post);

    // Everything that is read or signed comes before the one transaction.
    const bool has_attachments = !created.post.attachments.empty();
    std::optional<std::string> header_json;
    std::string manifest_json;
    std::vector<std::pair<types::BlobId, std::string>> neighbor_updates;
    {
        auto getting = node.storage->get();
        // From here to the commit nothing suspends, so the neighbour posts and manifests read
        // below are used on the same connection without giving it up in between.
        auto db = co_await std::move(getting);
        if (!is_public) {
            // The party count sets the number of slots. It is the number of wrapped keys for a
            // per-recipient post and the number of circle members for a group post, with 2
            // remaining only if the members cannot be read. Five parties give 5 receipt slots of
            // 64 bytes and (5+2)/3 = 2 comment slots of 256 bytes.
            std::size_t n = 2;
            if (const auto* enc = std::get_if<types::PostVisibility::Encrypted>(&created.visibility.value)) {
                n = enc->recipients.size();
            } else if (const auto* circle = std::get_if<VisibilityIntent::Circle>(&intent.value)) {
                try {
                    n = db->get_circle_members(circle->name).size();
                } catch (const std::exception&) {
                    n = 2;
                }
            }
            auto header = types::new_blob_header(created.id, author, timestamp);
            header.policy = types::default_comment_policy();
            header.receipt_slots = slot_noise(n, kReceiptSlotBytes);
            header.comment_slots = slot_noise(comment_slot_count(n), kCommentSlotBytes);
            header_json = json::write(header);
        }
        if (has_attachments) {
            // Only the earlier posts, the first half of the result, go into the new manifest.
            auto neighbours = db->get_author_post_neighborhood(author, timestamp, kNeighbourPosts);
            types::AuthorManifest m;
            m.post_id = created.id;
            m.author = author;
            m.author_addresses = node.network->our_addresses();
            m.created_at = m.updated_at = timestamp;
            m.previous_posts = std::move(neighbours.first);
            // Signed after all other fields are set and serialized after signing, so the stored
            // JSON includes the signature. The same manifest is stored for each attachment.
            m.signature = crypto::sign_manifest(seed, m);
            manifest_json = json::write(m);
            // The older manifests that take this post are signed now and
            // stored with it (the post's own, created at its time, never are).
            try {
                // Failure here costs only the updates to older manifests: the list stays empty, a
                // warning is logged and the post is still stored.
                neighbor_updates = neighbor_manifest_updates(*db, author, seed, created.id, timestamp);
            } catch (const std::exception& e) {
                log()->warn("Failed to get manifests for neighbor update: {}", e.what());
            }
        }
        db->transaction([&] {
            db->store_post_with_intent(created.id, created.post, created.visibility, intent);
            for (const auto& a : created.post.attachments) {
                db->record_blob(a.cid, created.id, author, a.size_bytes, a.mime_type, timestamp);
                // The user's own attachment must never become evictable.
                db->pin_blob(a.cid);
            }
            if (header_json) db->store_blob_header(created.id, author, *header_json, timestamp);
            // With no attachments manifest_json is empty, but then this loop has nothing to store
            // it for.
            for (const auto& a : created.post.attachments) {
                db->store_cdn_manifest(a.cid, manifest_json, author, timestamp);
            }
            store_neighbor_manifest_updates(*db, author, timestamp, neighbor_updates);
        });
    }

    // Runs after the block above, so the manifests are committed and the database connection has
    // been given back before any network work.
    if (has_attachments) {
        auto pushing = push_author_manifests(node, author);
        co_await std::move(pushing);
    }
    log()->info("Created new post post_id={}", types::id_to_hex(created.id));
    co_return created;
}

asio::awaitable<CreatedPost> create_post_as(Node& node, types::NodeId persona, std::string content,
                                            VisibilityIntent intent, std::vector<NewAttachment> attachments) {
    std::optional<types::PostingIdentity> identity;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        identity = db->get_posting_identity(persona);
    }
    if (!identity) throw Error("unknown posting identity");
    crypto::Seed seed = identity->secret_seed;
    crypto::wipe(identity->secret_seed);
    // The coroutine's parameters are copied into its frame by this call, before it first runs. The
    // local seed can therefore be wiped right away, and create_post_inner wipes its own copy.
    auto creating = create_post_inner(node, identity->node_id, seed, std::move(content), std::move(intent),
                                      std::move(attachments));
    crypto::wipe(seed);
    co_return co_await std::move(creating);
}

}  // namespace nimbrel::node
