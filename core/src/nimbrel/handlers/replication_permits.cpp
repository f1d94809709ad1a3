#include "nimbrel/handlers/replication_permits.hpp"

#include <utility>

namespace nimbrel::handlers {

namespace asio = boost::asio;

ReplicationPermits::PeerSlot::PeerSlot(PeerSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(other.peer_), generation_(other.generation_) {}

ReplicationPermits::PeerSlot& ReplicationPermits::PeerSlot::operator=(PeerSlot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        peer_ = other.peer_;
        generation_ = other.generation_;
    }
    return *this;
}

void ReplicationPermits::PeerSlot::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(peer_, generation_);
}

ReplicationPermits& ReplicationPermits::instance() {
    static ReplicationPermits permits;
    return permits;
}

ReplicationPermits::ReplicationPermits() : semaphore_(std::make_shared<runtime::Semaphore>(kReplicationPermits)) {}

asio::awaitable<std::optional<ReplicationPermits::Held>> ReplicationPermits::enter(const types::NodeId& peer) {
    std::shared_ptr<runtime::Semaphore> semaphore;
    PeerSlot slot;
    {
        std::lock_guard lock(mutex_);
        if (!in_flight_.insert(peer).second) co_return std::nullopt;
        slot = PeerSlot(this, peer, generation_);
        semaphore = semaphore_;
    }
    auto acquiring = semaphore->acquire();
    auto permit = co_await std::move(acquiring);
    co_return Held{std::move(slot), std::move(permit)};
}

std::size_t ReplicationPermits::available() const {
    std::lock_guard lock(mutex_);
    return semaphore_->available();
}

std::size_t ReplicationPermits::waiters() const {
    std::lock_guard lock(mutex_);
    return semaphore_->waiters();
}

void ReplicationPermits::reset() {
    std::lock_guard lock(mutex_);
    semaphore_ = std::make_shared<runtime::Semaphore>(kReplicationPermits);
    in_flight_.clear();
    ++generation_;
}

void ReplicationPermits::leave(const types::NodeId& peer, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) in_flight_.erase(peer);
}

}  // namespace nimbrel::handlers
