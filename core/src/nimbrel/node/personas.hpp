// The installation's posting identities as the persona commands see them:
// listing with the stored default marked, creating one (its row and its
// follow together), deleting one and choosing the stored default. No seed
// ever leaves these operations; the running node keeps the default it was
// opened with. Also the plain creation of a post as the running default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/node/post_create.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

// A persona without its secret.
struct PersonaInfo {
    types::NodeId node_id{};
    std::string display_name;
    std::uint64_t created_at = 0;
    bool operator==(const PersonaInfo&) const = default;
};

struct PersonaList {
    std::vector<PersonaInfo> personas;    // oldest first
    std::optional<types::NodeId> stored_default;  // none when unset or unreadable
};

// As the running default persona (Node.default_posting_id), with the errors
// of create_post_inner.
boost::asio::awaitable<CreatedPost> create_post_with_visibility(Node& node, std::string content,
                                                                types::VisibilityIntent intent,
                                                                std::vector<NewAttachment> attachments);

// Fails with the database error of the persona list; an unreadable stored
// default counts as none.
boost::asio::awaitable<PersonaList> list_posting_identities(Node& node);

// A fresh key pair under `display_name` (stored unchanged), followed at once;
// the row and the follow are written in one transaction.
boost::asio::awaitable<PersonaInfo> create_posting_identity(Node& node, std::string display_name);

inline constexpr const char* kCannotDeleteDefault =
    "cannot delete the default posting identity; set a different default first";

// Refuses the stored default and the persona the running node signs with
// (kCannotDeleteDefault); an id that names no persona is no failure. The
// follow goes too (its failure is ignored).
boost::asio::awaitable<void> delete_posting_identity(Node& node, types::NodeId id);

// "unknown posting identity" when `id` names none; the running node keeps
// its default until it is opened again.
boost::asio::awaitable<void> set_default_posting_identity(Node& node, types::NodeId id);

}  // namespace nimbrel::node
