// Stored posts for the post command tests, written straight into the
// fixture node's database: authors with keys of their own, public,
// encrypted and circle posts with any time and intent, reactions, comments
// and raw edits of stored columns.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <sodium.h>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/post_encryption.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/types/intent.hpp"
#include "records/posts.hpp"
#include "support/command_fixture.hpp"

namespace nimbrel::desktop::testing::posts {

namespace asio = boost::asio;
using types::NodeId;
using types::PostId;
using types::PostVisibility;
using types::VisibilityIntent;

// Builds posts, reactions and comments and writes them to the node's database through with_db,
// past the commands and their checks. make_author and make_group supply real keys, so the
// encrypted posts can truly be opened or not, depending on who holds which key. The store_*
// helpers for public, encrypted and circle posts differ in how they make content and visibility,
// and all end in store_post, which returns what was stored so that a test can build its
// expectations from it.
struct Author {
    NodeId id{};
    crypto::Seed seed{};
};

inline Author make_author() {
    Author a;
    randombytes_buf(a.seed.data(), a.seed.size());
    a.id = crypto::public_key_from_seed(a.seed);
    return a;
}

inline types::Id32 random_id() {
    types::Id32 id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

inline std::string hex(const types::Id32& id) { return types::id_to_hex(id); }

// `fn` on one pooled connection of the fixture's node, on its run time.
template <class F>
auto with_db(CommandFixture& f, F fn) {
    using R = decltype(fn(std::declval<storage::Storage&>()));
    // The lambda captures nothing and takes its inputs as parameters: those are copied into the
    // coroutine's frame, whereas captures would live in the temporary closure and could be gone
    // when the coroutine resumes.
    return f.run([](node::Node* n, F fn) -> asio::awaitable<R> {
        auto getting = n->storage->get();
        auto db = co_await std::move(getting);
        co_return fn(*db);
    }(f.node().get(), std::move(fn)));
}

// Wraps one alternative, such as Direct or Circle, in a VisibilityIntent, so that callers can
// build one within an expression.
template <class K>
VisibilityIntent intent_of(K kind) {
    VisibilityIntent i;
    i.value = std::move(kind);
    return i;
}

struct StoredPost {
    PostId id{};
    types::Post post;
    PostVisibility visibility;
};

// Stored with `intent`, or without any when none is given.
inline StoredPost store_post(CommandFixture& f, const NodeId& author, std::uint64_t ts, std::string content,
                             PostVisibility visibility, std::optional<VisibilityIntent> intent,
                             std::vector<types::Attachment> attachments = {}) {
    StoredPost s;
    // The id is random and not derived from the post, so posts with equal content and author still
    // get rows of their own.
    s.id = random_id();
    s.post.author = author;
    s.post.content = std::move(content);
    s.post.timestamp_ms = ts;
    s.post.attachments = std::move(attachments);
    s.visibility = std::move(visibility);
    with_db(f, [&](storage::Storage& db) {
        // The second branch stores the post without handing over an intent, which is how a test
        // gets a post whose intent is missing.
        if (intent) db.store_post_with_intent(s.id, s.post, s.visibility, *intent);
        else db.store_post_with_visibility(s.id, s.post, s.visibility);
        return 0;
    });
    return s;
}

// Leaving `i` out gives a public intent; passing std::nullopt explicitly gives a post with no
// intent at all.
inline StoredPost store_public(CommandFixture& f, const NodeId& author, std::uint64_t ts, std::string content,
                               std::optional<VisibilityIntent> i = intent_of(VisibilityIntent::Public{})) {
    return store_post(f, author, ts, std::move(content), PostVisibility{PostVisibility::Public{}}, std::move(i));
}

// Encrypted by `author` for `recipients` (and the author).
inline StoredPost store_encrypted(CommandFixture& f, const Author& author, std::uint64_t ts, const std::string& text,
                                  const std::vector<NodeId>& recipients,
                                  std::optional<VisibilityIntent> i = std::nullopt) {
    auto enc = crypto::encrypt_post(text, author.seed, author.id, recipients);
    // Here std::nullopt means the default, a Direct intent naming the recipients, so unlike
    // store_public this helper can't store a post without an intent.
    if (!i) i = intent_of(VisibilityIntent::Direct{recipients});
    return store_post(f, author.id, ts, enc.content, PostVisibility{PostVisibility::Encrypted{enc.recipients}},
                      std::move(i));
}

struct Group {
    crypto::GroupKeypair keys;
    types::GroupId id{};
};

inline Group make_group() {
    Group g;
    g.keys = crypto::generate_group_keypair();
    g.id = crypto::compute_group_id(g.keys.public_key);
    return g;
}

// Holds the group's seed for epoch 1, so its posts open here.
inline void hold_group_seed(CommandFixture& f, const Group& g) {
    // The epoch must match the 1 that store_group_post writes into the visibility, or the seed
    // would not belong to the post's epoch.
    with_db(f, [&](storage::Storage& db) {
        db.store_group_seed(g.id, 1, g.keys.seed);
        return 0;
    });
}

inline StoredPost store_group_post(CommandFixture& f, const NodeId& author, const Group& g, std::uint64_t ts,
                                   const std::string& text, std::string circle = "friends-circle") {
    // Only the group's keys take part in the encryption. `author` merely names who the row belongs
    // to, so a bare id is enough.
    auto enc = crypto::encrypt_post_for_group(text, g.keys.seed, g.keys.public_key);
    PostVisibility v{PostVisibility::GroupEncrypted{g.id, 1, enc.wrapped_cek}};
    return store_post(f, author, ts, enc.content, std::move(v), intent_of(VisibilityIntent::Circle{std::move(circle)}));
}

inline void react(CommandFixture& f, const NodeId& reactor, const PostId& post, const std::string& emoji,
                  std::uint64_t ts = 1000, bool withdrawn = false) {
    types::Reaction r;
    r.reactor = reactor;
    r.post_id = post;
    r.emoji = emoji;
    r.timestamp_ms = ts;
    // A withdrawn reaction stays a stored row with a deletion time just after its own; leaving it
    // out of the counts is up to the reader.
    if (withdrawn) r.deleted_at = ts + 1;
    with_db(f, [&](storage::Storage& db) {
        db.store_reaction(r);
        return 0;
    });
}

inline void comment(CommandFixture& f, const NodeId& author, const PostId& post, std::uint64_t ts,
                    bool deleted = false) {
    types::InlineComment c;
    c.author = author;
    c.post_id = post;
    c.content = "comment " + std::to_string(ts);
    c.timestamp_ms = ts;
    // Filler of 64 bytes, not a signature over the comment, so such a comment suits tests that
    // count stored rows but none that verify them.
    c.signature.assign(64, 1);
    if (deleted) c.deleted_at = ts + 1;
    with_db(f, [&](storage::Storage& db) {
        db.store_comment(c);
        return 0;
    });
}

// A raw change of stored columns (`sql` with the post id as ?1).
inline void edit_post_row(CommandFixture& f, const PostId& id, const std::string& sql) {
    with_db(f, [&](storage::Storage& db) {
        // The statement must contain ?1, since the post id is bound to it; anything else it needs
        // has to be written into the text.
        auto st = db.db().prepare(sql);
        st.bind(1, id);
        st.exec();
        return 0;
    });
}

inline void follow(CommandFixture& f, const NodeId& id) {
    with_db(f, [&](storage::Storage& db) {
        db.add_follow(id);
        return 0;
    });
}

}  // namespace nimbrel::desktop::testing::posts
