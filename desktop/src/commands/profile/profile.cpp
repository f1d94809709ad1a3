// The node's two own profiles as the page edits them: set_display_name and
// set_profile publish the posting profile (a signed profile post of the
// default persona), get_public_visible, set_public_visible and set_anchors
// read and rewrite the network profile.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/network_profile.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/profile_post.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::profile {

namespace asio = boost::asio;

namespace {

records::ProfileDto to_dto(const types::PublicProfile& p) { return {p.node_id, p.display_name, p.bio, p.anchors}; }

asio::awaitable<records::ProfileDto> publish(NodeHandle& state, std::string name, std::string bio) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto setting = node::set_profile(*node, std::move(name), std::move(bio));
    co_return to_dto(co_await std::move(setting));
}

// Setting the name alone publishes an empty bio.
asio::awaitable<records::ProfileDto> set_display_name(NodeHandle& state, std::string name) {
    return publish(state, std::move(name), std::string());
}

asio::awaitable<records::ProfileDto> set_profile(NodeHandle& state, std::string name, std::string bio) {
    return publish(state, std::move(name), std::move(bio));
}

asio::awaitable<bool> get_public_visible(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = node::get_public_visible(*node);
    co_return co_await std::move(reading);
}

asio::awaitable<void> set_public_visible(NodeHandle& state, bool visible) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto setting = node::set_public_visible(*node, visible);
    co_await std::move(setting);
}

asio::awaitable<records::ProfileDto> set_anchors(NodeHandle& state, std::vector<std::string> anchors) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Every text is read before anything is stored.
    std::vector<types::NodeId> ids;
    ids.reserve(anchors.size());
    for (const auto& text : anchors) ids.push_back(parse_node_id(text));
    auto setting = node::set_anchors(*node, std::move(ids));
    co_return to_dto(co_await std::move(setting));
}

const Linked bound_set_display_name("set_display_name", &set_display_name);
const Linked bound_set_profile("set_profile", &set_profile);
const Linked bound_get_public_visible("get_public_visible", &get_public_visible);
const Linked bound_set_public_visible("set_public_visible", &set_public_visible);
const Linked bound_set_anchors("set_anchors", &set_anchors);

}  // namespace

}  // namespace nimbrel::desktop::commands::profile
