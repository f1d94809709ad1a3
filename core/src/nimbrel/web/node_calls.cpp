// WebCalls over a live node: the connection handle's requests, the network
// front's fetches and the node's connect cascade.
#include <utility>

#include "nimbrel/network/blob_fetch.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/post_fetch.hpp"
#include "nimbrel/node/connect_by_id.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/web/calls.hpp"

namespace nimbrel::web {

namespace asio = boost::asio;

namespace {

// Forwards each call to the network or, for connect, to the node. The network is held strongly and
// the node weakly, so the calls other than connect do not need the node to be still there. The
// methods are coroutines that use this object's members, so the object must outlive any call being
// awaited; WebContext's shared pointer serves that end. Errors are not caught here and reach the
// caller.
class NodeWebCalls final : public WebCalls {
public:
    NodeWebCalls(std::weak_ptr<node::Node> node, std::shared_ptr<network::Network> net)
        : node_(std::move(node)), net_(std::move(net)) {}

    asio::awaitable<bool> is_connected(types::NodeId peer) override {
        // The handle is copied into this coroutine's frame, where it stays alive until the request
        // on it has finished; the other calls on the handle do the same.
        auto handle = net_->conn_handle;
        auto asking = handle.is_connected(peer);
        co_return co_await std::move(asking);
    }

    asio::awaitable<bool> has_session(types::NodeId peer) override {
        auto handle = net_->conn_handle;
        auto asking = handle.has_session(peer);
        co_return co_await std::move(asking);
    }

    asio::awaitable<std::optional<std::string>> tcp_punch(types::NodeId holder, types::PostId post_id,
                                                          std::string browser) override {
        auto handle = net_->conn_handle;
        // The handle takes the browser's address before the post id, the reverse of this
        // interface's order.
        auto punching = handle.tcp_punch(holder, std::move(browser), post_id);
        co_return co_await std::move(punching);
    }

    asio::awaitable<void> connect(types::NodeId peer) override {
        auto node = node_.lock();
        // Only a weak pointer is kept, so the node may be gone by now; the caller then sees an
        // ordinary error, which try_connect, for one, turns into false.
        if (!node) throw Error("node closed");
        // The local variable does not hide the namespace of the same name, because a name before
        // "::" is looked up only among namespaces and types.
        auto connecting = node::connect_by_node_id(std::move(node), peer);
        co_await std::move(connecting);
    }

    asio::awaitable<std::optional<protocol::SyncPost>> post_fetch(types::NodeId holder,
                                                                  types::PostId post_id) override {
        auto fetching = network::post_fetch(*net_, holder, post_id);
        co_return co_await std::move(fetching);
    }

    asio::awaitable<std::optional<types::WormResult>> content_search(types::NodeId target,
                                                                     types::PostId post_id) override {
        auto handle = net_->conn_handle;
        auto searching = handle.content_search(target, post_id, std::nullopt);
        co_return co_await std::move(searching);
    }

    asio::awaitable<std::optional<crypto::Bytes>> fetch_blob(types::BlobId cid, types::NodeId peer) override {
        auto fetching = network::fetch_blob_full(*net_, cid, peer);
        auto fetched = co_await std::move(fetching);
        // Just the bytes of the result go on; when they are absent the caller gets none.
        co_return std::move(fetched.bytes);
    }

private:
    std::weak_ptr<node::Node> node_;
    std::shared_ptr<network::Network> net_;
};

}  // namespace

// The node must not be null: its network pointer is read here, once, and kept for the life of the
// returned object.
std::shared_ptr<WebCalls> node_web_calls(const std::shared_ptr<node::Node>& node) {
    return std::make_shared<NodeWebCalls>(node, node->network);
}

// Copies the node's pointers, so a request that holds a context can finish its storage work even
// if the node object goes away meanwhile.
WebContext web_context_of(const std::shared_ptr<node::Node>& node) {
    return WebContext{node->storage, node->blob_store, node->clock, node_web_calls(node)};
}

}  // namespace nimbrel::web
