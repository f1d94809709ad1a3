/*
 * Takes one recipient off encrypted posts, either by wrapping the existing content key for the
 * others or by replacing the post with one under a new key. The circle-wide call collects the
 * posts of each posting identity, picks those that name the target and passes them one by one to
 * the single-post call with the matching author's seed. That call checks the stored post first and
 * writes only afterwards. In re-encrypt mode the new post is built in memory, then its blobs, its
 * rows and the deletion of the old post follow in that order. In sync mode the local visibility is
 * narrowed before the control post is stored and announced.
 */
#include "nimbrel/node/circles/revoke.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/node/neighbor_manifests.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_delete.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
using types::PostVisibility;

namespace {

auto log() { return util::logger("node"); }

// An attachment's new record together with the sealed bytes it describes, held in memory until the
// caller stores the bytes under the record's cid.
struct Resealed {
    types::Attachment attachment;
    crypto::Bytes bytes;
};

// The post under a new content key for `remaining`, its attachments opened
// with the old key and sealed with the new one; nothing is written here.
std::pair<types::Post, PostVisibility> re_encrypted(const Node& node, const types::Post& old,
                                                    const std::vector<types::WrappedKey>& current,
                                                    const std::vector<types::NodeId>& remaining,
                                                    const RevokingAuthor& author, std::vector<Resealed>& blobs) {
    // Both ids are the author's own: the old key is recovered from the entry wrapped for the
    // author, so a recipient list without one ends here.
    auto old_cek = crypto::unwrap_cek_for_recipient(author.seed, author.id, author.id, current);
    if (!old_cek) throw Error("cannot decrypt post for re-encryption");
    crypto::Wiped wipe_old(*old_cek);
    auto text = crypto::decrypt_post(old.content, author.seed, author.id, author.id, current);
    if (!text) throw Error("cannot decrypt post for re-encryption");
    crypto::Cek cek = crypto::random_cek();
    crypto::Wiped wipe_new(cek);

    types::Post post;
    post.author = author.id;
    // The replacement keeps the original time, so it does not appear as a newer post.
    post.timestamp_ms = old.timestamp_ms;
    for (const auto& a : old.attachments) {
        auto sealed = node.blob_store->get(a.cid);
        // A missing blob ends the work while nothing has been written, so the old post stays
        // complete.
        if (!sealed) throw Error("blob not found");
        const crypto::Bytes clear = crypto::decrypt_bytes_with_cek(*sealed, *old_cek);
        Resealed r;
        r.bytes = crypto::encrypt_bytes_with_cek(clear, cek);
        // Id and size are taken from the newly sealed bytes, not from the clear ones. The
        // attachment therefore gets a cid of its own under the new key, and only the mime type is
        // carried over.
        r.attachment = {blob::compute_blob_id(r.bytes), a.mime_type, r.bytes.size()};
        blobs.push_back(std::move(r));
    }
    // Every entry of blobs ends up in the post, so the caller must pass the vector in empty. The
    // order of the old attachments is kept.
    for (const auto& r : blobs) post.attachments.push_back(r.attachment);
    auto sealed = crypto::encrypt_post_with_cek(*text, cek, author.seed, author.id, remaining);
    post.content = std::move(sealed.content);
    PostVisibility visibility;
    visibility.value = PostVisibility::Encrypted{std::move(sealed.recipients)};
    return {std::move(post), std::move(visibility)};
}

}  // namespace

RevokeMode revoke_mode_of(const std::string* text) {
    // A null pointer selects sync, and the comparison is case-sensitive, so "Reencrypt" selects
    // sync as well.
    return text && *text == "reencrypt" ? RevokeMode::reencrypt : RevokeMode::sync;
}

asio::awaitable<types::PostId> revoke_post_access(Node& node, types::PostId post_id, types::NodeId target,
                                                  RevokeMode mode, const RevokingAuthor& author) {
    // The post is copied out and the connection given back. The references post and current point
    // into this variable, which must stay unchanged until the end.
    std::optional<std::pair<types::Post, PostVisibility>> stored;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        stored = db->get_post_with_visibility(post_id);
    }
    if (!stored) throw Error("post not found");
    const types::Post& post = stored->first;
    // Checked before the visibility, so a caller who is not the author gets this error whatever
    // kind of post it is.
    if (post.author != author.id) throw Error("cannot revoke: you are not the author");
    if (std::holds_alternative<PostVisibility::Public>(stored->second.value)) {
        throw Error("cannot revoke access on a public post");
    }
    if (std::holds_alternative<PostVisibility::GroupEncrypted>(stored->second.value)) {
        throw Error("cannot revoke individual access on a group-encrypted post; remove from circle instead");
    }
    // Public and group-encrypted posts are already refused. std::get would throw for any
    // alternative other than a recipient list.
    const auto& current = std::get<PostVisibility::Encrypted>(stored->second.value).recipients;
    std::vector<types::NodeId> remaining;
    bool named = false;
    // With recipients A, B, C and target B, remaining becomes A, C and named is true. Repeated
    // entries of the target are dropped too, and the order of the rest is kept.
    for (const auto& key : current) {
        if (key.recipient == target) {
            named = true;
        } else {
            remaining.push_back(key.recipient);
        }
    }
    // Nothing has been written so far, so revoking the same target again in sync mode fails here
    // and changes nothing.
    if (!named) throw Error("revoked node was not a recipient of this post");

    if (mode == RevokeMode::reencrypt) {
        std::vector<Resealed> blobs;
        const auto rebuilt = re_encrypted(node, post, current, remaining, author, blobs);
        const types::Post& fresh = rebuilt.first;
        const PostVisibility& visibility = rebuilt.second;
        // The id is computed from the finished post, so this has to come after the content and
        // attachments are filled in.
        const types::PostId new_id = content::compute_post_id(fresh);
        // The bytes go in before the rows that refer to them, so a committed post does not point
        // at a blob still to be written.
        for (const auto& r : blobs) node.blob_store->store(r.attachment.cid, r.bytes);
        {
            auto getting = node.storage->get();
            auto db = co_await std::move(getting);
            // The post, its blob records and their pins are committed as one, so the new post
            // cannot appear with part of its attachments unrecorded.
            db->transaction([&] {
                db->store_post_with_visibility(new_id, fresh, visibility);
                for (const auto& a : fresh.attachments) {
                    db->record_blob(a.cid, new_id, fresh.author, a.size_bytes, a.mime_type, fresh.timestamp_ms);
                    db->pin_blob(a.cid);
                }
            });
        }
        // The old post goes last, once its replacement is committed. A failure before this point
        // leaves the original in place.
        auto deleting = delete_post(node, post_id);
        co_await std::move(deleting);
        log()->info("Re-encrypted post (revoke) old_id={} new_id={}", types::id_to_hex(post_id),
                    types::id_to_hex(new_id));
        co_return new_id;
    }

    PostVisibility narrowed;
    // The content key stays the same, so content, attachments and post id are untouched and only
    // the list of wrapped keys changes.
    narrowed.value = PostVisibility::Encrypted{crypto::rewrap_visibility(author.seed, author.id, current, remaining)};
    std::optional<types::PostingIdentity> persona;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->update_post_visibility(post_id, narrowed);
    }
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The control post is built with the seed stored for the author's identity, and the same
        // seed is used for the announcement below.
        persona = db->get_posting_identity(post.author);
    }
    if (!persona) throw Error("missing posting secret for post author");
    crypto::Seed seed = persona->secret_seed;
    crypto::wipe(persona->secret_seed);
    crypto::Wiped wipe_seed(seed);
    const types::Post control = control::build_visibility_control_post(post.author, seed, post_id, narrowed);
    const types::PostId control_id = content::compute_post_id(control);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // The control post is itself public, and its Control intent sets it apart from ordinary
        // posts.
        db->store_post_with_intent(control_id, control, PostVisibility{PostVisibility::Public{}},
                                   types::VisibilityIntent{types::VisibilityIntent::Control{}});
    }
    auto updating = update_neighbor_manifests_as(node, post.author, seed, control_id, control.timestamp_ms);
    co_await std::move(updating);
    log()->info("Revoked access (sync mode) via control post post_id={} control_post_id={}",
                types::id_to_hex(post_id), types::id_to_hex(control_id));
    co_return post_id;
}

asio::awaitable<std::uint64_t> revoke_circle_access(Node& node, std::string circle_name, types::NodeId target,
                                                    RevokeMode mode) {
    // Every posting identity writes circle posts; the network id writes none.
    std::vector<RevokingAuthor> authors;
    // The default identity takes index 0. RevokingAuthor has no move constructor, so when the
    // vector grows its elements are copied and the old ones wipe their seeds as they are
    // destroyed.
    authors.emplace_back(node.default_posting_id, node.default_posting_secret);
    std::vector<std::pair<std::size_t, storage::PostListItem>> posts;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        for (auto& p : db->list_posting_identities()) {
            // The default identity is already in the list. Adding it twice would list its posts
            // twice, and the second attempt on each would fail because the target is gone.
            if (p.node_id != node.default_posting_id) authors.emplace_back(p.node_id, p.secret_seed);
            crypto::wipe(p.secret_seed);
        }
        for (std::size_t i = 0; i < authors.size(); ++i) {
            for (auto& item : db->find_posts_by_circle_intent(authors[i].id, circle_name)) {
                // The index ties the post to its author's seed: a post stored with 2 is later
                // changed with authors[2]. The list is complete before the first change, so the
                // loop below does not read posts while altering them.
                posts.emplace_back(i, std::move(item));
            }
        }
    }
    std::uint64_t count = 0;
    // Out of five posts, one public, one not naming the target and three naming it, the first two
    // are skipped. If one of the three fails, the others are still handled and the result is 2.
    for (const auto& entry : posts) {
        const auto* enc = std::get_if<PostVisibility::Encrypted>(&entry.second.visibility.value);
        if (!enc) continue;
        const bool names_target = std::any_of(enc->recipients.begin(), enc->recipients.end(),
                                              [&target](const types::WrappedKey& k) { return k.recipient == target; });
        if (!names_target) continue;
        try {
            auto revoking = revoke_post_access(node, entry.second.id, target, mode, authors[entry.first]);
            co_await std::move(revoking);
            ++count;
        } catch (const std::exception& e) {
            log()->warn("Failed to revoke post access post_id={} error={}", types::id_to_hex(entry.second.id),
                        e.what());
        }
    }
    log()->info("Revoked circle access circle={} count={}", circle_name, count);
    co_return count;
}

}  // namespace nimbrel::node
