// The test node's social commands: the feed as this node shows it (followed
// authors and the recorded personas of followed nodes) and the persona
// recorded for a followed node.
#include <string>
#include <vector>

#include "command_args.hpp"
#include "command_table.hpp"
#include "nimbrel/node/post_blobs.hpp"
#include "nimbrel/storage/followed_personas.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::e2e {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using types::NodeId;

asio::awaitable<json> cmd_feed(const NodeRef& node, const json&) {
    node::Node& n = *node;
    std::vector<storage::PostListItem> items;
    node::GroupSeedMap seeds;
    {
        auto getting = n.storage->get();
        auto db = co_await std::move(getting);
        items = db->get_feed();
        seeds = db->get_all_group_seeds_map();
    }
    auto listing = node::own_openers(n);
    const auto openers = co_await std::move(listing);
    auto identities = node::as_identities(openers);
    json list = json::array();
    for (const auto& item : node::decrypt_posts(std::move(items), seeds, identities)) {
        list.push_back(json{{"post_id", hex(item.id)},
                            {"author", hex(item.post.author)},
                            {"text", item.text ? *item.text : item.post.content}});
    }
    for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    co_return json{{"posts", list}};
}

asio::awaitable<json> cmd_persona_of(const NodeRef& node, const json& cmd) {
    auto getting = node->storage->get();
    auto db = co_await std::move(getting);
    const auto persona = storage::get_followed_persona(db->db(), id_arg(cmd, "id"));
    if (!persona) co_return json{{"found", false}};
    co_return json{{"found", true}, {"persona", hex(*persona)}};
}

const CommandRegistration registration([](CommandTable& table) {
    table.add("feed", cmd_feed);
    table.add("persona_of", cmd_persona_of);
});

}  // namespace

}  // namespace nimbrel::e2e
