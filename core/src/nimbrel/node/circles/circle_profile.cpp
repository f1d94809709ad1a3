// Writing, encrypting, pushing and reading this node's circle profiles.
#include "nimbrel/node/circles/circle_profile.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/push.hpp"
#include "nimbrel/node/node.hpp"
#include "nimbrel/node/own_ids.hpp"
#include "nimbrel/protocol/push.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::node {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("node"); }

std::string quoted(const char* what, const std::string& name) {
    return std::string(what) + " '" + name + "'";
}

// Looks at every key with this name, whoever its admin is. The caller uses it only to choose
// between two error texts.
bool any_key_named(storage::Storage& db, const std::string& circle_name) {
    auto st = db.db().prepare("SELECT 1 FROM group_keys WHERE circle_name = ?1 LIMIT 1");
    st.bind(1, circle_name);
    return st.step();
}

}  // namespace

// Control runs from the checks through encryption and the two writes to the push. A throw before
// the transaction leaves the stored profile as it was.
asio::awaitable<types::CircleProfile> set_circle_profile(Node& node, std::string circle_name,
                                                         std::string display_name, std::string bio,
                                                         std::optional<types::BlobId> avatar) {
    types::CircleProfile profile;
    profile.author = node.default_posting_id;
    profile.circle_name = circle_name;
    profile.display_name = std::move(display_name);
    profile.bio = std::move(bio);
    profile.avatar_cid = avatar;
    // The time is read once, so the plain row, the encrypted content and the pushed update all
    // carry the same `updated_at`.
    profile.updated_at = node.clock->now_ms();

    protocol::CircleProfileUpdatePayload push;
    {
        auto getting = node.storage->get();
        auto db = co_await std::move(getting);
        const auto circles = db->list_circles();
        const bool exists = std::any_of(circles.begin(), circles.end(),
                                        [&](const types::Circle& c) { return c.name == circle_name; });
        if (!exists) throw Error(quoted("circle", circle_name) + " does not exist");
        const auto own = own_ids(*db, node);
        // The lookup is limited to this installation's own ids; a key under the same name that
        // belongs to someone else is not found here and is told apart below.
        const auto record = db->get_group_key_by_circle(circle_name, own);
        if (!record) {
            if (any_key_named(*db, circle_name)) throw Error(quoted("not admin of circle", circle_name));
            throw Error(quoted("no group key for circle", circle_name));
        }
        // The seed is fetched for the record's own epoch, so that it belongs to the public key
        // used for encrypting.
        auto seed = db->get_group_seed(record->group_id, record->epoch);
        if (!seed) throw Error(quoted("group seed not found for circle", circle_name));
        crypto::Seed group_seed = *seed;
        const crypto::Wiped wipe_seed(group_seed);
        // The guard above covers the working copy until the block ends, also when something
        // throws; the copy inside the optional has to be wiped by hand.
        crypto::wipe(*seed);

        // Encrypted before the transaction opens, so a failure here writes nothing.
        const auto sealed = crypto::encrypt_post_for_group(json::write(profile), group_seed, record->group_public_key);
        // One transaction for both rows, so the plain profile and the encrypted one cannot drift
        // apart.
        db->transaction([&] {
            db->set_circle_profile(profile);
            db->store_remote_circle_profile(node.node_id, circle_name, profile, sealed.content, sealed.wrapped_cek,
                                            record->group_id, record->epoch);
        });
        // Filled inside the block because `record` and `sealed` end with it. Closing the block
        // also returns the connection before the wait on the network.
        push.author = node.default_posting_id;
        push.circle_name = circle_name;
        push.group_id = record->group_id;
        push.epoch = record->epoch;
        push.encrypted_payload = sealed.content;
        push.wrapped_cek = sealed.wrapped_cek;
        push.updated_at = profile.updated_at;
    }

    std::size_t pushed = 0;
    try {
        auto pushing = network::push_circle_profile(*node.network, std::move(push));
        pushed = co_await std::move(pushing);
    } catch (const std::exception& e) {
        // The rows are already committed here. Cancellation still passes through; any other
        // failure leaves `pushed` at 0 and the profile is returned as usual.
        if (runtime::is_cancellation(e)) throw;
    }
    if (pushed > 0) log()->info("Pushed circle profile update to peers pushed={}", pushed);
    co_return profile;
}

asio::awaitable<std::optional<types::CircleProfile>> get_circle_profile(Node& node, std::string circle_name) {
    auto getting = node.storage->get();
    auto db = co_await std::move(getting);
    // Looks under the network id, not under the default posting id that the profile names as its
    // author.
    co_return db->get_circle_profile(node.node_id, circle_name);
}

}  // namespace nimbrel::node
