// The parking machinery shared by the run-time kit's primitives: a coroutine
// parks its completion handler in a primitive's queue and is resumed (posted
// to its own executor, never inline) by whoever wakes it, or by cancellation.
// Not meant for direct use outside nimbrel/runtime.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace nimbrel::runtime {

namespace asio = boost::asio;

namespace detail {

// A parked coroutine's completion handler with the executor it must resume on.
class WaitHandler {
    using Erased = asio::any_completion_handler<void(boost::system::error_code)>;

public:
    WaitHandler() = default;
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, WaitHandler>)
    explicit WaitHandler(Handler&& handler)
        : executor_(asio::get_associated_executor(handler)), handler_(std::forward<Handler>(handler)) {}
    WaitHandler(WaitHandler&& other) noexcept
        : executor_(std::move(other.executor_)), handler_(std::move(other.handler_)) {}
    // Boost 1.81's any_completion_handler move assignment recurses without
    // end (it copies from an lvalue into its own converting constructor), so
    // assignment goes through move construction and swap instead.
    WaitHandler& operator=(WaitHandler&& other) noexcept {
        if (this != &other) {
            executor_ = std::move(other.executor_);
            Erased taken(std::move(other.handler_));
            handler_.swap(taken);
        }
        return *this;
    }

    explicit operator bool() const { return handler_ != nullptr; }

    // Resumes the coroutine on its own executor. Never runs it inline, so a
    // waker (for example a guard's destructor) never re-enters the woken code.
    void complete(boost::system::error_code ec = {}) {
        asio::post(executor_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

private:
    asio::any_io_executor executor_;
    Erased handler_;
};

inline void complete(WaitHandler handler, boost::system::error_code ec = {}) { handler.complete(ec); }

// FIFO queue of parked handlers with a small payload each (a value to hand
// over, or a flag such as reader/writer). Guarded by its owner's mutex.
template <class Payload>
class WaitList {
public:
    struct Entry {
        std::uint64_t id;
        WaitHandler handler;
        Payload payload;
    };

    // Lists of one owner must not share ids: give each its own first id.
    explicit WaitList(std::uint64_t first_id = 1) : next_id_(first_id) {}

    std::uint64_t push(WaitHandler handler, Payload payload) {
        std::uint64_t id = next_id_++;
        entries_.push_back(Entry{id, std::move(handler), std::move(payload)});
        return id;
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    Entry& front() { return entries_.front(); }
    Entry pop_front() {
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        return e;
    }
    std::optional<Entry> remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Entry e = std::move(*it);
                entries_.erase(it);
                return e;
            }
        }
        return std::nullopt;
    }
    // Moves every entry out (used when a primitive closes or dies).
    std::list<Entry> take_all() { return std::exchange(entries_, {}); }

private:
    std::list<Entry> entries_;
    std::uint64_t next_id_;
};

// Installed in the parked coroutine's cancellation slot. Holds the owner only
// weakly: a late cancellation after the owner is gone does nothing.
template <class Owner>
struct Canceller {
    Canceller(std::weak_ptr<Owner> o, std::uint64_t i) : owner(std::move(o)), id(i) {}
    std::weak_ptr<Owner> owner;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto o = owner.lock()) o->cancel_wait(id);
    }
};

// Parks the calling coroutine on `owner`. `park(handler)` runs with
// owner->mutex held; it returns no id when the coroutine may go on at once
// (the handler is then completed with success), or stores the handler and
// returns its id. Owner::cancel_wait(id) must remove the waiter (if still
// parked) and complete it with operation_aborted. Throws
// boost::system::system_error(operation_aborted) when cancelled, or when the
// owner is gone; any other code a waker completes with is returned.
//
// The parked coroutine holds its owner only weakly: the owner holds the
// handler, and a strong reference back would keep both alive for ever when
// the wait never ends (a task parked at shutdown).
template <class Owner, class Park>
asio::awaitable<boost::system::error_code> park_on(std::weak_ptr<Owner> weak_owner, Park park) {
    // GCC 12 destroys temporaries inside a co_await expression twice: the
    // initiation (which owns a weak_ptr) is a named local, never a temporary.
    auto initiation = [weak_owner = std::move(weak_owner), park = std::move(park)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        WaitHandler h(std::move(handler));
        auto owner = weak_owner.lock();
        if (!owner) {
            complete(std::move(h), asio::error::operation_aborted);
            return;
        }
        std::unique_lock lock(owner->mutex);
        std::optional<std::uint64_t> id = park(*owner, h);
        if (!id) {
            lock.unlock();
            complete(std::move(h));
            return;
        }
        // Still under the owner's lock: nobody can wake (and so resume)
        // this waiter before its canceller is in place.
        if (slot.is_connected()) slot.template emplace<Canceller<Owner>>(weak_owner, *id);
    };
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
    co_await std::move(op);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return ec;
}

// The owner again after a park, or operation_aborted when it is gone.
template <class Owner>
std::shared_ptr<Owner> relock(const std::weak_ptr<Owner>& weak_owner) {
    auto owner = weak_owner.lock();
    if (!owner) throw boost::system::system_error(asio::error::operation_aborted);
    return owner;
}

}  // namespace detail
}  // namespace nimbrel::runtime
