// A mesh neighbour's request for one of this node's preferred slots. The
// count, the connection test, the stored agreement, the slot change and the
// reply all happen under the manager's lock, so two requests never both
// take the last slot; the reply's write there gets a short limit.
#include "nimbrel/handlers/peer_cases.hpp"
#include "nimbrel/handlers/peer_reply.hpp"
#include "nimbrel/protocol/relay.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {
auto log() { return util::logger("handlers"); }
}  // namespace

asio::awaitable<void> handle_mesh_prefer(RequestCall call) {
    const auto request = protocol::decode_payload<protocol::MeshPreferPayload>(call.body.text());
    if (!request.requesting) co_return;
    const auto& requester = call.origin.peer;
    auto locking = call.origin.manager->lock();
    auto m = co_await std::move(locking);
    const std::size_t count = m->count_kind(types::PeerSlotKind::Preferred);
    auto entry = m->connections.find(requester);
    protocol::MeshPreferPayload reply;
    if (count < m->max_preferred && entry != m->connections.end()) {
        {
            auto getting = m->storage->get();
            auto db = co_await std::move(getting);
            db->add_preferred_peer(requester);
            db->add_mesh_peer(requester, types::PeerSlotKind::Preferred, 100);
        }
        entry->second.slot_kind = types::PeerSlotKind::Preferred;
        log()->info("Accepted preferred peer request peer={}", types::id_to_hex(requester));
        reply.accepted = true;
    } else {
        std::string reason = entry == m->connections.end()
                                 ? std::string(protocol::kNotConnected)
                                 : protocol::preferred_slots_full_reason(count, m->max_preferred);
        log()->debug("Rejecting preferred peer request peer={} reason={}", types::id_to_hex(requester), reason);
        reply.reject_reason = std::move(reason);
    }
    auto replying = write_reply_within(*m->clock, kLockedReplyLimit, *call.stream.send, MessageType::MeshPrefer, reply);
    co_await std::move(replying);
}

}  // namespace nimbrel::handlers
