// Revoking a removed member's access to our past posts for a circle. Every
// posting identity of this installation is an author here: its posts made
// for the circle and encrypted to a recipient list that names the member
// are changed with that identity's own key. Sync mode wraps the same
// content key for the remaining recipients and stores a signed visibility
// control post; re-encrypt mode stores a new post under a new content key
// (attachments sealed again under it) and deletes the old one.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::node {

class Node;

enum class RevokeMode { sync, reencrypt };

// "reencrypt" exactly selects re-encrypt mode; anything else sync mode.
RevokeMode revoke_mode_of(const std::string* text);

// A posting identity with its secret seed; the seed is wiped when it goes.
struct RevokingAuthor {
    types::NodeId id{};
    crypto::Seed seed{};
    RevokingAuthor(const types::NodeId& i, const crypto::Seed& s) : id(i), seed(s) {}
    RevokingAuthor(const RevokingAuthor& o) : id(o.id), seed(o.seed) {}
    RevokingAuthor& operator=(const RevokingAuthor&) = delete;
    ~RevokingAuthor() { crypto::wipe(seed); }
};

// One post of `author`. Fails with "post not found", "cannot revoke: you
// are not the author", "cannot revoke access on a public post", "cannot
// revoke individual access on a group-encrypted post; remove from circle
// instead", "revoked node was not a recipient of this post", "cannot
// decrypt post for re-encryption", "blob not found", "we are not a
// recipient of this post", "missing posting secret for post author", or a
// database or deletion error. Steps already done are not undone; the id of
// the post that now carries the content (a new one in re-encrypt mode).
boost::asio::awaitable<types::PostId> revoke_post_access(Node& node, types::PostId post_id, types::NodeId target,
                                                         RevokeMode mode, const RevokingAuthor& author);

// The number of posts changed; fails only when the circle's posts cannot be
// read. A post that fails is logged and not counted.
boost::asio::awaitable<std::uint64_t> revoke_circle_access(Node& node, std::string circle_name,
                                                           types::NodeId target, RevokeMode mode);

}  // namespace nimbrel::node
