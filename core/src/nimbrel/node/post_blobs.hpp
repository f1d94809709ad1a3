// The reading side of a post's content key: an attachment's bytes in the
// clear, the content key of an encrypted post with its participants, and
// the text of stored posts. Every own identity may open a post: the default
// persona first, then the other personas, then the network key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/storage/feed.hpp"
#include "nimbrel/storage/group_keys.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/types/post.hpp"
#include "nimbrel/types/visibility.hpp"

namespace nimbrel::node {

class Node;

using GroupSeedMap = std::map<std::pair<types::GroupId, std::uint64_t>,
                              std::pair<storage::GroupSeed, storage::GroupPublicKey>>;

// An own id with its secret seed; wipes the seed when it goes.
struct Opener {
    types::NodeId id{};
    crypto::Seed seed{};
    Opener(const types::NodeId& i, const crypto::Seed& s) : id(i), seed(s) {}
    Opener(const Opener& o) : id(o.id), seed(o.seed) {}
    Opener& operator=(const Opener& o) {
        id = o.id;
        seed = o.seed;
        return *this;
    }
    ~Opener() { crypto::wipe(seed); }
};

// The default persona, every other persona, then the network key.
boost::asio::awaitable<std::vector<Opener>> own_openers(Node& node);

// The same as posting identities, for decrypt_posts.
std::vector<types::PostingIdentity> as_identities(const std::vector<Opener>& openers);

// The content key of a post for the first opener that has one, and which
// own id that was; none for a public post or one no opener can read.
// Fails when a wrapped key does not open.
struct OpenedKey {
    crypto::Cek cek{};
    types::NodeId opened_by{};
    ~OpenedKey() { crypto::wipe(cek); }
};
std::optional<OpenedKey> find_post_cek(const types::Post& post, const types::PostVisibility& visibility,
                                       const GroupSeedMap& seeds, const std::vector<Opener>& openers);

// Public bytes as they are; encrypted ones opened, none when no opener can.
std::optional<crypto::Bytes> decrypt_blob_for_post(crypto::Bytes bytes, const types::Post& post,
                                                   const types::PostVisibility& visibility,
                                                   const GroupSeedMap& seeds, const std::vector<Opener>& openers);

// The file (none when absent, with no other effect), its access time
// renewed, opened for the post it belongs to; a blob whose post is not
// stored comes as it is.
boost::asio::awaitable<std::optional<crypto::Bytes>> get_blob_for_post(Node& node, types::BlobId cid,
                                                                       types::PostId post_id);

struct PostKey {
    crypto::Cek cek{};
    std::vector<types::NodeId> participants;  // ascending, unique
    // The own id that opened the key; for a circle post the first own id,
    // in opener order, among the participants.
    types::NodeId me{};
    ~PostKey() { crypto::wipe(cek); }
};

// None for a public post, one not stored, or one no own id can open.
boost::asio::awaitable<std::optional<PostKey>> get_post_cek_and_participants(Node& node, types::PostId post_id);

struct DecryptedPost {
    types::PostId id{};
    types::Post post;
    types::PostVisibility visibility;
    std::optional<std::string> text;  // absent for public posts and unreadable ones
};

// Never fails; same length and order as the input.
std::vector<DecryptedPost> decrypt_posts(std::vector<storage::PostListItem> posts, const GroupSeedMap& seeds,
                                         const std::vector<types::PostingIdentity>& identities);

bool has_blob(Node& node, const types::BlobId& cid);

}  // namespace nimbrel::node
