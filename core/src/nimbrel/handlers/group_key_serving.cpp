/*
 * Decides how much of a group key record a requester may have and sends that back as a single
 * reply. The serving coroutine takes the manager's lock, then a storage connection, and calls a
 * synchronous decision that fills the reply step by step and returns early with whatever it holds
 * so far. Membership is checked against the peer the stream came from, not against anything in the
 * payload. The reply is written only after the connection and the lock have been let go.
 */
#include "nimbrel/handlers/group_key_serving.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {

auto log() { return util::logger("handlers"); }

// The secret that signs for `admin` when it is one of this installation's
// own identities: the node's id or a stored posting identity.
std::optional<crypto::Seed> own_admin_seed(storage::Storage& db, const types::NodeId& admin,
                                           const types::NodeId& our_id, const crypto::Seed& identity_seed) {
    if (admin == our_id) return identity_seed;
    if (auto persona = db.get_posting_identity(admin)) {
        // The returned optional is built from the seed before this guard's destructor runs, so the
        // caller gets the intact secret and the record's copy is wiped on the way out.
        crypto::Wiped wipe_record(persona->secret_seed);
        return persona->secret_seed;
    }
    return std::nullopt;
}

protocol::GroupKeyResponsePayload decide(storage::Storage& db, const protocol::GroupKeyRequestPayload& request,
                                         const types::NodeId& requester, const types::NodeId& our_id,
                                         const crypto::Seed& identity_seed) {
    protocol::GroupKeyResponsePayload reply;
    reply.group_id = request.group_id;
    reply.admin = our_id;
    auto record = db.get_group_key(request.group_id);
    if (!record) return reply;
    // An unknown group and a group whose admin is not one of ours end in the same reply: the group
    // id and our own id, with no epoch or public key filled in.
    auto admin_seed = own_admin_seed(db, record->admin, our_id, identity_seed);
    if (!admin_seed) return reply;
    crypto::Wiped wipe_admin(*admin_seed);
    reply.epoch = record->epoch;
    reply.group_public_key = record->group_public_key;
    // The key is wrapped by the circle's admin identity, so the member
    // unwraps with that identity's public key.
    reply.admin = record->admin;
    const auto members = db.get_circle_members(record->circle_name);
    if (std::find(members.begin(), members.end(), requester) == members.end()) return reply;
    // The seed is looked up under the record's epoch, so the wrapped key and reply.epoch agree:
    // with the record at epoch 4, a seed stored for epoch 3 is not used. A member whose seed is
    // missing gets the same reply as a non-member.
    auto seed = db.get_group_seed(request.group_id, record->epoch);
    if (!seed) return reply;
    crypto::Wiped wipe_group(*seed);
    try {
        auto wrapped = crypto::wrap_group_key_for_member(*admin_seed, requester, *seed);
        reply.member_key = types::GroupMemberKey{requester, record->epoch, std::move(wrapped)};
    } catch (const std::exception&) {
        // The requester's id is no valid public key: no key.
    }
    return reply;
}

}  // namespace

asio::awaitable<void> serve_group_key_request(RequestCall call, std::shared_ptr<const crypto::Seed> identity_seed) {
    const auto request = protocol::decode_payload<protocol::GroupKeyRequestPayload>(call.body.text());
    protocol::GroupKeyResponsePayload reply;
    std::shared_ptr<runtime::Clock> clock;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        // The clock is copied out because the reply's time limit runs after the manager has been
        // unlocked.
        clock = m->clock;
        auto getting = m->storage->get();
        auto db = co_await std::move(getting);
        reply = decide(*db, request, call.origin.peer, m->our_node_id, *identity_seed);
    }
    auto replying = reply_and_finish(*clock, kRequestReplyLimit, *call.stream.send, MessageType::GroupKeyResponse, reply);
    co_await std::move(replying);
    log()->debug("Handled group key request peer={} group_id={}", types::id_to_hex(call.origin.peer),
                 types::id_to_hex(request.group_id));
}

}  // namespace nimbrel::handlers
