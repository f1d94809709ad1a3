// The circle commands of the People view: deleting a circle, adding and
// removing a member, and this node's profile for a circle.
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "commands/ids.hpp"
#include "nimbrel/node/circles/circle_profile.hpp"
#include "nimbrel/node/circles/membership.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"
#include "records/people.hpp"

namespace nimbrel::desktop::commands::people {

namespace asio = boost::asio;

namespace {

// Bio, circle_name and display_name sit side by side and are matched by position alone, so this
// order must follow the record's field order; two of them swapped would still compile.
records::CircleProfileObject to_object(types::CircleProfile p) {
    return {p.avatar_cid, std::move(p.bio), std::move(p.circle_name), std::move(p.display_name), p.updated_at};
}

// The local node stays in the coroutine's frame until the deletion has finished; the call below
// holds a reference to it while suspended.
asio::awaitable<void> delete_circle(NodeHandle& state, std::string name) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto deleting = node::delete_circle(*node, std::move(name));
    co_await std::move(deleting);
}

asio::awaitable<void> add_circle_member(NodeHandle& state, std::string circle_name, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Parsed before the membership call is built, so an id that does not parse leaves the circle
    // as it was.
    const types::NodeId member = parse_node_id(node_id_hex);
    auto adding = node::add_to_circle(*node, std::move(circle_name), member);
    co_await std::move(adding);
}

asio::awaitable<void> remove_circle_member(NodeHandle& state, std::string circle_name, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Same order as in add_circle_member: a bad id ends the command before the circle is touched.
    const types::NodeId member = parse_node_id(node_id_hex);
    auto removing = node::remove_from_circle(*node, std::move(circle_name), member);
    co_await std::move(removing);
}

asio::awaitable<records::CircleProfileObject> set_circle_profile(NodeHandle& state, std::string circle_name,
                                                                 std::string display_name, std::string bio,
                                                                 std::optional<std::string> avatar_cid) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    // Stays empty when the page sends no avatar_cid. An empty text is not the same as none: it
    // cannot yield 32 bytes, so it fails.
    std::optional<types::BlobId> avatar;
    if (avatar_cid) {
        const auto bytes = util::hex_decode_or_fail(*avatar_cid);
        // Must come before the copy, which writes as many bytes as were decoded. 64 hexadecimal
        // digits give 32 bytes and pass; 66 give 33, which would run past the end of the id.
        if (bytes.size() != 32) throw Error("avatar_cid must be 32 bytes");
        avatar.emplace();
        std::copy(bytes.begin(), bytes.end(), avatar->begin());
    }
    auto setting = node::set_circle_profile(*node, std::move(circle_name), std::move(display_name), std::move(bio),
                                            avatar);
    // The answer is built from the profile the node hands back, not from the arguments, so
    // updated_at is the node's value.
    co_return to_object(co_await std::move(setting));
}

asio::awaitable<std::optional<records::CircleProfileObject>> get_circle_profile(NodeHandle& state,
                                                                                std::string circle_name) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto reading = node::get_circle_profile(*node, std::move(circle_name));
    auto profile = co_await std::move(reading);
    // A circle without a profile is an ordinary empty answer, not an error; the dereference below
    // depends on this test.
    if (!profile) co_return std::nullopt;
    co_return to_object(std::move(*profile));
}

const Linked bound_delete_circle("delete_circle", &delete_circle);
const Linked bound_add_circle_member("add_circle_member", &add_circle_member);
const Linked bound_remove_circle_member("remove_circle_member", &remove_circle_member);
const Linked bound_set_circle_profile("set_circle_profile", &set_circle_profile);
const Linked bound_get_circle_profile("get_circle_profile", &get_circle_profile);

}  // namespace

}  // namespace nimbrel::desktop::commands::people
