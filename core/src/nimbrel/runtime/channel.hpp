// Bounded multi-producer, single-consumer channel. Senders are copyable
// handles; when the last one is gone the receiver drains what is queued and
// then sees the channel closed. When the receiver is gone, every send fails
// at once and the values are dropped (with whatever reply channels they hold).
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"

namespace nimbrel::runtime {

enum class TrySend {
    sent,    // queued
    full,    // no room: the value was dropped
    closed,  // the receiver is gone: the value was dropped
};

template <class T>
class Sender;
template <class T>
class Receiver;

// A channel holding at most `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::size_t capacity = 1;
    std::deque<T> buffer;
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaitList<std::optional<T>> blocked_senders{1};  // each with the value it waits to queue
    WaitList<char> receivers{1ull << 62};

    // With the mutex held: after a value left the buffer, the oldest blocked
    // sender's value takes its place; its handler is returned for completion.
    WaitHandler refill() {
        if (blocked_senders.empty() || buffer.size() >= capacity) return {};
        auto entry = blocked_senders.pop_front();
        buffer.push_back(std::move(*entry.payload));
        return std::move(entry.handler);
    }

    // With the mutex held: the receiver's handler to resume, if it waits.
    WaitHandler wake_receiver() {
        if (receivers.empty()) return {};
        return std::move(receivers.pop_front().handler);
    }

    void cancel_wait(std::uint64_t id) {
        std::optional<typename WaitList<std::optional<T>>::Entry> sender;
        std::optional<WaitList<char>::Entry> receiver;
        {
            std::lock_guard lock(mutex);
            sender = blocked_senders.remove(id);
            if (!sender) receiver = receivers.remove(id);
        }
        // A cancelled send is never queued; its value is dropped here.
        if (sender) complete(std::move(sender->handler), asio::error::operation_aborted);
        if (receiver) complete(std::move(receiver->handler), asio::error::operation_aborted);
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;  // holds no channel; every send fails as closed
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`, waiting for room while the channel is full (senders
    // that wait are served in arrival order). Returns false at once when the
    // receiver is gone (the value is dropped). Cancellable: a send cancelled
    // while it waits for room is never queued.
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;
        if (!state) co_return false;
        TrySend fast = try_queue(*state, value);
        if (fast != TrySend::full) co_return fast == TrySend::sent;
        bool closed = false;
        std::weak_ptr<detail::ChannelState<T>> weak = state;
        state.reset();  // a parked sender holds the channel only weakly
        auto park = [&value, &closed](detail::ChannelState<T>& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
            if (!s.receiver_alive) {
                closed = true;
                return std::nullopt;
            }
            if (s.buffer.size() < s.capacity && s.blocked_senders.empty()) {
                s.buffer.push_back(std::move(value));
                if (auto r = s.wake_receiver()) {
                    complete(std::move(r));
                }
                return std::nullopt;
            }
            return s.blocked_senders.push(std::move(h), std::optional<T>(std::move(value)));
        };
        auto parked = detail::park_on(weak, std::move(park));
        auto ec = co_await std::move(parked);
        co_return !closed && !ec;
    }

    // Queues `value` only if there is room now; never waits.
    TrySend try_send(T value) {
        if (!state_) return TrySend::closed;
        return try_queue(*state_, value);
    }

    // True when the receiver is gone (or this sender holds no channel).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

    static TrySend try_queue(detail::ChannelState<T>& s, T& value) {
        detail::WaitHandler receiver;
        {
            std::lock_guard lock(s.mutex);
            if (!s.receiver_alive) return TrySend::closed;
            if (s.buffer.size() >= s.capacity || !s.blocked_senders.empty()) return TrySend::full;
            s.buffer.push_back(std::move(value));
            receiver = s.wake_receiver();
        }
        if (receiver) complete(std::move(receiver));
        return TrySend::sent;
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        auto state = std::move(state_);
        if (!state) return;
        std::list<typename detail::WaitList<char>::Entry> woken;
        {
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) woken = state->receivers.take_all();
        }
        // The receiver wakes, drains what is queued, then sees the close.
        for (auto& w : woken) complete(std::move(w.handler));
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, waiting while the channel is empty; none once every
    // sender is gone and the queue is drained. Cancellable.
    boost::asio::awaitable<std::optional<T>> recv() {
        std::weak_ptr<detail::ChannelState<T>> weak = state_;
        for (;;) {
            {
                auto state = weak.lock();
                if (!state) co_return std::nullopt;
                bool closed = false;
                if (auto value = take(*state, closed)) co_return std::move(value);
                if (closed) co_return std::nullopt;
            }
            auto park = [](detail::ChannelState<T>& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
                if (!s.buffer.empty() || s.senders == 0) return std::nullopt;
                return s.receivers.push(std::move(h), 0);
            };
            auto parked = detail::park_on(weak, std::move(park));
            co_await std::move(parked);
        }
    }

    // The next value if one is queued; never waits.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        bool closed = false;
        return take(*state_, closed);
    }

    // True once every sender is gone and nothing is left to receive.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->buffer.empty();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    static std::optional<T> take(detail::ChannelState<T>& s, bool& closed) {
        std::optional<T> value;
        detail::WaitHandler sender;
        {
            std::lock_guard lock(s.mutex);
            if (s.buffer.empty()) {
                closed = s.senders == 0;
                return std::nullopt;
            }
            value.emplace(std::move(s.buffer.front()));
            s.buffer.pop_front();
            sender = s.refill();
        }
        if (sender) complete(std::move(sender));
        return value;
    }

    void close() {
        auto state = std::move(state_);
        if (!state) return;
        std::deque<T> dropped;
        std::list<typename detail::WaitList<std::optional<T>>::Entry> refused;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->buffer);
            refused = state->blocked_senders.take_all();
        }
        // Values are destroyed outside the lock: they may hold senders or
        // reply channels whose destruction locks other state.
        for (auto& r : refused) complete(std::move(r.handler), asio::error::broken_pipe);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nimbrel::runtime
