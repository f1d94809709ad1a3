/*
 * Sends one message to many recipients, encoding it once and sharing the bytes between them.
 * Mesh-wide pushes walk the connection map and use its links directly; holder pushes read the
 * stored holders of a file id and obtain a connection for each. Both go through the
 * single-connection push, one recipient after another. They judge success differently: the mesh
 * path accepts a push whose finish failed, the holder path does not.
 */
#include "nimbrel/network/push.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/network/get_connection.hpp"
#include "nimbrel/network/send_to_peer.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

// What a mesh-wide push does when the stream cannot be opened.
enum class OpenFailure { silent, log_circle_profile };

// `push` is copied for each link, but the copy shares the encoded body by pointer. Only a failure
// at the open or write step leaves a link uncounted: of four links where one fails to open and
// another fails to finish, three are reached.
asio::awaitable<std::size_t> push_to_mesh(const Network& net, EncodedPush push, OpenFailure on_open) {
    connection::ConnHandle handle = net.conn_handle;
    auto mapping = handle.get_connection_map();
    const auto links = co_await std::move(mapping);
    std::size_t reached = 0;
    for (const auto& link : links) {
        auto pushing = try_push_on(link.conn, push, net.clock);
        const auto failure = co_await std::move(pushing);
        // Only the open step is logged, and only for circle profiles; other failures show solely
        // in the returned count.
        if (failure && failure->step == PushStep::open && on_open == OpenFailure::log_circle_profile) {
            log()->debug("Failed to open uni for circle profile push peer={}", types::id_to_hex(link.node_id));
        }
        // The message is out once written; a failed finish still counts.
        if (!failure || failure->step == PushStep::finish) ++reached;
    }
    co_return reached;
}

// The database handle is local to this coroutine, so it is released before the caller starts its
// pushes and is not held across slow network waits.
asio::awaitable<std::vector<storage::FileHolder>> holders_of(const Network& net, const types::Id32& file_id) {
    auto getting = net.storage->get();
    auto db = co_await std::move(getting);
    co_return connection::or_empty([&] { return db->get_file_holders(file_id); });
}

// One holder's connection and push; false when either failed.
asio::awaitable<bool> push_to_holder(const Network& net, const NodeId& holder, EncodedPush push) {
    try {
        // Must be a named local: get_connection takes it by reference and runs only when awaited,
        // so a temporary would be gone by then.
        const Outbound out = outbound_of(net);
        auto connecting = get_connection(out, holder);
        auto conn = co_await std::move(connecting);
        auto pushing = push_on(std::move(conn), std::move(push), net.clock);
        // push_on throws for a failure at any step, finish included, so a holder whose stream was
        // written but not finished is reported as false.
        co_await std::move(pushing);
    } catch (const std::exception& e) {
        if (runtime::is_cancellation(e)) throw;
        log()->trace("Push to holder failed peer={} error={}", types::id_to_hex(holder), e.what());
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<std::size_t> push_profile(const Network& net, types::PublicProfile profile) {
    protocol::ProfileUpdatePayload payload{{types::sanitized_for_network_broadcast(profile)}};
    // Encoding happens here, before anything is awaited; the push owns its bytes and does not
    // refer back to the local payload.
    auto pushing = push_to_mesh(net, EncodedPush::of(protocol::MessageType::ProfileUpdate, payload),
                                OpenFailure::silent);
    co_return co_await std::move(pushing);
}

asio::awaitable<std::size_t> push_circle_profile(const Network& net, protocol::CircleProfileUpdatePayload record) {
    auto pushing = push_to_mesh(net, EncodedPush::of(protocol::MessageType::CircleProfileUpdate, record),
                                OpenFailure::log_circle_profile);
    co_return co_await std::move(pushing);
}

asio::awaitable<void> propagate_engagement_diff(const Network& net, types::PostId post_id,
                                                protocol::BlobHeaderDiffPayload diff, NodeId leave_out) {
    // The post id serves as the file id of the holder lookup, the same lookup that manifests make
    // with their blob id.
    auto reading = holders_of(net, post_id);
    const auto holders = co_await std::move(reading);
    const auto push = EncodedPush::of(protocol::MessageType::BlobHeaderDiff, diff);
    for (const auto& holder : holders) {
        if (holder.peer == leave_out) continue;
        auto pushing = push_to_holder(net, holder.peer, push);
        // The result is ignored on purpose of the loop: a holder that fails is passed over and the
        // next one is still tried.
        co_await std::move(pushing);
    }
}

asio::awaitable<std::size_t> push_manifest_to_downstream(const Network& net, types::BlobId cid,
                                                         types::CdnManifest manifest) {
    auto reading = holders_of(net, cid);
    const auto holders = co_await std::move(reading);
    protocol::ManifestPushPayload payload;
    payload.manifests.push_back({cid, std::move(manifest)});
    const auto push = EncodedPush::of(protocol::MessageType::ManifestPush, payload);
    std::size_t reached = 0;
    for (const auto& holder : holders) {
        auto pushing = push_to_holder(net, holder.peer, push);
        const bool sent = co_await std::move(pushing);
        if (!sent) continue;
        // Counted before the holder record is written, because the manifest has already gone out.
        // If two of three pushes succeed and one of those records fails to store, the result is
        // still 2.
        ++reached;
        // A connection is taken from the pool per recipient, after its push, so none is held while
        // waiting on the network.
        auto getting = net.storage->get();
        auto db = co_await std::move(getting);
        try {
            db->touch_file_holder(cid, holder.peer, holder.addresses, storage::HolderDirection::Sent);
        } catch (const std::exception& e) {
            log()->trace("Holder record failed peer={} error={}", types::id_to_hex(holder.peer), e.what());
        }
    }
    co_return reached;
}

}  // namespace nimbrel::network
