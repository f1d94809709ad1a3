// The persona commands: list (the stored default marked), create, delete and
// choose the stored default. No answer carries a seed.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/binder.hpp"
#include "records/posts.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/personas.hpp"
#include "nimbrel/protocol/connect_string.hpp"

namespace nimbrel::desktop::commands::posts {

namespace asio = boost::asio;

namespace {

// The default mark comes from the caller, because it depends on the stored choice and not on the
// persona. The braces fill the record by position, so the order here must match its fields.
records::PostingIdentityDto to_dto(const node::PersonaInfo& p, bool is_default) {
    return {p.node_id, p.display_name, p.created_at, is_default};
}

// Reads the personas and the stored default in one answer from the node, then marks by comparing
// ids. The order of the node's list is kept.
asio::awaitable<std::vector<records::PostingIdentityDto>> list_posting_identities(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto listing = node::list_posting_identities(*node);
    const auto list = co_await std::move(listing);
    std::vector<records::PostingIdentityDto> out;
    out.reserve(list.personas.size());
    for (const auto& p : list.personas) {
        // With no stored default the first test fails and each mark is false; the optional isn't
        // dereferenced then.
        out.push_back(to_dto(p, list.stored_default && *list.stored_default == p.node_id));
    }
    co_return out;
}

asio::awaitable<records::PostingIdentityDto> create_posting_identity(NodeHandle& state, std::string display_name) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto creating = node::create_posting_identity(*node, std::move(display_name));
    // The mark is a fixed false: the stored default isn't looked up here. list_posting_identities
    // is the command that compares against it.
    co_return to_dto(co_await std::move(creating), false);
}

// The hex text becomes an id before the node is asked to delete. Nothing is caught here, so an
// exception from either step goes to the awaiting caller.
asio::awaitable<void> delete_posting_identity(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = protocol::parse_node_id_hex(node_id_hex);
    auto deleting = node::delete_posting_identity(*node, id);
    co_await std::move(deleting);
}

// Returns no record on success; a window that shows the default mark has to list the personas
// again to see it move.
asio::awaitable<void> set_default_posting_identity(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const auto id = protocol::parse_node_id_hex(node_id_hex);
    auto setting = node::set_default_posting_identity(*node, id);
    co_await std::move(setting);
}

// Each line pairs a command's name with its coroutine. The string is separate from the function's
// name, so renaming the function alone leaves the command's name as it was.
const Linked bound_list_posting_identities("list_posting_identities", &list_posting_identities);
const Linked bound_create_posting_identity("create_posting_identity", &create_posting_identity);
const Linked bound_delete_posting_identity("delete_posting_identity", &delete_posting_identity);
const Linked bound_set_default_posting_identity("set_default_posting_identity", &set_default_posting_identity);

}  // namespace

}  // namespace nimbrel::desktop::commands::posts
