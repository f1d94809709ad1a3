// The test node's circle commands: a circle with its group key, members
// added (the key wrapped and distributed to them) and removed (a new epoch
// for those who stay), and the held key distributions applied.
#include <algorithm>
#include <string>
#include <vector>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;
using types::PostId;

std::vector<NodeId> own_ids(const node::Node& n, storage::Storage& db) {
    std::vector<NodeId> ids{n.node_id};
    for (const auto& p : db.list_posting_identities()) ids.push_back(p.node_id);
    return ids;
}

asio::awaitable<json> cmd_circle_create(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    // The circle and its first group key at epoch 1, administered by the
    // default persona (which authors and signs the key distributions).
    const std::string circle = text_arg(cmd, "name");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    db->create_circle(circle);
    auto pair = crypto::generate_group_keypair();
    crypto::Wiped wipe(pair.seed);
    types::GroupKeyRecord record;
    record.group_id = crypto::compute_group_id(pair.public_key);
    record.circle_name = circle;
    record.epoch = 1;
    record.group_public_key = pair.public_key;
    record.admin = n.default_posting_id;
    record.created_at = static_cast<std::int64_t>(n.clock->now_ms());
    db->create_group_key(record, pair.seed);
    db->store_group_seed(record.group_id, 1, pair.seed);
    crypto::Seed secret = n.default_posting_secret;
    crypto::Wiped wipe_secret(secret);
    auto own = crypto::wrap_group_key_for_member(secret, n.default_posting_id, pair.seed);
    db->store_group_member_key(record.group_id, {n.default_posting_id, 1, std::move(own)});
    co_return json{{"group_id", hex(record.group_id)}};
}

asio::awaitable<json> cmd_circle_add(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    const std::string circle = text_arg(cmd, "name");
    const NodeId member = id_arg(cmd, "member");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    db->add_circle_member(circle, member);
    const auto ids = own_ids(n, *db);
    auto record = db->get_group_key_by_circle(circle, ids);
    if (!record) co_return json{{"distributed", false}};
    auto seed = db->get_group_seed(record->group_id, record->epoch);
    if (!seed) co_return json{{"distributed", false}};
    crypto::Seed group_seed = *seed;
    crypto::Wiped wipe_group(group_seed);
    crypto::Seed secret = n.default_posting_secret;
    crypto::Wiped wipe_secret(secret);
    db->store_group_member_key(record->group_id,
                               {member, record->epoch, crypto::wrap_group_key_for_member(secret, member, group_seed)});
    const std::vector<NodeId> to{member};
    auto dist = group_key_distribution::build_distribution_post(n.default_posting_id, secret, *record, group_seed, to);
    db->store_post_with_intent(dist.post_id, dist.post, dist.visibility,
                               types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
    co_return json{{"distributed", true}, {"epoch", record->epoch}, {"distribution_post_id", hex(dist.post_id)}};
}

asio::awaitable<json> cmd_circle_remove(const NodeRef& node, const json& cmd) {
    node::Node& n = *node;
    // The member out, then a new epoch whose seed only those who stay get.
    const std::string circle = text_arg(cmd, "name");
    const NodeId member = id_arg(cmd, "member");
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    db->remove_circle_member(circle, member);
    const auto ids = own_ids(n, *db);
    auto record = db->get_group_key_by_circle(circle, ids);
    if (!record) co_return json{{"rotated", false}};
    auto members = db->get_circle_members(circle);
    if (std::find(members.begin(), members.end(), n.default_posting_id) == members.end()) {
        members.push_back(n.default_posting_id);
    }
    crypto::Seed secret = n.default_posting_secret;
    crypto::Wiped wipe_secret(secret);
    auto rotated = crypto::rotate_group_key(secret, record->epoch, members);
    crypto::Wiped wipe_rotated(rotated.seed);
    db->update_group_epoch(record->group_id, rotated.epoch, rotated.public_key, rotated.seed);
    db->store_group_seed(record->group_id, rotated.epoch, rotated.seed);
    std::vector<NodeId> recipients;
    for (const auto& k : rotated.member_keys) {
        db->store_group_member_key(record->group_id, k);
        if (k.member != n.default_posting_id) recipients.push_back(k.member);
    }
    json j{{"rotated", true}, {"epoch", rotated.epoch}};
    if (!recipients.empty()) {
        types::GroupKeyRecord next = *record;
        next.epoch = rotated.epoch;
        next.group_public_key = rotated.public_key;
        auto dist =
            group_key_distribution::build_distribution_post(n.default_posting_id, secret, next, rotated.seed, recipients);
        db->store_post_with_intent(dist.post_id, dist.post, dist.visibility,
                                   types::VisibilityIntent{types::VisibilityIntent::GroupKeyDistribute{}});
        j["distribution_post_id"] = hex(dist.post_id);
    }
    co_return j;
}

asio::awaitable<json> cmd_keys(const NodeRef& node, const json&) {
    node::Node& n = *node;
    // Applies the held key-distribution posts, as the node's sync does.
    auto getting = n.storage->get();
    auto db = co_await std::move(getting);
    auto identities = db->list_posting_identities();
    const std::size_t applied = group_key_distribution::process_pending(*db, identities);
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    co_return json{{"applied", applied}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("circle_create", cmd_circle_create);
    table.add("circle_add", cmd_circle_add);
    table.add("circle_remove", cmd_circle_remove);
    table.add("keys", cmd_keys);
});

}  // namespace

}  // namespace nimbrel::e2e
