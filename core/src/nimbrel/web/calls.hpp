// What the web handler asks of its node: questions to the connection layer,
// the holder's TCP punch, connects by node id and the fetches of a post or a
// blob from a peer. One interface, so that the request logic runs against a
// recording stand-in in tests as well as against a live node; and the
// handles every request shares (WebContext).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::blob {
class BlobStore;
}
namespace nimbrel::storage {
class StoragePool;
}
namespace nimbrel::node {
class Node;
}

namespace nimbrel::web {

class WebCalls {
public:
    virtual ~WebCalls() = default;

    // A missing answer from the connection actor is false.
    virtual boost::asio::awaitable<bool> is_connected(types::NodeId peer) = 0;
    virtual boost::asio::awaitable<bool> has_session(types::NodeId peer) = 0;
    // The holder's HTTP address after its punch towards `browser`, or none
    // when it reports no success; fails with "actor dropped" or the punch's
    // own error.
    virtual boost::asio::awaitable<std::optional<std::string>> tcp_punch(types::NodeId holder,
                                                                         types::PostId post_id,
                                                                         std::string browser) = 0;
    // Reaches the peer by its id (the whole connect cascade); fails when it
    // cannot.
    virtual boost::asio::awaitable<void> connect(types::NodeId peer) = 0;
    // The post from `holder`, its id verified; none when the holder lacks it.
    virtual boost::asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(types::NodeId holder,
                                                                                 types::PostId post_id) = 0;
    // A content search through the mesh for the post, towards `target`.
    virtual boost::asio::awaitable<std::optional<types::WormResult>> content_search(types::NodeId target,
                                                                                    types::PostId post_id) = 0;
    // The blob's bytes from `peer`, hash-checked; none when it lacks them.
    virtual boost::asio::awaitable<std::optional<crypto::Bytes>> fetch_blob(types::BlobId cid,
                                                                            types::NodeId peer) = 0;
};

struct WebContext {
    std::shared_ptr<storage::StoragePool> storage;
    std::shared_ptr<blob::BlobStore> blob_store;
    std::shared_ptr<runtime::Clock> clock;
    std::shared_ptr<WebCalls> calls;
};

// The calls as the node makes them (its connection handle, its network
// front, its connect cascade). They hold the node weakly: a handler's
// task never keeps its node alive.
std::shared_ptr<WebCalls> node_web_calls(const std::shared_ptr<node::Node>& node);

// The node's storage, blob store and clock with node_web_calls.
WebContext web_context_of(const std::shared_ptr<node::Node>& node);

}  // namespace nimbrel::web
