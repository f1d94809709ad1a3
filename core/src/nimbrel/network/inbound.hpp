// Inbound connections: the accept loop with its per-address back-off for
// failing handshakes and its bounds on connections kept, and the serving of each accepted connection as an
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

// The inbound connections being served, per remote IP and in all, so that
// no source can make the node keep connections without bound. A slot is
// taken before the handshake (an attempt over a limit is refused unanswered)
// and held until the connection has ended. Never held across a wait.
class InboundSlots : public std::enable_shared_from_this<InboundSlots> {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<InboundSlots> owner, boost::asio::ip::address ip)
            : owner_(std::move(owner)), ip_(std::move(ip)) {}
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), ip_(std::move(o.ip_)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<InboundSlots> owner_;
        boost::asio::ip::address ip_;
    };

    InboundSlots(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}
    // None when `ip` holds its limit of connections or all are taken.
    std::optional<Slot> try_take(const boost::asio::ip::address& ip);
    std::size_t held() const;

private:
    mutable std::mutex mutex_;
    std::map<boost::asio::ip::address, std::size_t> per_ip_;
    std::size_t held_ = 0;
    std::size_t per_address_;
    std::size_t total_;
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
