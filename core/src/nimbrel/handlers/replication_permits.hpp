// Who may be deciding a replication offer right now: at most three requests
// in the whole process, and at most one per peer. A request waits for one of
// the three, in arrival order; a peer's second request while its first is
// still in flight is refused at once rather than queued, so one peer cannot
// line up streams in front of everyone else. Both are given back when their
// holder is dropped, on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/semaphore.hpp"
#include "nimbrel/types/ids.hpp"

namespace nimbrel::handlers {

inline constexpr std::size_t kReplicationPermits = 3;

class ReplicationPermits {
public:
    // The peer's place; dropping it lets the peer in again.
    class PeerSlot {
    public:
        PeerSlot() = default;
        PeerSlot(PeerSlot&& other) noexcept;
        PeerSlot& operator=(PeerSlot&& other) noexcept;
        PeerSlot(const PeerSlot&) = delete;
        PeerSlot& operator=(const PeerSlot&) = delete;
        ~PeerSlot() { release(); }
        void release();

    private:
        friend class ReplicationPermits;
        PeerSlot(ReplicationPermits* owner, types::NodeId peer, std::uint64_t generation)
            : owner_(owner), peer_(peer), generation_(generation) {}
        ReplicationPermits* owner_ = nullptr;
        types::NodeId peer_{};
        std::uint64_t generation_ = 0;
    };

    struct Held {
        PeerSlot peer;
        runtime::Semaphore::Permit permit;
    };

    // The process's one set.
    static ReplicationPermits& instance();

    // None when the peer already has a request in flight; otherwise waits for
    // one of the process's permits.
    boost::asio::awaitable<std::optional<Held>> enter(const types::NodeId& peer);

    std::size_t available() const;
    std::size_t waiters() const;

    // Tests only: fresh permits and no peer in flight. Holders from before
    // give theirs back to the old set, which nothing uses any more.
    void reset();

private:
    ReplicationPermits();
    void leave(const types::NodeId& peer, std::uint64_t generation);

    mutable std::mutex mutex_;
    std::shared_ptr<runtime::Semaphore> semaphore_;
    std::set<types::NodeId> in_flight_;
    std::uint64_t generation_ = 0;
};

}  // namespace nimbrel::handlers
