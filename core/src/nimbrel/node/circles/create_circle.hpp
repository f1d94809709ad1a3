// Creating a circle with a fresh group key: the circle row, then a new key
// pair whose record (admin the network id, epoch 1), seed and our own member
// key are written in one transaction, each other member's key in a
// savepoint of its own, and, when the circle has other members, one
// key-distribution post by the default persona addressed to them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::node {

class Node;

struct CreatedGroupKey {
    types::GroupKeyRecord record;
    std::optional<types::PostId> distribution_post;  // none without other members, or when it failed to build
};

// A new group key for the circle `name`, also when it has one already (a
// further key row). Fails with the database error of the key, seed or own
// member key (none of them is then stored), of the member list or of the
// distribution post's store; a member that cannot take a key is passed over.
boost::asio::awaitable<CreatedGroupKey> create_group_key_inner(Node& node, std::string circle_name,
                                                               std::optional<types::PostId> canonical_root);

// The circle row (an existing one is kept as it is) and a new group key.
boost::asio::awaitable<CreatedGroupKey> create_circle(Node& node, std::string name);

}  // namespace nimbrel::node
