#include "nimbrel/handlers/replication_serving.hpp"

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nimbrel/handlers/replication_fetch.hpp"
#include "nimbrel/handlers/replication_permits.hpp"
#include "nimbrel/handlers/reply.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/protocol/stream_dispatch.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::handlers {

namespace asio = boost::asio;
using protocol::MessageType;

namespace {

auto log() { return util::logger("handlers"); }

struct Decision {
    protocol::ReplicationResponsePayload reply;
    std::vector<types::PostId> needs_pull;
};

// Each id is answered once, and only the first kMaxOfferedPosts distinct ids
// are considered; the rest are rejected unread.
Decision decide(storage::Storage& db, const protocol::ReplicationRequestPayload& request,
                const types::NodeId& requester) {
    Decision d;
    std::uint64_t charged = 0;
    std::set<types::PostId> seen;
    for (const auto& id : request.post_ids) {
        if (!seen.insert(id).second) continue;
        if (seen.size() > kMaxOfferedPosts) {
            d.reply.rejected.push_back(id);
            continue;
        }
        bool stored = false;
        try {
            stored = db.get_post(id).has_value();
        } catch (const std::exception&) {
        }
        if (stored) {
            d.reply.accepted.push_back(id);
        } else if (charged < kReplicationPullBudget) {
            d.reply.accepted.push_back(id);
            d.needs_pull.push_back(id);
            charged += kReplicationChargePerPost;
        } else {
            d.reply.rejected.push_back(id);
        }
    }
    // One commit for all the holder rows, not one per id.
    try {
        db.db().transaction([&] {
            for (const auto& id : d.reply.accepted) db.touch_file_holder(id, requester, {}, storage::HolderDirection::Sent);
        });
    } catch (const std::exception&) {
    }
    return d;
}

}  // namespace

asio::awaitable<void> serve_replication_request(RequestCall call, ReplicationServing serving) {
    auto entering = ReplicationPermits::instance().enter(call.origin.peer);
    auto held = co_await std::move(entering);
    if (!held) throw Error("replication request already in flight");

    const std::uint64_t cap = protocol::decide_stream(protocol::StreamKind::Bi, call.type).cap;
    auto reading = runtime::with_timeout(*serving.clock, kReplicationReadLimit,
                                         protocol::read_frame_body(*call.stream.recv, cap),
                                         "replication request read timed out (30s)");
    const protocol::FrameBody body = co_await std::move(reading);
    const auto request = protocol::decode_payload<protocol::ReplicationRequestPayload>(body.text());

    // The manager is locked only to find the store: the decision and its
    // writes wait for no one else's lock and hold up no one.
    std::shared_ptr<storage::StoragePool> pool;
    {
        auto locking = call.origin.manager->lock();
        auto m = co_await std::move(locking);
        pool = m->storage;
    }
    if (!pool) throw Error("no database");
    Decision d;
    {
        auto getting = pool->get();
        auto db = co_await std::move(getting);
        d = decide(*db, request, call.origin.peer);
    }
    auto replying =
        reply_and_finish(*serving.clock, kBulkReplyLimit, *call.stream.send, MessageType::ReplicationResponse, d.reply);
    co_await std::move(replying);
    log()->debug("Handled replication request peer={} accepted={} rejected={} needs_pull={}",
                 types::id_to_hex(call.origin.peer), d.reply.accepted.size(), d.reply.rejected.size(),
                 d.needs_pull.size());
    if (!d.needs_pull.empty() && serving.background) {
        serving.background->spawn(
            fetch_replicated_from_requester(std::move(d.needs_pull), call.origin.manager, call.origin.peer));
    }
}

}  // namespace nimbrel::handlers
