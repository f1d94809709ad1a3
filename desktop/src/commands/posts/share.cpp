// generate_share_link: the web address of a stored public post, formed by
// the node from the build's share base address; null for any other post.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/share_link.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<std::string>> generate_share_link(NodeHandle& state, std::string post_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto post_id = parse_node_id(post_id_hex);
    auto forming = node::share_link(*node, post_id);
    co_return co_await std::move(forming);
}

const Linked bound_generate_share_link("generate_share_link", &generate_share_link);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts
