// UPnP port mappings of the node's QUIC port: the UDP mapping (fixed port,
// else any port), the TCP mapping of the same external port for the HTTP
// server, their renewal tasks and the removal of the UDP mapping.
//
// Every gateway call runs on the blocking pool under a time limit (3 s for a
// search, 10 s for one request). No UPnP failure reaches the caller as an
// error. Once close() or remove_upnp_mapping() has run, nothing maps or
// renews a port again: a mapping request still running on the pool finishes
// before the removal's delete goes out, and every later one is refused here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/upnp/igd.hpp"

namespace nimbrel::upnp {

using runtime::BlockingPool;

inline constexpr std::uint32_t kLeaseSecs = 1800;
inline constexpr int kRenewalFailuresToLoseLease = 3;
inline constexpr const char* kUdpDescription = "nimbrel";
inline constexpr const char* kTcpDescription = "nimbrel-http";

struct UpnpMapping {
    boost::asio::ip::udp::endpoint external_addr;  // the gateway's external IP and the mapped port
    std::uint32_t lease_secs = kLeaseSecs;
    std::uint16_t local_port = 0;
    bool operator==(const UpnpMapping&) const = default;
};

// An entry for the node's activity log, handed over by a callback the node
// supplies: it appends only when the log can take it at once (it never
// waits) and drops it otherwise.
struct ActivityEntry {
    enum class Level { Info, Warn, Error } level = Level::Info;
    enum class Category { Connection } category = Category::Connection;
    std::string message;
};
using ActivitySink = std::function<void(const ActivityEntry&)>;

struct MapperLimits {
    std::chrono::milliseconds search{3000};
    std::chrono::milliseconds request{10000};
};

class PortMapper : public std::enable_shared_from_this<PortMapper> {
public:
    PortMapper(std::shared_ptr<IgdClient> client, std::shared_ptr<BlockingPool> pool,
               std::shared_ptr<runtime::Clock> clock, MapperLimits limits = {});

    boost::asio::awaitable<std::optional<UpnpMapping>> try_upnp_mapping(std::uint16_t local_port);
    boost::asio::awaitable<bool> try_upnp_tcp_mapping(std::uint16_t local_port, std::uint16_t external_port);
    // Maps the UDP port again (search, then add); logs nothing itself.
    boost::asio::awaitable<bool> renew_upnp_mapping(std::uint16_t local_port, std::uint16_t external_port);
    boost::asio::awaitable<bool> renew_tcp_mapping(std::uint16_t local_port, std::uint16_t external_port);
    // Deletes the UDP mapping and closes the mapper. Never fails.
    boost::asio::awaitable<void> remove_upnp_mapping(std::uint16_t external_port);

    // No mapping is made or renewed from now on; renewal tasks end at their next tick.
    void close();
    bool closed() const { return closed_; }

    // The UDP renewal task: renews at once and then every `period_secs`;
    // after three failures in a row clears `anchor_flag`, hands one entry to
    // `activity` and ends. Ends also when the mapper is closed, and by cancellation.
    boost::asio::awaitable<void> run_udp_renewals(std::shared_ptr<std::atomic<bool>> anchor_flag,
                                                  ActivitySink activity, std::uint64_t period_secs,
                                                  std::uint16_t local_port, std::uint16_t external_port);
    // The TCP renewal task: the same schedule, no counter, ends only on close or cancellation.
    boost::asio::awaitable<void> run_tcp_renewals(std::uint64_t period_secs, std::uint16_t local_port,
                                                  std::uint16_t external_port);

private:
    template <class Fn>
    boost::asio::awaitable<std::invoke_result_t<Fn>> blocking(std::chrono::milliseconds limit, Fn fn);
    boost::asio::awaitable<std::shared_ptr<IgdSession>> search();
    boost::asio::awaitable<void> add(std::shared_ptr<IgdSession> session, Protocol protocol,
                                     std::uint16_t external_port, std::uint16_t local_port, const char* description);
    boost::asio::awaitable<bool> renew(Protocol protocol, std::uint16_t local_port, std::uint16_t external_port);

    std::shared_ptr<IgdClient> client_;
    std::shared_ptr<BlockingPool> pool_;
    std::shared_ptr<runtime::Clock> clock_;
    MapperLimits limits_;
    std::atomic<bool> closed_{false};
    // Held on the pool across every add and across the removal's closing
    // step, so an add that is under way finishes before the delete is sent.
    std::mutex gate_;
};

}  // namespace nimbrel::upnp
