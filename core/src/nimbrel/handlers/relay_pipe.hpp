// The session relay: a node with room carries raw bytes both ways between a
// requester's stream and a stream of its own to a mesh-connected target,
// until one side ends, 52,428,800 bytes have passed or nothing has moved for
// 120 s. At the target the piped stream carries one content request (a pull,
// a post, a blob or header fetch) served as if the relay had asked: the only
// peer the target has authenticated on that stream is the relay, so the pipe
// grants the requester nothing the relay could not ask for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/protocol/stream.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::handlers {

struct PipeLimits {
    std::uint64_t max_bytes = 52'428'800;  // both directions together
    std::chrono::milliseconds idle{120'000};
    // Per direction, the most a pipe's buffer grows to (from 16 KiB) while
    // reads fill it. Large, so that a chunk is one write of many packets:
    // with 16 KiB ones the relay spent half as much CPU again per byte.
    std::size_t buffer = 262'144;
};

// Pipes one peer may hold open at once here, whether it asked for them as a
// requester or pipes them in as a relay.
inline constexpr std::size_t kMaxPipesPerPeer = 2;

// The pipes of each peer, one shared set per node; thread-safe.
class PipeSlots {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<PipeSlots> owner, types::NodeId peer) : owner_(std::move(owner)), peer_(peer) {}
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), peer_(o.peer_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<PipeSlots> owner_;
        types::NodeId peer_;
    };

    explicit PipeSlots(std::size_t per_peer = kMaxPipesPerPeer) : per_peer_(per_peer) {}
    static std::optional<Slot> try_take(const std::shared_ptr<PipeSlots>& slots, const types::NodeId& peer);
    std::size_t held(const types::NodeId& peer) const;

private:
    mutable std::mutex mutex_;
    std::map<types::NodeId, std::size_t> held_;
    std::size_t per_peer_;
};

// One place in the node's count of running pipes, taken only while the
// count is below the limit; given back when dropped.
class PipeCount {
public:
    static std::optional<PipeCount> try_take(std::shared_ptr<std::atomic<std::uint64_t>> count, std::uint64_t limit);
    PipeCount(PipeCount&& o) noexcept : count_(std::move(o.count_)) {}
    PipeCount& operator=(PipeCount&&) = delete;
    ~PipeCount() {
        if (count_) count_->fetch_sub(1);
    }

private:
    explicit PipeCount(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// Copies bytes both ways until the first end of stream in either direction
// (the other side's sending half is then finished) and returns the bytes
// forwarded. Fails with "relay byte limit exceeded" (the chunk that would
// pass the limit is not written), "relay pipe idle timeout" (no chunk read
// or written for the idle limit, a write that does not complete included),
// "requester recv error: {}", "target recv error: {}" or a write's error.
boost::asio::awaitable<std::uint64_t> run_relay_pipe(runtime::Clock& clock, protocol::BiStream& requester,
                                                     protocol::BiStream& target, PipeLimits limits = {});

}  // namespace nimbrel::handlers
