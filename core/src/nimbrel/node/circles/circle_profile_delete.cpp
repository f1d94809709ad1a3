/*
 * Takes back a circle's profile in two stages: the local rows are deleted first, then an update
 * sealed with the circle's group key is pushed to peers. The key record and its seed are looked up
 * before anything changes, since without them no update could be sealed. The database connection
 * is held only for the first stage and is returned before the network wait. The outcome of the
 * push does not undo the deletion.
 */
#include "nimbrel/node/circles/circle_profile_delete.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

asio::awaitable<void> delete_circle_profile(Node& node, std::string circle_name) {
    const std::uint64_t now = node.clock->now_ms();
    protocol::CircleProfileUpdatePayload update;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        const auto own = own_ids(*db, node);
        const auto record = db->get_group_key_by_circle(circle_name, own);
        if (!record) throw Error("no group key for circle '" + circle_name + "'");
        // The seed must be the one of the record's epoch, which is also the epoch the update
        // announces.
        auto seed = db->get_group_seed(record->group_id, record->epoch);
        if (!seed) throw Error("group seed not found");
        crypto::Seed group_seed{};
        std::copy(seed->begin(), seed->end(), group_seed.begin());
        crypto::wipe(*seed);
        // Covers the working copy of the seed on every way out of the block; the fetched copy was
        // wiped just above.
        crypto::Wiped wipe_seed(group_seed);
        crypto::PublicKey group_public{};
        std::copy(record->group_public_key.begin(), record->group_public_key.end(), group_public.begin());
        // Sealing comes before the transaction, so a failure to encrypt leaves both rows in place.
        auto sealed = crypto::encrypt_post_for_group("", group_seed, group_public);
        // Both rows go or neither does, matching the pair that set_circle_profile writes under
        // these two ids.
        db->transaction([&] {
            db->delete_circle_profile(node.default_posting_id, circle_name);
            db->delete_circle_profile(node.node_id, circle_name);
        });
        update.author = node.default_posting_id;
        update.circle_name = circle_name;
        update.group_id = record->group_id;
        update.epoch = record->epoch;
        update.encrypted_payload = std::move(sealed.content);
        update.wrapped_cek.assign(sealed.wrapped_cek.begin(), sealed.wrapped_cek.end());
        update.updated_at = now;
    }
    auto pushing = network::push_circle_profile(*node.network, std::move(update));
    try {
        co_await std::move(pushing);
    } catch (const std::exception& e) {
        // The rows are already gone at this point, so the failure is only logged and the caller
        // sees success.
        util::logger("node")->debug("Circle profile withdrawal not pushed error={}", e.what());
    }
}

}  // namespace nimbrel::node
