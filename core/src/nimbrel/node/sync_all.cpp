/*
 * Runs one full synchronisation: it pulls posts from the peers, then applies the group key
 * distributions waiting in the database, using the node's own identities and ids.
 */
#include "nimbrel/node/sync_all.hpp"

#include <exception>
#include <utility>

#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/group_key_distribution/distribution.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/network_key.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

}  // namespace

std::size_t apply_received_distributions(storage::Storage& db, std::span<const types::PostingIdentity> identities,
                                         std::span<const types::NodeId> own) {
    return group_key_distribution::process_pending(db, identities, own);
}

asio::awaitable<void> sync_all(Node& node) {
    auto pulling = network::pull_from_all(*node.network);
    // The pull comes first so that distributions it brings in can be applied in the same call. An
    // error from it ends the call before the database step.
    const auto stats = co_await std::move(pulling);
    log()->info("Pull complete: {} posts from {} peers", stats.new_posts, stats.peers_pulled);

    std::size_t applied = 0;
    try {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        auto identities = storage::own_identities(*db);
        const auto own = own_ids(*db, node);
        try {
            applied = apply_received_distributions(*db, identities, own);
        } catch (const std::exception&) {
            // Wiping goes through a reference, since clearing a copy would leave the seed in the
            // vector. This handler covers a failed apply; the loop after it covers success.
            for (auto& identity : identities) crypto::wipe(identity.secret_seed);
            throw;
        }
        for (auto& identity : identities) crypto::wipe(identity.secret_seed);
    } catch (const std::exception& e) {
        // Cancellation must travel on so that the task really ends. Other errors stop here, and
        // the call still completes with the pulled posts and applied at 0.
        if (runtime::is_cancellation(e)) throw;
    }
    if (applied > 0) log()->info("Applied group key distributions applied={}", applied);
}

}  // namespace nimbrel::node
