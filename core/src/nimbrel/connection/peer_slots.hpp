// Slots for work a peer can start on this node (probes, punch-backs, worm
// forwards): at most one in flight per peer and a fixed number in all. A slot
// is held by a value that gives it back when dropped. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "nimbrel/types/ids.hpp"

namespace nimbrel::connection {

class PeerSlots {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<PeerSlots> owner, types::NodeId peer) : owner_(std::move(owner)), peer_(peer) {}
        Slot(Slot&& o) noexcept : owner_(std::move(o.owner_)), peer_(o.peer_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<PeerSlots> owner_;
        types::NodeId peer_;
    };

    explicit PeerSlots(std::size_t limit) : limit_(limit) {}
    // None when the peer holds a slot already or all slots are taken.
    static std::optional<Slot> try_take(const std::shared_ptr<PeerSlots>& slots, const types::NodeId& peer);
    std::size_t in_flight() const;

private:
    mutable std::mutex mutex_;
    std::set<types::NodeId> peers_;
    std::size_t limit_;
};

}  // namespace nimbrel::connection
