/*
 * Turns a stored post into its public web link by reading the post with its visibility from the
 * node's database, refusing it unless public, and joining the base address with the two
 * hexadecimal ids.
 */
#include "nimbrel/node/share_link.hpp"

#include "nimbrel/node/node.hpp"
#include "nimbrel/storage/pool.hpp"

// The build sets it from its cache (NIMBREL_SHARE_BASE_URL).
#ifndef NIMBREL_SHARE_BASE_URL
#error "NIMBREL_SHARE_BASE_URL must be defined by the build"
#endif

namespace nimbrel::node {

std::string_view share_base_address() { return NIMBREL_SHARE_BASE_URL; }

std::string format_share_link(std::string_view base, const types::PostId& post_id, const types::NodeId& author) {
    std::string link;
    // The 132 covers the 4 characters of "/p/" and "/" plus 128 for the ids, 64 digits each, so
    // the appends need no second allocation.
    link.reserve(base.size() + 132);
    link.append(base);
    link.append("/p/");
    link.append(types::id_to_hex(post_id));
    link.push_back('/');
    link.append(types::id_to_hex(author));
    return link;
}

boost::asio::awaitable<std::optional<std::string>> share_link(Node& node, types::PostId post_id) {
    std::optional<std::pair<types::Post, types::PostVisibility>> stored;
    {
        // The inner scope gives up the database handle before the link is formed; only the
        // copied-out result is used afterwards.
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        stored = db->get_post_with_visibility(post_id);
    }
    // A missing post and a non-public one give the same answer, so the caller cannot tell them
    // apart.
    if (!stored || !stored->second.is_public()) co_return std::nullopt;
    co_return format_share_link(share_base_address(), post_id, stored->first.author);
}

}  // namespace nimbrel::node
