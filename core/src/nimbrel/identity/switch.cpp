// The identity switch: the old node is closed whole (its handlers, its
// network front with the UDP mapping and the endpoint, every task it
// started) and waited for before the new identity's node opens, so nothing
// of the old node runs afterwards and the bind address is free again.
// Holders of the old node outside the manager keep a closed node.
#include <exception>

#include "nimbrel/identity/layout.hpp"
#include "nimbrel/identity/manager.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"
#include "nimbrel/util/private_file.hpp"

namespace nimbrel::identity {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return util::logger("identity"); }

}  // namespace

asio::awaitable<std::shared_ptr<node::Node>> IdentityManager::open_node(const NodeId& id) {
    const fs::path folder = identity_dir(id);
    // A crash while meta.json was replaced leaves its temporary copy.
    util::remove_stale_temporaries(folder / kMetaFile);
    auto opening = node::Node::open_with_bind(executor_, folder, bind_addr_, low_resource_, options_);
    co_return co_await std::move(opening);
}

asio::awaitable<void> IdentityManager::close() {
    auto old = std::move(running_node_);
    running_node_.reset();
    active_id_.reset();
    if (!old) co_return;
    try {
        auto closing = old->close();
        co_await std::move(closing);
    } catch (const std::exception& e) {
        // Nothing stops the switch: the node's own close logs its faults.
        log()->warn("Closing the old node failed error={}", e.what());
    }
}

asio::awaitable<std::shared_ptr<node::Node>> IdentityManager::switch_identity(NodeId id) {
    const std::string hex = types::id_to_hex(id);
    const fs::path folder = identity_dir(id);
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw Error("Identity " + short_id(id) + " not found");

    if (running_node_) {
        log()->info("Switching identity \u2014 shutting down old node old={} new={}",
                    types::id_to_hex(running_node_->node_id), hex);
    }
    auto closing = close();
    co_await std::move(closing);

    auto opening = open_node(id);
    auto opened = co_await std::move(opening);
    running_node_ = opened;
    active_id_ = id;
    // Past this point a failure leaves the new node running in the manager.
    write_active_identity(id);
    update_last_used(id);
    log()->info("Identity switch complete identity={}", hex);
    co_return opened;
}

}  // namespace nimbrel::identity
