// The wake health check. The probe waits for the peer to acknowledge the
// stream's end (finish, not queue_finish): only that tells a live link from
// one whose peer went away while the computer slept.
#include "nimbrel/network/wake_check.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "nimbrel/network/network.hpp"
#include "nimbrel/protocol/message_type.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/transport/stream.hpp"

namespace nimbrel::network {

namespace asio = boost::asio;

namespace {

// A node lets a keep-alive stream go once its byte is read; when the
// stream's end had not arrived by then, its receiving side asks us to stop
// sending, and that answer comes from a live peer as well.
bool stopped_by_peer(const transport::StreamFailed& e) {
    return e.error().kind == transport::StreamError::Kind::stopped && e.error().by_peer;
}

asio::awaitable<void> keepalive_stream(transport::Connection conn) {
    auto opening = conn.open_uni();
    transport::SendStream stream = co_await std::move(opening);
    const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(protocol::MessageType::MeshKeepalive)};
    try {
        auto writing = stream.write_all(byte);
        co_await std::move(writing);
        auto finishing = stream.finish();
        co_await std::move(finishing);
    } catch (const transport::StreamFailed& e) {
        if (!stopped_by_peer(e)) throw;
    }
}

}  // namespace

asio::awaitable<bool> probe_link(runtime::Clock& clock, transport::Connection conn) {
    bool done = false;
    try {
        auto limited = runtime::timeout(clock, kWakeProbeLimit, keepalive_stream(std::move(conn)));
        done = co_await std::move(limited);
    } catch (...) {
        // The check's own cancellation (its node closing) ends it; any other
        // failure only marks the link dead and is not reported.
        if (runtime::is_cancellation(std::current_exception())) throw;
        done = false;
    }
    co_return done;
}

asio::awaitable<std::vector<types::NodeId>> find_dead_links(runtime::Clock& clock,
                                                             std::vector<connection::MeshLink> links) {
    std::vector<types::NodeId> dead;
    for (auto& link : links) {
        if (!link.conn || link.conn.close_info_now()) {
            dead.push_back(link.node_id);
            continue;
        }
        auto probing = probe_link(clock, link.conn);
        const bool alive = co_await std::move(probing);
        if (!alive) dead.push_back(link.node_id);
    }
    co_return dead;
}

asio::awaitable<std::uint64_t> wake_health_check(Network& net) {
    auto mapping = net.conn_handle.get_connection_map();
    std::vector<connection::MeshLink> links = co_await std::move(mapping);
    if (links.empty()) co_return 0;
    const std::size_t total = links.size();
    net.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection,
                     fmt::format("Wake health check: probing {} connections", total));

    auto finding = find_dead_links(*net.clock, std::move(links));
    const std::vector<types::NodeId> dead = co_await std::move(finding);
    for (const auto& peer : dead) {
        auto disconnecting = net.conn_handle.disconnect_peer(peer);
        co_await std::move(disconnecting);
    }
    net.log_activity(activity::ActivityLevel::Info, activity::ActivityCategory::Connection,
                     fmt::format("Wake health check: {} dead, {} alive", dead.size(), total - dead.size()));
    if (dead.size() == total) {
        net.conn_handle.notify_recovery();
    } else {
        net.conn_handle.notify_growth();
    }
    co_return dead.size();
}

}  // namespace nimbrel::network
