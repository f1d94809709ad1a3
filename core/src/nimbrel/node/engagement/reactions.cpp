/*
 * Builds, signs, stores and publishes the default persona's reactions, and lists or counts those
 * held for a post. Adding and removing share one path: a single clock reading goes into the
 * record, its signature and the diff, the row is stored, and publish_engagement then sends it.
 * Listing also asks own_openers for the seeds of own identities, because private payloads are
 * sealed for the post's author.
 */
#include "nimbrel/node/engagement/reactions.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/crypto/slots.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/node/engagement/publish.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

using Op = types::BlobHeaderDiffOp;

// The keys are written by hand in a fixed order without spaces, so equal inputs give equal text.
// The reactor goes in as hex, and the time is the same one the reaction record carries.
std::string private_reaction_text(std::string_view emoji, const types::NodeId& reactor, std::uint64_t timestamp_ms) {
    json::Writer w;
    w.put('{');
    w.key("emoji");
    w.string(emoji);
    w.put(',');
    w.key("reactor");
    w.string(types::id_to_hex(reactor));
    w.put(',');
    w.key("timestamp_ms");
    w.unsigned_int(timestamp_ms);
    w.put('}');
    return std::move(w.out);
}

asio::awaitable<types::Reaction> react_to_post(Node& node, types::PostId post_id, std::string emoji,
                                               bool is_private) {
    const std::uint64_t now = node.clock->now_ms();
    types::Reaction reaction;
    reaction.reactor = node.default_posting_id;
    reaction.emoji = std::move(emoji);
    reaction.post_id = post_id;
    reaction.timestamp_ms = now;
    if (is_private) {
        std::optional<types::Post> post;
        {
            // Only the author is needed from the post, so this connection is released before
            // sealing and a second one is taken for the write.
            auto getting = node.storage->get();
            auto db = co_await std::move(getting);
            post = db->get_post(post_id);
        }
        // Without the post there is no author to seal for. Throwing here leaves nothing stored and
        // nothing published.
        if (!post) throw Error("post not found");
        const std::string text = private_reaction_text(reaction.emoji, reaction.reactor, now);
        // Sealing pairs the persona's secret with the author's id; get_reactions opens it from the
        // other side, with the author's seed and the reactor's id.
        reaction.encrypted_payload = crypto::encrypt_private_reaction(
            node.default_posting_secret, post->author,
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // This must use the `now` already in the record. A second clock reading could differ, and the
    // signature would then not match the record's own timestamp.
    reaction.signature = crypto::sign_reaction(node.default_posting_secret, reaction.reactor, post_id,
                                               reaction.emoji, now);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->store_reaction(reaction);
    }
    auto publishing = publish_engagement(node, post_id, Op{Op::Box<Op::AddReaction>(Op::AddReaction{reaction})}, now);
    co_await std::move(publishing);
    co_return reaction;
}

asio::awaitable<void> remove_reaction(Node& node, types::PostId post_id, std::string emoji) {
    const std::uint64_t now = node.clock->now_ms();
    types::Reaction tombstone;
    tombstone.reactor = node.default_posting_id;
    tombstone.emoji = std::move(emoji);
    tombstone.post_id = post_id;
    tombstone.timestamp_ms = now;
    // The deletion time equals the signed timestamp, so the take-back is dated by the moment of
    // removal and not by the original reaction, which is not looked up.
    tombstone.deleted_at = now;
    tombstone.signature = crypto::sign_reaction(node.default_posting_secret, tombstone.reactor, post_id,
                                                tombstone.emoji, now);
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        db->store_reaction(tombstone);
    }
    // The tombstone travels as AddReaction like a live reaction; deleted_at is what tells the two
    // apart.
    auto publishing =
        publish_engagement(node, post_id, Op{Op::Box<Op::AddReaction>(Op::AddReaction{std::move(tombstone)})}, now);
    co_await std::move(publishing);
}

asio::awaitable<std::vector<types::Reaction>> get_reactions(Node& node, types::PostId post_id) {
    std::vector<types::Reaction> reactions;
    std::optional<types::Post> post;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        reactions = db->get_reactions(post_id);
        post = db->get_post(post_id);
    }
    // An unknown post has no known author, so no seed can be chosen and the payloads are returned
    // as stored.
    if (!post) co_return reactions;
    auto listing = own_openers(node);
    const auto openers = co_await std::move(listing);
    const Opener* author = nullptr;
    // Points into `openers`, which therefore has to outlive the decryption loop below.
    for (const auto& o : openers) {
        if (o.id == post->author) {
            author = &o;
            break;
        }
    }
    if (author == nullptr) co_return reactions;
    for (auto& r : reactions) {
        if (!r.encrypted_payload) continue;
        try {
            // Replaces the payload in the returned list only; the stored row stays sealed. The try
            // block sits inside the loop so that one payload that fails does not stop the later
            // ones from being opened.
            r.encrypted_payload = crypto::decrypt_private_reaction(author->seed, r.reactor, *r.encrypted_payload);
        } catch (const std::exception&) {
            // Stays sealed: it was not made for this author.
        }
    }
    co_return reactions;
}

asio::awaitable<std::vector<storage::ReactionCount>> get_reaction_counts(Node& node, types::PostId post_id) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    co_return db->get_reaction_counts(post_id, node.default_posting_id);
}

}  // namespace nimbrel::node
