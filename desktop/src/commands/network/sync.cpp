// sync_all and sync_from_peer: fetching new content at once instead of
// waiting for the pull cycle. sync_all pulls from every mesh peer and
// applies the group-key distributions that came in; sync_from_peer reaches
// one node by id and syncs with it (the sync prefetches the attachments of
// what it brought as its last step, so nothing is prefetched here).
#include <algorithm>
#include <string>
#include <utility>

#include "commands/binder.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/sync_all.hpp"
#include "nimbrel/node/sync_with.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::desktop::commands {

namespace {

namespace asio = boost::asio;

constexpr const char* kSyncComplete = "Sync complete";

// Either case; "Odd number of digits" before any bad character, then
// "Invalid character 'c' at position i", then "Invalid node ID length".
types::NodeId sync_target(std::string_view text) {
    const auto bytes = util::hex_decode_or_fail(text);
    if (bytes.size() != 32) throw Error("Invalid node ID length");
    types::NodeId id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

asio::awaitable<std::string> sync_all(NodeHandle& state) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    auto syncing = node::sync_all(*node);
    co_await std::move(syncing);
    co_return kSyncComplete;
}

asio::awaitable<std::string> sync_from_peer(NodeHandle& state, std::string node_id_hex) {
    auto getting = app::get_node(state);
    auto node = co_await std::move(getting);
    const types::NodeId target = sync_target(node_id_hex);
    auto syncing = node::sync_with(node, target);
    co_await std::move(syncing);
    co_return kSyncComplete;
}

const Linked bound_sync_all("sync_all", &sync_all);
const Linked bound_sync_from_peer("sync_from_peer", &sync_from_peer);

}  // namespace

}  // namespace nimbrel::desktop::commands
