// The slot set under its own small lock.
#include "nimbrel/connection/peer_slots.hpp"

namespace nimbrel::connection {

// Tracks busy peers in a mutex-guarded set, which try_take fills and this destructor empties. A
// moved-from slot has a null owner and releases nothing.
PeerSlots::Slot::~Slot() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->peers_.erase(peer_);
}

std::optional<PeerSlots::Slot> PeerSlots::try_take(const std::shared_ptr<PeerSlots>& slots,
                                                   const types::NodeId& peer) {
    std::lock_guard lock(slots->mutex_);
    // The size test comes first, so a full set is left untouched; a failed insert means the peer
    // is already in it.
    if (slots->peers_.size() >= slots->limit_ || !slots->peers_.insert(peer).second) return std::nullopt;
    // The temporary is emptied by the move into the optional, so its destructor doesn't lock the
    // mutex still held here.
    return Slot(slots, peer);
}

std::size_t PeerSlots::in_flight() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

}  // namespace nimbrel::connection
