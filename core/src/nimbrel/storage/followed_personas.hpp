// The persona of each followed node. People add each other by network id,
// the key a node's endpoint proves, while every post is authored by a
// posting identity; the public posts a followed node serves under an author
// the pull did not ask for are its default persona's, and that persona then
// counts as followed wherever the store is asked who is. Only the followed
// node's own pull records it; unfollowing the node drops the row.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/storage/db.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::storage {

enum class PersonaRecord { Unchanged, Recorded, Changed };

// Nothing for a node that is not followed. A different persona replaces the
// one recorded.
PersonaRecord record_followed_persona(Db& db, const types::NodeId& node, const types::NodeId& persona);
// The persona recorded for a followed node.
std::optional<types::NodeId> get_followed_persona(Db& db, const types::NodeId& node);
// The followed node a persona was recorded for, if any.
std::optional<types::NodeId> node_of_followed_persona(Db& db, const types::NodeId& persona);
// (node, persona) for every followed node with a recorded persona.
std::vector<std::pair<types::NodeId, types::NodeId>> list_followed_personas(Db& db);

// Followed directly, or the recorded persona of a followed node.
bool is_followed_author(Db& db, const types::NodeId& author);
// Every followed id and every recorded persona, each once.
std::vector<types::NodeId> list_followed_authors(Db& db);
// The same over public follows only.
std::vector<types::NodeId> list_public_followed_authors(Db& db);

}  // namespace nimbrel::storage
