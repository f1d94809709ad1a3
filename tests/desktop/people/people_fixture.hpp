// The people and circle command tests: the command fixture's node with a
// circle set up as creating one leaves it (the record with the network id
// as admin at epoch 1, its seed, our own member key), members with keys of
// their own, readers of the group-key rows and distribution posts, a
// trigger that makes a table refuse writes, and the node's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/point_check.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "node/support/nodes_fixture.hpp"
#include "posts/post_fixture.hpp"

namespace nimbrel::desktop::testing::people {

using posts::Author;
using posts::hex;
using posts::make_author;
using posts::with_db;
using types::NodeId;

struct Circle {
    std::string name;
    types::GroupId group{};
    crypto::Seed seed{};  // of epoch 1
};

// What creating a circle leaves.
inline Circle make_circle(CommandFixture& f, const std::string& name, std::optional<NodeId> admin = std::nullopt) {
    node::Node& n = *f.node();
    const auto pair = crypto::generate_group_keypair();
    Circle c{name, crypto::compute_group_id(pair.public_key), pair.seed};
    types::GroupKeyRecord record;
    record.group_id = c.group;
    record.circle_name = name;
    record.epoch = 1;
    record.group_public_key = pair.public_key;
    record.admin = admin.value_or(n.node_id);
    record.created_at = static_cast<std::int64_t>(n.clock->now_ms());
    with_db(f, [&](storage::Storage& db) {
        db.create_circle(name);
        db.create_group_key(record, pair.seed);
        db.store_group_seed(c.group, 1, pair.seed);
        db.store_group_member_key(
            c.group, {n.node_id, 1, crypto::wrap_group_key_for_member(n.default_posting_secret, n.node_id, pair.seed)});
        return 0;
    });
    return c;
}

inline std::optional<types::GroupKeyRecord> group_record(CommandFixture& f, const types::GroupId& group) {
    return with_db(f, [&](storage::Storage& db) { return db.get_group_key(group); });
}

// Epochs with a stored seed, in order.
inline std::vector<std::uint64_t> seed_epochs(CommandFixture& f, const types::GroupId& group) {
    return with_db(f, [&](storage::Storage& db) {
        std::vector<std::uint64_t> out;
        auto st = db.db().prepare("SELECT epoch FROM group_seeds WHERE group_id = ?1 ORDER BY epoch");
        st.bind(1, group);
        while (st.step()) out.push_back(st.u64(0));
        return out;
    });
}

inline std::vector<NodeId> key_members(CommandFixture& f, const types::GroupId& group, std::uint64_t epoch) {
    auto keys = with_db(f, [&](storage::Storage& db) { return db.get_group_member_keys(group, epoch); });
    std::vector<NodeId> out;
    for (const auto& k : keys) out.push_back(k.member);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<NodeId> members_of(CommandFixture& f, const std::string& circle) {
    auto m = with_db(f, [&](storage::Storage& db) { return db.get_circle_members(circle); });
    std::sort(m.begin(), m.end());
    return m;
}

inline std::vector<NodeId> sorted(std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct Distribution {
    types::PostId id{};
    types::Post post;
    types::PostVisibility visibility;
    std::vector<NodeId> recipients;  // sorted
};

// Every stored key-distribution post, oldest first.
inline std::vector<Distribution> distributions(CommandFixture& f) {
    return with_db(f, [](storage::Storage& db) {
        std::vector<Distribution> out;
        for (const auto& id : db.list_post_ids()) {
            auto intent = db.get_post_intent(id);
            if (!intent || !std::holds_alternative<types::VisibilityIntent::GroupKeyDistribute>(intent->value))
                continue;
            auto stored = db.get_post_with_visibility(id);
            if (!stored) continue;
            Distribution d{id, stored->first, stored->second, {}};
            if (auto* enc = std::get_if<types::PostVisibility::Encrypted>(&d.visibility.value)) {
                for (const auto& w : enc->recipients) d.recipients.push_back(w.recipient);
            }
            std::sort(d.recipients.begin(), d.recipients.end());
            out.push_back(std::move(d));
        }
        std::sort(out.begin(), out.end(),
                  [](const Distribution& a, const Distribution& b) { return a.post.timestamp_ms < b.post.timestamp_ms; });
        return out;
    });
}

// The content `reader` opens from a distribution post, if any.
inline std::optional<group_key_distribution::GroupKeyDistributionContent> open_as(const Distribution& d,
                                                                                  const Author& reader) {
    const group_key_distribution::IdentityKey key{reader.id, reader.seed};
    return group_key_distribution::read_distribution_post(d.post, d.visibility, std::span(&key, 1));
}

inline Json member_args(const std::string& circle, const NodeId& id) {
    return {{"circleName", circle}, {"nodeIdHex", hex(id)}};
}

// Every insert into `table` fails with "refused" while `when` (an SQL
// condition on NEW) holds.
inline void refuse_inserts(CommandFixture& f, const std::string& table, const std::string& when = "1") {
    with_db(f, [&](storage::Storage& db) {
        db.db().exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " + when +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        return 0;
    });
}


}  // namespace nimbrel::desktop::testing::people
