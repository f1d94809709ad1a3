// WormContext: the lock-free snapshot of the manager a worm search or a worm
// answer works on, taken under the manager's lock in one step and never
// refreshed. It may go stale: a mesh link that closed meanwhile only makes
// its exchange fail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::storage {
class StoragePool;
class Storage;
}

namespace nimbrel::connection {

// Address resolution through the reporters (it locks the manager briefly).
using AddressResolver =
    std::function<boost::asio::awaitable<std::optional<std::string>>(const ManagerHandle&, const NodeId&)>;

struct WormContext {
    std::vector<std::pair<NodeId, transport::Connection>> mesh_connections;
    std::shared_ptr<storage::StoragePool> storage;
    transport::Endpoint endpoint;
    std::set<NodeId> mesh_ids;
    ManagerHandle manager;
    NodeId our_node_id{};
    std::shared_ptr<runtime::Clock> clock;
    AddressResolver resolve;
};

boost::asio::awaitable<WormContext> snapshot_worm_context(const ManagerHandle& manager, AddressResolver resolve);
// The same from a manager whose lock the caller holds.
WormContext snapshot_locked(ConnectionManager& m, const ManagerHandle& manager, AddressResolver resolve);

// The text of a peer record's first address, when it has one; a failing read
// is the caller's error.
std::optional<std::string> first_stored_address(storage::Storage& db, const NodeId& node);

}  // namespace nimbrel::connection

namespace nimbrel::connection {

// Longest wait for the address of a needle found in the N2/N3 reports.
inline constexpr std::chrono::milliseconds kNeedleResolveLimit{10'000};

// A needle located from this node's own knowledge, with at most one address.
struct LocatedNeedle {
    NodeId node{};
    std::vector<std::string> addresses;
};

// The first needle (in order) that is a mesh peer, with its first stored
// address; else the first needle the N2/N3 reports name (first-ring reports
// before second-ring ones), with the address its reporters give, or none
// when the resolution finds nothing or fails. Reading the peer record or the
// reports fails the call.
boost::asio::awaitable<std::optional<LocatedNeedle>> locate_needle(const WormContext& ctx,
                                                                   std::vector<NodeId> needles);

}  // namespace nimbrel::connection
