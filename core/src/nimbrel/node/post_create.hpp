// Creating a post of one of the installation's posting identities: the
// audience decides the key (none, one per recipient, or the circle's group
// key), non-public content and attachments are encrypted under a fresh
// content key, and the post with its blob rows, pins, engagement header and
// the signed manifest of each attachment is stored in one transaction. The
// manifests are then announced; the post itself is not pushed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::node {

class Node;

inline constexpr std::size_t kMaxAttachments = 4;
inline constexpr std::size_t kMaxAttachmentBytes = 10'485'760;
inline constexpr std::size_t kNeighbourPosts = 10;
inline constexpr std::size_t kReceiptSlotBytes = 64;
inline constexpr std::size_t kCommentSlotBytes = 256;

struct NewAttachment {
    crypto::Bytes data;
    std::string mime_type;
};

struct CreatedPost {
    types::PostId id{};
    types::Post post;
    types::PostVisibility visibility;
};

// Recipients of a Friends (public follows), Circle (members) or Direct (its
// list as given) intent; none for any other.
boost::asio::awaitable<std::vector<types::NodeId>> resolve_recipients(Node& node, types::VisibilityIntent intent);

// As `author` with its secret seed. Fails with "max 4 attachments per post",
// "attachment exceeds 10MB limit", "no recipients resolved for this
// visibility", or the text of an encryption, file or database error; a
// failure stores no row (blob files already written stay).
boost::asio::awaitable<CreatedPost> create_post_inner(Node& node, types::NodeId author, crypto::Seed seed,
                                                      std::string content, types::VisibilityIntent intent,
                                                      std::vector<NewAttachment> attachments);

// As the posting identity `persona`; "unknown posting identity" when it is
// none of this installation's.
boost::asio::awaitable<CreatedPost> create_post_as(Node& node, types::NodeId persona, std::string content,
                                                   types::VisibilityIntent intent,
                                                   std::vector<NewAttachment> attachments);

// Receipt and comment slots of an encrypted post's header for n parties.
std::size_t comment_slot_count(std::size_t participants);

}  // namespace nimbrel::node
