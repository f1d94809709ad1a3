// The requester's end of a piped session.
#include "nimbrel/network/session_relay.hpp"

#include "nimbrel/connection/pull_client.hpp"
#include "nimbrel/connection/session_relay_client.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger(kLogTarget); }

}  // namespace

asio::awaitable<PullSyncStats> pull_via_session_relay(const Network& net, RelayOffer offer, NodeId target) {
    connection::ConnHandle handle = net.conn_handle;
    auto looking = handle.get_connection(offer.relay);
    auto relay = co_await std::move(looking);
    // This looks only for a link to the relay that already exists. Without one the pull fails
    // here, before a pipe is asked for or anything is logged.
    if (!relay) throw Error("relay peer disconnected");
    auto opening = connection::open_piped_session(*net.clock, std::move(*relay), offer.intro_id, target);
    auto stream = co_await std::move(opening);
    log()->info("Connected via session relay peer={} relay={}", types::id_to_hex(target), types::id_to_hex(offer.relay));
    // The pull gets the target's id, not the relay's, because the target answers and the relay
    // only copies bytes. No stage catches errors, so a failure in opening or pulling reaches the
    // caller and no stats are returned.
    auto pulling = connection::pull_over_pipe(std::move(stream), net.storage, target, net.clock, net.node_id);
    const auto got = co_await std::move(pulling);
    co_return PullSyncStats{1, got.new_posts, got.visibility_updates};
}

}  // namespace nimbrel::network
