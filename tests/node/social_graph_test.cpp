// People who add each other by network id: a node's default persona stands
// for its network id. Whole nodes on 127.0.0.x pull from each other; what the
// puller records of the serving node's persona, what its feed then shows,
// how sync times move, and a circle's key taking effect as it arrives.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/node/post_create.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "node/support/nodes_fixture.hpp"

namespace nimbrel::node::test {
namespace {

using types::NodeId;
using types::PostId;
using types::VisibilityIntent;

class SocialGraphTest : public NodesTest {
protected:
    PostId post_as(TestNode& n, const NodeId& persona, const std::string& text,
                   VisibilityIntent intent = {VisibilityIntent::Public{}}) {
        return run(create_post_as(*n.node, persona, text, std::move(intent), {})).id;
    }

    void pull(TestNode& from, TestNode& to) { run(network::pull_from_peer(from.net(), to->node_id)); }

    void follow(TestNode& n, const NodeId& id) { in_db(n, [&](storage::Storage& db) { db.add_follow(id); }); }

    std::optional<NodeId> persona_of(TestNode& n, const NodeId& node) {
        return in_db(n, [&](storage::Storage& db) { return storage::get_followed_persona(db.db(), node); });
    }

    std::vector<std::string> feed_texts(TestNode& n) {
        auto items = in_db(n, [](storage::Storage& db) { return db.get_feed(); });
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.post.content);
        return out;
    }

    NodeId add_persona(TestNode& n, const std::string& name) {
        crypto::Seed seed;
        randombytes_buf(seed.data(), seed.size());
        types::PostingIdentity p;
        p.node_id = crypto::public_key_from_seed(seed);
        p.secret_seed = seed;
        p.display_name = name;
        in_db(n, [&](storage::Storage& db) { db.upsert_posting_identity(p); });
        crypto::wipe(seed);
        crypto::wipe(p.secret_seed);
        return p.node_id;
    }

    void make_default(TestNode& n, const NodeId& persona) {
        in_db(n, [&](storage::Storage& db) { db.set_default_posting_id(persona); });
    }

    std::uint64_t last_sync(TestNode& n, const NodeId& id) {
        for (const auto& [node, time] : in_db(n, [](storage::Storage& db) { return db.get_follows_with_last_sync(); })) {
            if (node == id) return time;
        }
        return 0;
    }
};

TEST_F(SocialGraphTest, APullFromAFollowedNodeRecordsItsDefaultPersonaAndItsPostsReachTheFeed) {
    auto& a = add_node();
    auto& b = add_node();
    link(a, b);
    const NodeId b_default = b->default_posting_id;
    const NodeId b_second = add_persona(b, "second");
    post_as(b, b_default, "from b's default persona");
    post_as(b, b_second, "from b's second persona");

    follow(a, b->node_id);
    advance(std::chrono::seconds(5));
    pull(a, b);

    EXPECT_EQ(persona_of(a, b->node_id), b_default);
    EXPECT_EQ(log.count("Persona of followed node recorded"), 1u);
    EXPECT_EQ(feed_texts(a), (std::vector<std::string>{"from b's default persona"}));
    // The persona's post moved the followed node's sync time, so the pull
    // cycle does not see it as stale.
    EXPECT_EQ(last_sync(a, b->node_id), clock->now_ms());
    const auto stale = in_db(a, [](storage::Storage& db) { return db.get_stale_follows(14'400'000); });
    EXPECT_EQ(std::count(stale.begin(), stale.end(), b->node_id), 0);

    // The next pull asks for the persona by name, from the node's sync time,
    // and records nothing new.
    post_as(b, b_default, "second post");
    pull(a, b);
    EXPECT_EQ(log.count("Persona of followed node recorded"), 1u);
    EXPECT_EQ(log.count("Persona of followed node changed"), 0u);
    EXPECT_EQ(feed_texts(a).size(), 2u);

    // Unfollowing the node forgets its persona, and the feed no longer shows it.
    in_db(a, [&](storage::Storage& db) { db.remove_follow(b->node_id); });
    EXPECT_FALSE(persona_of(a, b->node_id).has_value());
    EXPECT_TRUE(feed_texts(a).empty());
}

TEST_F(SocialGraphTest, OnlyTheFollowedNodeItselfRecordsItsPersonaAndALaterOneReplacesIt) {
    auto& a = add_node();
    auto& n = add_node();
    auto& m = add_node();
    link(a, n);
    link(a, m);
    const NodeId n_default = n->default_posting_id;
    post_as(n, n_default, "n's post");
    // m holds n's persona's post and, hostile, serves it as its own default
    // persona's; a follows n only.
    const auto posts = in_db(n, [](storage::Storage& db) { return db.list_posts_page(std::nullopt, 100); });
    in_db(m, [&](storage::Storage& db) {
        for (const auto& item : posts) db.store_post(item.id, item.post);
        db.set_default_posting_id(n_default);
    });
    follow(a, n->node_id);
    pull(a, m);
    EXPECT_FALSE(persona_of(a, n->node_id).has_value());
    EXPECT_FALSE(persona_of(a, m->node_id).has_value());
    EXPECT_EQ(log.count("Persona of followed node"), 0u);

    pull(a, n);
    EXPECT_EQ(persona_of(a, n->node_id), n_default);

    // n's default changes: the next pull serves the new persona's posts
    // unasked, and that persona replaces the first; the feed shows the
    // followed node's current persona only.
    const NodeId n_other = add_persona(n, "other");
    make_default(n, n_other);
    advance(std::chrono::seconds(5));
    post_as(n, n_other, "n's other persona");
    pull(a, n);
    EXPECT_EQ(persona_of(a, n->node_id), n_other);
    EXPECT_EQ(log.count("Persona of followed node changed"), 1u);
    EXPECT_EQ(feed_texts(a), (std::vector<std::string>{"n's other persona"}));
}

TEST_F(SocialGraphTest, ACirclesKeyAddressedToTheNetworkIdTakesEffectWithThePullThatBringsIt) {
    auto& a = add_node();
    auto& b = add_node();
    link(b, a);
    const NodeId admin = a->default_posting_id;
    // a's circle "friends" with b's network id as its member, the key
    // distributed to it, and a post to the circle.
    in_db(a, [&](storage::Storage& db) {
        db.create_circle("friends");
        db.add_circle_member("friends", b->node_id);
        auto pair = crypto::generate_group_keypair();
        types::GroupKeyRecord record;
        record.group_id = crypto::compute_group_id(pair.public_key);
        record.circle_name = "friends";
        record.epoch = 1;
        record.group_public_key = pair.public_key;
        record.admin = admin;
        record.created_at = static_cast<std::int64_t>(clock->now_ms());
        db.create_group_key(record, pair.seed);
        db.store_group_seed(record.group_id, 1, pair.seed);
        crypto::Seed secret = a->default_posting_secret;
        const std::vector<NodeId> to{b->node_id};
        auto dist = group_key_distribution::build_distribution_post(admin, secret, record, pair.seed, to);
        db.store_post_with_intent(dist.post_id, dist.post, dist.visibility,
                                  VisibilityIntent{VisibilityIntent::GroupKeyDistribute{}});
        crypto::wipe(secret);
        crypto::wipe(pair.seed);
    });
    advance(std::chrono::seconds(1));
    const PostId circle_post = post_as(a, admin, "for the circle", {VisibilityIntent::Circle{"friends"}});

    follow(b, a->node_id);
    pull(b, a);

    auto openers = run(own_openers(*b.node));
    const auto identities = as_identities(openers);
    const auto read = in_db(b, [&](storage::Storage& db) {
        auto stored = db.get_post_with_visibility(circle_post);
        EXPECT_TRUE(stored.has_value());
        std::vector<storage::PostListItem> items;
        if (stored) items.push_back({circle_post, stored->first, stored->second});
        return decrypt_posts(items, db.get_all_group_seeds_map(), identities);
    });
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].text, std::optional<std::string>("for the circle"));
}

}  // namespace
}  // namespace nimbrel::node::test
