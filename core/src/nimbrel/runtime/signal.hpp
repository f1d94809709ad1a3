// Wake-up signal: a channel of capacity 1 carrying no data. Any number of
// notify() calls while a wake is pending fold into that one wake, so a loop
// driven by it never runs more than one pass behind.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/runtime/channel.hpp"

namespace nimbrel::runtime {

class SignalSender;
class SignalReceiver;

// A new signal channel: copy the sender to every party that may wake the loop.
std::pair<SignalSender, SignalReceiver> make_signal();

class SignalSender {
public:
    SignalSender() = default;  // holds no channel: notify() does nothing

    // Offers one wake without waiting. True when it was queued; false when a
    // wake is already pending (this one folds into it) or the receiver is gone.
    bool notify() { return tx_.try_send(std::monostate{}) == TrySend::sent; }

    bool is_closed() const { return tx_.is_closed(); }

private:
    friend std::pair<SignalSender, SignalReceiver> make_signal();
    explicit SignalSender(Sender<std::monostate> tx) : tx_(std::move(tx)) {}
    Sender<std::monostate> tx_;
};

class SignalReceiver {
public:
    SignalReceiver() = default;

    // Waits for a wake and takes it. False once every sender is gone (and no
    // wake is pending). Cancellable.
    boost::asio::awaitable<bool> wait() {
        auto op = rx_.recv();
        auto got = co_await std::move(op);
        co_return got.has_value();
    }

    // Takes a pending wake without waiting; returns how many were taken (0 or 1).
    std::size_t drain() {
        std::size_t taken = 0;
        while (rx_.try_recv()) ++taken;
        return taken;
    }

    bool is_closed() const { return rx_.is_closed(); }

private:
    friend std::pair<SignalSender, SignalReceiver> make_signal();
    explicit SignalReceiver(Receiver<std::monostate> rx) : rx_(std::move(rx)) {}
    Receiver<std::monostate> rx_;
};

inline std::pair<SignalSender, SignalReceiver> make_signal() {
    auto [tx, rx] = make_channel<std::monostate>(1);
    return {SignalSender(std::move(tx)), SignalReceiver(std::move(rx))};
}

}  // namespace nimbrel::runtime
