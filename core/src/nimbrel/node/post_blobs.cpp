/*
 * Finds the content key of a post and uses it to open attachments, and decrypts the texts of posts
 * already read. own_openers gathers the own ids with their seeds; find_post_cek then chooses by
 * visibility, trying each opener against the recipients of an encrypted post, or the seed stored
 * for a group post's group and epoch. get_blob_for_post and get_post_cek_and_participants load
 * what these need from the database. Their first database block ends before own_openers is
 * awaited, as that takes a connection of its own.
 */
#include "nimbrel/node/post_blobs.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/node/key_file.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;
using types::PostVisibility;

namespace {

// std::unique drops only equal neighbours, so the sort must come first: {C, A, C} becomes {A, C}.
// The order also serves the binary search in get_post_cek_and_participants.
void sort_unique(std::vector<types::NodeId>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

asio::awaitable<std::vector<Opener>> own_openers(Node& node) {
    std::vector<Opener> out;
    // Taken from the running node and not from the stored rows, so the list is never empty and its
    // front is the running default; the loop below skips that id to keep it from appearing twice.
    out.emplace_back(node.default_posting_id, node.default_posting_secret);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        for (auto& p : db->list_posting_identities()) {
            if (p.node_id != node.default_posting_id) out.emplace_back(p.node_id, p.secret_seed);
            // The Opener holds its own copy by now. The skipped default's row is wiped here too.
            crypto::wipe(p.secret_seed);
        }
    }
    // The network id stands for the default persona in the social graph,
    // so what is addressed to it opens with the network key.
    std::error_code ec;
    const auto key_path = node.data_dir / kKeyFileName;
    // Keeps this read path from calling load_or_create_key when there is no key file. With the
    // error code overload, a file system error counts as absent and does not throw.
    if (std::filesystem::exists(key_path, ec)) {
        try {
            LoadedKey key = load_or_create_key(key_path);
            crypto::Wiped wipe(key.seed);
            // The key joins only if it derives this node's id. A key of another id, or a file that
            // fails to load, just leaves the network key out of the list.
            if (crypto::public_key_from_seed(key.seed) == node.node_id) out.emplace_back(node.node_id, key.seed);
        } catch (const std::exception&) {
        }
    }
    co_return out;
}

// Fills in only the id and the seed, which is all decrypt_posts reads of an identity; the other
// fields keep their defaults.
std::vector<types::PostingIdentity> as_identities(const std::vector<Opener>& openers) {
    std::vector<types::PostingIdentity> out;
    out.reserve(openers.size());
    for (const auto& o : openers) {
        types::PostingIdentity p;
        p.node_id = o.id;
        p.secret_seed = o.seed;
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<OpenedKey> find_post_cek(const types::Post& post, const PostVisibility& visibility,
                                       const GroupSeedMap& seeds, const std::vector<Opener>& openers) {
    if (visibility.is_public()) return std::nullopt;
    if (const auto* enc = std::get_if<PostVisibility::Encrypted>(&visibility.value)) {
        // The first opener that yields a key wins, so the order of the list decides opened_by when
        // a post is addressed to several own ids.
        for (const auto& o : openers) {
            if (auto cek = crypto::unwrap_cek_for_recipient(o.seed, o.id, post.author, enc->recipients)) {
                std::optional<OpenedKey> out;
                out.emplace();
                out->cek = *cek;
                out->opened_by = o.id;
                crypto::wipe(*cek);
                return out;
            }
        }
        return std::nullopt;
    }
    const auto& group = std::get<PostVisibility::GroupEncrypted>(visibility.value);
    // The epoch must match exactly: with seeds for epochs 1 and 3 of a group, a post of epoch 2
    // finds none.
    auto it = seeds.find({group.group_id, group.epoch});
    if (it == seeds.end()) return std::nullopt;
    crypto::Seed seed = it->second.first;
    crypto::Wiped wipe(seed);
    const crypto::PublicKey public_key = it->second.second;
    std::optional<OpenedKey> out;
    out.emplace();
    // The group's seed opens this key, not an own id, so opened_by keeps its zero value; callers
    // must work out the own id themselves.
    out->cek = crypto::unwrap_group_cek(seed, public_key, group.wrapped_cek);
    return out;
}

std::optional<crypto::Bytes> decrypt_blob_for_post(crypto::Bytes bytes, const types::Post& post,
                                                   const PostVisibility& visibility, const GroupSeedMap& seeds,
                                                   const std::vector<Opener>& openers) {
    if (visibility.is_public()) return bytes;
    auto key = find_post_cek(post, visibility, seeds, openers);
    // Without a key the caller gets none, not the encrypted bytes.
    if (!key) return std::nullopt;
    return crypto::decrypt_bytes_with_cek(bytes, key->cek);
}

asio::awaitable<std::optional<crypto::Bytes>> get_blob_for_post(Node& node, types::BlobId cid,
                                                                types::PostId post_id) {
    auto bytes = node.blob_store->get(cid);
    if (!bytes) co_return std::nullopt;
    std::optional<std::pair<types::Post, PostVisibility>> stored;
    GroupSeedMap seeds;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        // Renewing the access time is best effort; a failed write must not keep the blob from
        // being read.
        try {
            db->touch_blob_access(cid);
        } catch (const std::exception&) {
        }
        stored = db->get_post_with_visibility(post_id);
        if (stored && std::holds_alternative<PostVisibility::GroupEncrypted>(stored->second.value)) {
            // Seeds are loaded for group posts only. If that fails, the empty map makes the post
            // one that cannot be opened, while a failure to read the post itself reaches the
            // caller.
            try {
                seeds = db->get_all_group_seeds_map();
            } catch (const std::exception&) {
                seeds.clear();
            }
        }
    }
    if (!stored || stored->second.is_public()) co_return bytes;
    auto listing = own_openers(node);
    const auto openers = co_await std::move(listing);
    co_return decrypt_blob_for_post(std::move(*bytes), stored->first, stored->second, seeds, openers);
}

asio::awaitable<std::optional<PostKey>> get_post_cek_and_participants(Node& node, types::PostId post_id) {
    std::optional<std::pair<types::Post, PostVisibility>> stored;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        stored = db->get_post_with_visibility(post_id);
    }
    if (!stored || stored->second.is_public()) co_return std::nullopt;
    // These refer into stored, which the coroutine frame keeps across the awaits below, so it must
    // not be reset or reassigned before the end.
    const auto& [post, visibility] = *stored;
    auto listing = own_openers(node);
    const auto openers = co_await std::move(listing);

    if (const auto* enc = std::get_if<PostVisibility::Encrypted>(&visibility.value)) {
        // The seed map may be empty here, since find_post_cek does not look at it for this kind of
        // visibility.
        auto key = find_post_cek(post, visibility, {}, openers);
        if (!key) co_return std::nullopt;
        std::optional<PostKey> out;
        out.emplace();
        out->cek = key->cek;
        // Participants are the recipients alone; the author is among them only if a key was
        // wrapped for the author's id too.
        for (const auto& w : enc->recipients) out->participants.push_back(w.recipient);
        sort_unique(out->participants);
        out->me = key->opened_by;
        co_return out;
    }

    const auto& group = std::get<PostVisibility::GroupEncrypted>(visibility.value);
    GroupSeedMap seeds;
    std::vector<types::NodeId> members;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        try {
            seeds = db->get_all_group_seeds_map();
        } catch (const std::exception&) {
            seeds.clear();
        }
        // The members are looked up by circle name, without the post's epoch. With no group
        // record, or a failed member read, the list is empty and the author becomes the only
        // participant.
        if (auto record = db->get_group_key(group.group_id)) {
            try {
                members = db->get_circle_members(record->circle_name);
            } catch (const std::exception&) {
                members.clear();
            }
        }
    }
    auto key = find_post_cek(post, visibility, seeds, openers);
    if (!key) co_return std::nullopt;
    std::optional<PostKey> out;
    out.emplace();
    out->cek = key->cek;
    out->participants = std::move(members);
    out->participants.push_back(post.author);
    sort_unique(out->participants);
    // The fallback when no own id takes part. With openers D, P, N and participants {A, P} the
    // loop picks P; with {A} alone, D stays. The search relies on the sort just above.
    out->me = openers.front().id;
    for (const auto& o : openers) {
        if (std::binary_search(out->participants.begin(), out->participants.end(), o.id)) {
            out->me = o.id;
            break;
        }
    }
    co_return out;
}

std::vector<DecryptedPost> decrypt_posts(std::vector<storage::PostListItem> posts, const GroupSeedMap& seeds,
                                         const std::vector<types::PostingIdentity>& identities) {
    std::vector<DecryptedPost> out;
    out.reserve(posts.size());
    for (auto& item : posts) {
        // The post and its visibility move out of item here, so the code below must read them from
        // d.
        DecryptedPost d{item.id, std::move(item.post), std::move(item.visibility), std::nullopt};
        try {
            if (const auto* enc = std::get_if<PostVisibility::Encrypted>(&d.visibility.value)) {
                for (const auto& identity : identities) {
                    // Each identity has its own try, so a failure with the first does not keep the
                    // second from being tried; the outer catch would end the search.
                    try {
                        crypto::Seed seed = identity.secret_seed;
                        crypto::Wiped wipe(seed);
                        d.text = crypto::decrypt_post(d.post.content, seed, identity.node_id, d.post.author,
                                                      enc->recipients);
                    } catch (const std::exception&) {
                        d.text.reset();
                    }
                    // Tests for presence, not content, so a post whose text is empty also ends the
                    // search.
                    if (d.text) break;
                }
            } else if (const auto* group = std::get_if<PostVisibility::GroupEncrypted>(&d.visibility.value)) {
                auto it = seeds.find({group->group_id, group->epoch});
                if (it != seeds.end()) {
                    crypto::Seed seed = it->second.first;
                    crypto::Wiped wipe(seed);
                    const crypto::PublicKey public_key = it->second.second;
                    d.text = crypto::decrypt_group_post(d.post.content, seed, public_key, group->wrapped_cek);
                }
            }
        } catch (const std::exception&) {
            // The post is still appended below without a text, which keeps the result in step with
            // the input.
            d.text.reset();
        }
        out.push_back(std::move(d));
    }
    return out;
}

bool has_blob(Node& node, const types::BlobId& cid) { return node.blob_store->has(cid); }

}  // namespace nimbrel::node
