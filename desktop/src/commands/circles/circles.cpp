// The circle commands of this group: create_circle (a circle with a fresh
// group key), list_circles, delete_circle_profile and revoke_circle_access
// (a removed member taken out of our past posts for the circle).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/circles/circle_profile_delete.hpp"
#include "nimbrel/node/circles/create_circle.hpp"
#include "nimbrel/node/circles/revoke.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::circles {

namespace asio = boost::asio;

namespace {

// The answer names no members, whatever the circle holds.
asio::awaitable<records::CircleDto> create_circle(NodeHandle& state, std::string name) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // `name` is still needed for the answer, so it is passed here without a move and given away
    // only after the creation has finished. If the creation throws, no answer is built.
    auto creating = node::create_circle(*node, name);
    co_await std::move(creating);
    // The time is the node's clock read after the creation, not a value read back from storage.
    co_return records::CircleDto{std::move(name), {}, node->clock->now_ms()};
}

asio::awaitable<std::vector<records::CircleDto>> list_circles(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    std::vector<types::Circle> circles;
    {
        // The inner scope ends the hold on the database as soon as the circles are read, before
        // the answer is built.
        auto borrowing = node->storage->get();
        auto db = co_await std::move(borrowing);
        circles = db->list_circles();
    }
    std::vector<records::CircleDto> out;
    out.reserve(circles.size());
    for (auto& c : circles) {
        // `circles` is a local copy used for nothing else, so names and member lists are moved out
        // of it.
        out.push_back({std::move(c.name), std::move(c.members), static_cast<std::uint64_t>(c.created_at)});
    }
    co_return out;
}

asio::awaitable<void> delete_circle_profile(NodeHandle& state, std::string circle_name) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto deleting = node::delete_circle_profile(*node, std::move(circle_name));
    co_await std::move(deleting);
}

asio::awaitable<std::uint64_t> revoke_circle_access(NodeHandle& state, std::string circle_name,
                                                    std::string node_id_hex, std::optional<std::string> mode) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto target = parse_node_id(node_id_hex);
    // An absent mode is passed as a null pointer, leaving the choice to `revoke_mode_of`. When
    // present, the pointer refers to the coroutine's own parameter, which lives until the
    // coroutine ends.
    auto revoking = node::revoke_circle_access(*node, std::move(circle_name), target,
                                               node::revoke_mode_of(mode ? &*mode : nullptr));
    co_return co_await std::move(revoking);
}

// These objects only queue the bindings; a mismatch with the table shows when `bind_linked` runs.
// For `revoke_circle_access` the row must declare the node, two texts and an optional text, in
// that order, with an unsigned 64-bit result.
const Linked bound_create_circle("create_circle", &create_circle);
const Linked bound_list_circles("list_circles", &list_circles);
const Linked bound_delete_circle_profile("delete_circle_profile", &delete_circle_profile);
const Linked bound_revoke_circle_access("revoke_circle_access", &revoke_circle_access);

}  // namespace

}  // namespace nimbrel::desktop::commands::circles
