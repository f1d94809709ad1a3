// Inbound connections: the accept loop with its per-address back-off for
// failing handshakes, and the serving of each accepted connection as an
// ephemeral connection (one task per stream) until it closes or the peer
// upgrades it to a mesh link, whose stream loop then runs in the same task.
// Every task here is one of the network's: close() ends them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/types/peer.hpp"

namespace nimbrel::network {

class Network;

inline constexpr std::chrono::seconds kAcceptPruneEvery{60};
inline constexpr std::chrono::seconds kAcceptFailureExpiry{300};

// How long after its latest failure an address with `failures` failed
// handshakes is refused without a handshake: none below 3, then 2^(f-3) s
// up to 256 s.
std::chrono::seconds accept_backoff(std::uint32_t failures);

// The failed handshakes per remote IP, shared by the accept loop, its prune
// task and the connection tasks. Never held across a wait.
class FailedAccepts {
public:
    struct Entry {
        std::uint32_t failures = 0;
        runtime::Clock::Instant last_failure{};
    };

    // True when an attempt from `ip` now falls inside its back-off.
    bool in_backoff(const boost::asio::ip::address& ip, runtime::Clock::Instant now) const;
    // Counts one failure; returns the count now held.
    std::uint32_t record_failure(const boost::asio::ip::address& ip, runtime::Clock::Instant now);
    void clear(const boost::asio::ip::address& ip);
    // Drops the entries whose last failure is kAcceptFailureExpiry or more old.
    void prune(runtime::Clock::Instant now);
    std::optional<Entry> get(const boost::asio::ip::address& ip) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, Entry> entries_;
};

// Starts the accept loop among the network's tasks; false once closed.
bool start_accept_loop(const std::shared_ptr<Network>& net);

// Takes attempts until the endpoint closes. `failed` is exposed for tests;
// the loop makes its own when none is given.
boost::asio::awaitable<void> run_accept_loop(std::shared_ptr<Network> net,
                                             std::shared_ptr<FailedAccepts> failed = nullptr);

// Serves an accepted connection: its streams as an ephemeral connection,
// then, once upgraded, its mesh stream loop. Returns when it has ended.
boost::asio::awaitable<void> handle_incoming_connection(std::shared_ptr<Network> net, transport::Connection conn,
                                                        types::SocketAddr remote, types::NodeId peer);

}  // namespace nimbrel::network
