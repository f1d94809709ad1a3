// One-shot reply channel: one value (or one error) from one sender to one
// receiver. A sender destroyed without answering makes the receiver fail
// with nimbrel::Error("actor dropped"); an answer whose receiver is gone is
// dropped without a trace.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/wait.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::runtime {

// The receiver's error when its sender went away unanswered.
inline constexpr const char* kActorDropped = "actor dropped";

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

// For a reply of nothing, use T = std::monostate.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList<char> waiters;

    bool ready() const { return value.has_value() || error || sender_gone; }

    // With the mutex held, once ready: takes the answer, or throws the error
    // or "actor dropped". Either way the channel is spent, so asking again
    // fails at once instead of waiting for an answer that cannot come.
    std::optional<T> take() {
        sender_gone = true;
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
        if (!value) throw Error(kActorDropped);
        return std::exchange(value, std::nullopt);
    }

    // Settles the channel once; false when it was settled or nobody listens.
    template <class Fill>
    bool settle(Fill fill) {
        WaitHandler woken;
        {
            std::lock_guard lock(mutex);
            if (ready() || receiver_gone) return false;
            fill(*this);
            if (!waiters.empty()) woken = std::move(waiters.pop_front().handler);
        }
        if (woken) complete(std::move(woken));
        return true;
    }

    void cancel_wait(std::uint64_t id) {
        std::optional<WaitList<char>::Entry> entry;
        {
            std::lock_guard lock(mutex);
            entry = waiters.remove(id);
        }
        if (entry) complete(std::move(entry->handler), asio::error::operation_aborted);
    }
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { drop(); }

    // Delivers the answer. False (the value is dropped) when the receiver is
    // gone or an answer was already given.
    bool send(T value) {
        if (!state_) return false;
        return state_->settle([&](detail::OneshotState<T>& s) { s.value.emplace(std::move(value)); });
    }

    // Delivers an error instead: the receiver's receive() rethrows it.
    bool fail(std::exception_ptr error) {
        if (!state_) return false;
        return state_->settle([&](detail::OneshotState<T>& s) { s.error = std::move(error); });
    }

    // True when the receiver is gone: the answer would find nobody.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        auto state = std::move(state_);
        if (!state) return;
        state->settle([](detail::OneshotState<T>& s) { s.sender_gone = true; });
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { drop(); }

    // Waits for the answer and takes it. Throws the sender's error, or
    // nimbrel::Error("actor dropped") when the sender went away unanswered;
    // once the answer or error was taken, a further call fails the same way
    // at once. Cancellable (operation_aborted).
    boost::asio::awaitable<T> receive() {
        std::weak_ptr<detail::OneshotState<T>> weak = state_;
        auto park = [](detail::OneshotState<T>& s, detail::WaitHandler& h) -> std::optional<std::uint64_t> {
            if (s.ready()) return std::nullopt;
            return s.waiters.push(std::move(h), 0);
        };
        auto parked = detail::park_on(weak, std::move(park));
        co_await std::move(parked);
        std::optional<T> value;
        {
            auto state = weak.lock();
            if (!state) throw Error(kActorDropped);
            std::lock_guard lock(state->mutex);
            value = state->take();
        }
        co_return std::move(*value);
    }

    // The answer if it is there, without waiting (throws like receive()).
    std::optional<T> try_receive() {
        if (!state_) throw Error(kActorDropped);
        std::lock_guard lock(state_->mutex);
        if (!state_->ready()) return std::nullopt;
        return state_->take();
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void drop() {
        auto state = std::move(state_);
        if (!state) return;
        std::optional<T> unclaimed;  // destroyed outside the lock
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
        unclaimed = std::move(state->value);
        state->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace nimbrel::runtime
