// The answering side of a worm query: what this node knows itself (a holder
// of the queried post or blob, a needle among its mesh peers or in its
// N2/N3 reports), else, while the query's ttl allows it, one forward to its
// own mesh peers; every answer recommends a wide peer for the asker's next
// step. A worm id taken on less than 30,000 ms ago gets the empty answer at
// once, so a query echoing through the mesh is answered once per node.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/worm_context.hpp"
#include "nimbrel/connection/worm_exchange.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/protocol/worm.hpp"

namespace nimbrel::blob {
class BlobStore;
}

namespace nimbrel::connection {

inline constexpr std::chrono::milliseconds kWormForwardLimit{500};
// Writing the answer and finishing the stream.
inline constexpr std::chrono::milliseconds kWormAnswerWriteLimit{10'000};
inline constexpr std::uint64_t kWormQueryMax = 64ull * 1024 * 1024;
// What one query may make this node look up and carry on: a querier sends
// at most 10 needles and a visited list of its own id, so the rest of a
// longer list is dropped as soon as the query is decoded.
inline constexpr std::size_t kMaxQueryNeedles = 10;
inline constexpr std::size_t kMaxQueryVisited = 16;

// A decoded query cut to the bounds above (the first entries are kept).
void bound_worm_query(protocol::WormQueryPayload& query);

using MeshPeerKinds = std::vector<std::pair<NodeId, PeerSlotKind>>;

// The first wide candidate (all candidates when none is wide) other than
// `excluded` whose stored record has an address. Never fails.
boost::asio::awaitable<std::optional<WideReferral>> pick_wide_referral(const MeshPeerKinds& peers,
                                                                       storage::StoragePool& storage,
                                                                       const NodeId& excluded);

// Writes exactly one answer on `send` and finishes it, or fails without
// writing when the stored peer record or reports cannot be read. A query
// with ttl above 0 is forwarded; `forward_slot`, the asker's slot for it, is
// given back once the forward is over and before the answer is written.
boost::asio::awaitable<void> handle_worm_query_unlocked(WormContext ctx, std::shared_ptr<blob::BlobStore> blob_store,
                                                        MeshPeerKinds peers, protocol::WormQueryPayload query,
                                                        std::unique_ptr<protocol::SendStream> send, NodeId asker,
                                                        std::optional<PeerSlots::Slot> forward_slot = std::nullopt);

// The request stream's WormQuery case once its body is read (under
// kWormQueryMax): decodes it (no answer when it does not decode) and bounds
// it, answers a repeated worm id with the empty answer, and otherwise answers
// through the responder above on a snapshot taken under the manager's lock.
// A query may be forwarded only while its asker holds no other forward and
// the manager's worm-forward slots are not all taken; otherwise it is
// answered from this node's own knowledge alone. Its errors are logged,
// never thrown.
boost::asio::awaitable<void> serve_worm_query(const ManagerHandle& manager, AddressResolver resolve,
                                              const NodeId& asker, const protocol::FrameBody& body,
                                              std::unique_ptr<protocol::SendStream> send);

}  // namespace nimbrel::connection
