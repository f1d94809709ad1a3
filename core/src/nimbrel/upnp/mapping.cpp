/*
 * Maps the node's port on the internet gateway, renews the leases and takes the UDP mapping down
 * again. An operation searches for the gateway afresh, gets a session and runs its blocking calls
 * on the pool while the coroutine waits under a time limit. Failures turn into nullopt, false or a
 * log line; cancellation is rethrown to the caller. Adds check closed_ under gate_, and removal
 * sets closed_ first, then passes through gate_ before it deletes. The mapper must be owned by a
 * shared_ptr, because closures on the pool keep it alive.
 */
#include "nimbrel/upnp/mapping.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/ip/address.hpp>

#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/interval.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::upnp {

namespace asio = boost::asio;

namespace {

auto log() { return util::logger("upnp"); }
// The renewal tasks are the node's cycles and log under its target.
auto node_log() { return util::logger("node"); }

const char* kClosed = "port mapping closed";

// What failed, for the log: the error's text; cancellation passes through.
std::string failure_text(const std::exception& e) {
    // The bare throw rethrows the exception being handled, so this function may be called only
    // inside a catch block. Callers that have no use for the text still call it for this line;
    // without it a cancelled task would carry on as if the gateway had refused.
    if (runtime::is_cancellation(e)) throw;
    return e.what();
}

}  // namespace

PortMapper::PortMapper(std::shared_ptr<IgdClient> client, std::shared_ptr<BlockingPool> pool,
                       std::shared_ptr<runtime::Clock> clock, MapperLimits limits)
    : client_(std::move(client)), pool_(std::move(pool)), clock_(std::move(clock)), limits_(limits) {}

// Runs fn on the pool and waits for its result. When the limit passes first, only the wait ends:
// fn may still be running, so it must own everything it touches. fn must also return a value,
// since the result is moved out of *done.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> PortMapper::blocking(std::chrono::milliseconds limit, Fn fn) {
    auto op = pool_->run(std::move(fn));
    auto limited = runtime::timeout(*clock_, limit, std::move(op));
    auto done = co_await std::move(limited);
    if (!done) throw Error("the gateway did not answer within " + std::to_string(limit.count()) + " ms");
    co_return std::move(*done);
}

asio::awaitable<std::shared_ptr<IgdSession>> PortMapper::search() {
    auto client = client_;
    // The unique_ptr becomes a shared_ptr so that several closures can hold the session, each for
    // as long as it runs.
    auto fn = [client] { return std::shared_ptr<IgdSession>(client->search()); };
    auto op = blocking(limits_.search, std::move(fn));
    auto session = co_await std::move(op);
    co_return session;
}

asio::awaitable<void> PortMapper::add(std::shared_ptr<IgdSession> session, Protocol protocol,
                                      std::uint16_t external_port, std::uint16_t local_port,
                                      const char* description) {
    auto self = shared_from_this();
    auto fn = [self, session, protocol, external_port, local_port, description] {
        // The flag is read under the lock, and the lock is held through the gateway call. An add
        // that passed the check before a removal set closed_ therefore finishes before the removal
        // gets the lock, and one that locks later sees the flag and throws.
        std::lock_guard gate(self->gate_);
        if (self->closed_) throw Error(kClosed);
        session->add_port(protocol, external_port, local_port, kLeaseSecs, description);
        // blocking() needs a value to hand back, and add_port returns none.
        return true;
    };
    auto op = blocking(limits_.request, std::move(fn));
    co_await std::move(op);
}

// The external address is asked for before anything is mapped, so a gateway that cannot name a
// valid one is left without a mapping.
asio::awaitable<std::optional<UpnpMapping>> PortMapper::try_upnp_mapping(std::uint16_t local_port) {
    // Only a quick exit; the check that counts is made under gate_ in the closures below, because
    // the mapper can be closed while this coroutine waits.
    if (closed_) co_return std::nullopt;
    std::shared_ptr<IgdSession> session;
    try {
        auto op = search();
        session = co_await std::move(op);
    } catch (const std::exception& e) {
        log()->debug("UPnP gateway discovery failed (expected behind non-UPnP router): {}", failure_text(e));
        co_return std::nullopt;
    }
    asio::ip::address external_ip;
    try {
        auto fn = [session] { return session->external_ip(); };
        auto op = blocking(limits_.request, std::move(fn));
        auto text = co_await std::move(op);
        boost::system::error_code ec;
        external_ip = asio::ip::make_address(text, ec);
        if (ec) throw Error("not an IP address: " + text);
    } catch (const std::exception& e) {
        log()->debug("UPnP: could not get external IP: {}", failure_text(e));
        co_return std::nullopt;
    }
    std::uint16_t external_port = local_port;
    // co_await is not allowed inside a catch block, so the handler only records the refusal and
    // the second attempt runs after it. A timeout or a closed mapper counts as a refusal too; a
    // closed mapper is then refused again under gate_.
    bool fixed_refused = false;
    try {
        auto op = add(session, Protocol::Udp, local_port, local_port, kUdpDescription);
        co_await std::move(op);
    } catch (const std::exception& e) {
        failure_text(e);  // refused: the any-port mapping follows, unlogged
        fixed_refused = true;
    }
    if (fixed_refused) {
        try {
            auto self = shared_from_this();
            // The client may try several ports when the gateway has no any-port action.
            auto fn = [self, session, local_port] {
                std::lock_guard gate(self->gate_);
                if (self->closed_) throw Error(kClosed);
                return session->add_any_port(Protocol::Udp, local_port, kLeaseSecs, kUdpDescription);
            };
            // Twice the limit of a single request, 20 s with the defaults.
            auto granted = blocking(limits_.request * 2, std::move(fn));
            external_port = co_await std::move(granted);
        } catch (const std::exception& e) {
            log()->debug("UPnP: port mapping failed: {}", failure_text(e));
            co_return std::nullopt;
        }
    }
    log()->info("UPnP: mapped {}:{} → :{}", external_ip.to_string(), external_port, local_port);
    // With local port 4433 the endpoint carries 4433 when the fixed mapping was accepted, or the
    // granted port, say 50000, when it was not; local_port stays 4433 either way.
    co_return UpnpMapping{asio::ip::udp::endpoint(external_ip, external_port), kLeaseSecs, local_port};
}

asio::awaitable<bool> PortMapper::try_upnp_tcp_mapping(std::uint16_t local_port, std::uint16_t external_port) {
    if (closed_) co_return false;
    std::shared_ptr<IgdSession> session;
    try {
        auto op = search();
        session = co_await std::move(op);
    } catch (const std::exception& e) {
        // Called for its rethrow of cancellation alone; the text is dropped.
        failure_text(e);
        co_return false;
    }
    try {
        // add() takes the external port first, the reverse of this method's own order. Swapped
        // arguments would still compile, as both are uint16_t.
        auto op = add(session, Protocol::Tcp, external_port, local_port, kTcpDescription);
        co_await std::move(op);
    } catch (const std::exception& e) {
        log()->debug("UPnP: TCP port mapping failed (non-fatal): {}", failure_text(e));
        co_return false;
    }
    log()->info("UPnP: TCP port {} mapped for HTTP serving", external_port);
    co_return true;
}

// A renewal is a plain add of the same ports with the full kLeaseSecs. False stands alike for a
// closed mapper, a missing gateway, a refusal and a timeout, so the renewal tasks read closed_ to
// tell the first apart.
asio::awaitable<bool> PortMapper::renew(Protocol protocol, std::uint16_t local_port, std::uint16_t external_port) {
    if (closed_) co_return false;
    try {
        auto found = search();
        auto session = co_await std::move(found);
        auto op = add(session, protocol, external_port, local_port,
                      protocol == Protocol::Udp ? kUdpDescription : kTcpDescription);
        co_await std::move(op);
        co_return true;
    } catch (const std::exception& e) {
        failure_text(e);
        co_return false;
    }
}

asio::awaitable<bool> PortMapper::renew_upnp_mapping(std::uint16_t local_port, std::uint16_t external_port) {
    auto op = renew(Protocol::Udp, local_port, external_port);
    auto renewed = co_await std::move(op);
    co_return renewed;
}

asio::awaitable<bool> PortMapper::renew_tcp_mapping(std::uint16_t local_port, std::uint16_t external_port) {
    auto op = renew(Protocol::Tcp, local_port, external_port);
    auto renewed = co_await std::move(op);
    co_return renewed;
}

// Does not take gate_, so it returns at once; an add already past its check still runs to its end
// on the pool.
void PortMapper::close() { closed_ = true; }

// closed_ is set before the search and stays set even if no gateway is found and nothing is
// deleted. A TCP mapping is not deleted here; it is left to its lease, which is no longer renewed.
asio::awaitable<void> PortMapper::remove_upnp_mapping(std::uint16_t external_port) {
    close();
    std::shared_ptr<IgdSession> session;
    try {
        auto op = search();
        session = co_await std::move(op);
    } catch (const std::exception& e) {
        failure_text(e);
        co_return;
    }
    std::string refused;
    try {
        auto self = shared_from_this();
        auto fn = [self, session, external_port] {
            // Waits for an add still under way; closed_ keeps every later one out.
            { std::lock_guard gate(self->gate_); }
            session->delete_port(Protocol::Udp, external_port);
            return true;
        };
        auto op = blocking(limits_.request, std::move(fn));
        co_await std::move(op);
    } catch (const std::exception& e) {
        refused = failure_text(e);
    }
    if (refused.empty()) {
        log()->info("UPnP: removed port mapping for external port {}", external_port);
    } else {
        log()->info("UPnP: the gateway did not remove the port mapping for external port {}: {}", external_port,
                    refused);
    }
}

// The coroutine holds only a bare this, so the owner must keep the mapper alive until the task
// ends. anchor_flag must not be null, while activity may be empty.
asio::awaitable<void> PortMapper::run_udp_renewals(std::shared_ptr<std::atomic<bool>> anchor_flag,
                                                   ActivitySink activity, std::uint64_t period_secs,
                                                   std::uint16_t local_port, std::uint16_t external_port) {
    // A zero period would spin.
    runtime::Interval timer(*clock_, std::chrono::seconds(std::max<std::uint64_t>(period_secs, 1)),
                            runtime::MissedTicks::skip);
    // Counts failures in a row: fail, fail, success, fail leaves it at 1, while three failures
    // with no success between them end the task.
    int failures = 0;
    for (;;) {
        auto tick = timer.tick();
        co_await std::move(tick);
        if (closed_) co_return;
        auto op = renew_upnp_mapping(local_port, external_port);
        bool renewed = co_await std::move(op);
        // Closing the mapper during a renewal can make it fail; leaving here keeps that from being
        // counted or logged as a failure.
        if (closed_) co_return;
        if (renewed) {
            failures = 0;
            node_log()->debug("UPnP: lease renewed (port {})", external_port);
            continue;
        }
        ++failures;
        node_log()->warn("UPnP: renewal failed ({}/{})", failures, kRenewalFailuresToLoseLease);
        if (failures < kRenewalFailuresToLoseLease) continue;
        anchor_flag->store(false);
        if (activity) {
            activity({ActivityEntry::Level::Warn, ActivityEntry::Category::Connection,
                      "UPnP lease lost after 3 renewal failures, auto-anchor disabled"});
        }
        node_log()->warn("UPnP: 3 consecutive renewal failures, auto-anchor disabled");
        co_return;
    }
}

asio::awaitable<void> PortMapper::run_tcp_renewals(std::uint64_t period_secs, std::uint16_t local_port,
                                                   std::uint16_t external_port) {
    runtime::Interval timer(*clock_, std::chrono::seconds(std::max<std::uint64_t>(period_secs, 1)),
                            runtime::MissedTicks::skip);
    // A failed renewal is only logged and tried again at the next tick; no flag is cleared for the
    // TCP mapping.
    for (;;) {
        auto tick = timer.tick();
        co_await std::move(tick);
        if (closed_) co_return;
        auto op = renew_tcp_mapping(local_port, external_port);
        bool renewed = co_await std::move(op);
        if (closed_) co_return;
        if (!renewed) node_log()->warn("UPnP: TCP lease renewal failed");
    }
}

}  // namespace nimbrel::upnp
