/*
 * Tries to reach a peer directly by dialling candidate addresses, either with one dial to a single
 * address or with simultaneous dials to all of them, repeated until a deadline. Both ways first
 * filter the candidate texts against the dialer's own bound sockets, then parse and normalize what
 * is left. Dials and time both go through the PunchDialer, so waits and limits follow the same
 * clock. An empty result means that no connection was made, while cancellation leaves as an
 * exception.
 */
#include "nimbrel/connection/hole_punch.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "nimbrel/connection/connection_manager.hpp"
#include "nimbrel/runtime/cancel.hpp"
#include "nimbrel/runtime/oneshot.hpp"
#include "nimbrel/runtime/timeout.hpp"
#include "nimbrel/util/address_text.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace asio = boost::asio;
using transport::Connection;
using transport::NodeId;

namespace {

auto log() { return util::logger("connection"); }

// Dials through a real transport endpoint. It shares ownership of the clock, so the reference from
// clock() stays valid as long as the dialer does.
class EndpointDialer final : public PunchDialer {
public:
    EndpointDialer(transport::Endpoint endpoint, std::shared_ptr<runtime::Clock> clock)
        : endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

    std::vector<PunchAddress> bound_sockets() const override { return endpoint_.bound_sockets(); }

    asio::awaitable<std::optional<Connection>> dial(NodeId target, PunchAddress address,
                                                    std::chrono::milliseconds limit) override {
        transport::EndpointAddr record;
        record.node_id = target;
        // The record carries just this address, so the outcome of the dial speaks for one
        // candidate.
        record.direct_addresses.insert(address);
        // The transport's own handshake limit is the same, so that whichever
        // fires first the dial is over by `limit`.
        auto connecting = endpoint_.connect(std::move(record), transport::kAlpn, transport::DialOptions{limit});
        try {
            auto limited = runtime::timeout(*clock_, limit, std::move(connecting));
            co_return co_await std::move(limited);
        } catch (...) {
            // A timeout or a refused connection becomes an empty result, but cancellation has to
            // pass through, or a cancelled caller would take it for a failed dial and carry on.
            if (runtime::is_cancellation(std::current_exception())) throw;
            co_return std::nullopt;
        }
    }

    runtime::Clock& clock() override { return *clock_; }

private:
    transport::Endpoint endpoint_;
    std::shared_ptr<runtime::Clock> clock_;
};

struct DialRecord {
    NodeId target;
    PunchAddress address;
};

// The dial records of the usable candidates, in order.
std::vector<DialRecord> dial_records(const PunchDialer& dialer, const NodeId& target,
                                     const std::vector<std::string>& candidates) {
    std::vector<DialRecord> records;
    // An invalid key yields no records, which the caller treats like having no usable candidate.
    if (!transport::is_valid_public_key(target)) return records;
    for (const auto& text : punch_candidates(dialer.bound_sockets(), candidates)) {
        auto parsed = util::parse_socket_address(text);
        if (parsed) records.push_back(DialRecord{target, normalize_addr(*parsed)});
    }
    return records;
}

}  // namespace

// The scan limit is only stored on the dialer here; both punches below pass kPunchDialLimit
// instead.
std::shared_ptr<PunchDialer> endpoint_dialer(transport::Endpoint endpoint, std::shared_ptr<runtime::Clock> clock,
                                             std::chrono::milliseconds scan_dial_limit) {
    auto dialer = std::make_shared<EndpointDialer>(std::move(endpoint), std::move(clock));
    dialer->scan_dial_limit = scan_dial_limit;
    return dialer;
}

// Makes one dial, to the first candidate that survives the filter. Given A and B, both kept, B is
// not tried even when A fails or does not parse.
asio::awaitable<std::optional<Connection>> hole_punch_single(std::shared_ptr<PunchDialer> dialer, NodeId target,
                                                             std::vector<std::string> candidates) {
    auto kept = punch_candidates(dialer->bound_sockets(), candidates);
    if (kept.empty()) co_return std::nullopt;
    auto parsed = util::parse_socket_address(kept.front());
    if (!parsed || !transport::is_valid_public_key(target)) co_return std::nullopt;
    auto dialled = dialer->dial(target, normalize_addr(*parsed), kPunchDialLimit);
    auto connection = co_await std::move(dialled);
    if (connection) log()->info("Quick single punch succeeded peer={}", transport::node_id_hex(target));
    co_return connection;
}

asio::awaitable<std::optional<Connection>> hole_punch_parallel(std::shared_ptr<PunchDialer> dialer, NodeId target,
                                                               std::vector<std::string> candidates) {
    auto records = dial_records(*dialer, target, candidates);
    if (records.empty()) co_return std::nullopt;
    auto peer = transport::node_id_hex(target);
    // This reference is valid for the whole coroutine because the dialer is held by value in its
    // frame.
    auto& clock = dialer->clock();
    auto ex = co_await asio::this_coro::executor;
    auto deadline = clock.now() + kParallelPunchDeadline;
    std::uint32_t attempt = 0;
    for (;;) {
        auto started = clock.now();
        // The deadline is checked only between attempts, so one begun 1 ms before it still runs
        // its dials to their own limit.
        if (started >= deadline) {
            log()->debug("Hole punch exhausted peer={} attempts={}", peer, attempt);
            co_return std::nullopt;
        }
        ++attempt;
        // Detached tasks: a punch that returns (or is given up) leaves the
        // other dials of its attempt to end by their own limit; a dial whose
        // receiver is gone drops its connection, which closes it.
        std::vector<runtime::OneshotReceiver<std::optional<Connection>>> outcomes;
        outcomes.reserve(records.size());
        for (const auto& record : records) {
            auto [tx, rx] = runtime::make_oneshot<std::optional<Connection>>();
            outcomes.push_back(std::move(rx));
            // The lambda captures nothing and takes its state as parameters, which are kept in the
            // coroutine frame. Captures would live in the lambda object, which is gone after this
            // iteration while the dial is still running.
            auto dial = [](std::shared_ptr<PunchDialer> d, DialRecord r,
                           runtime::OneshotSender<std::optional<Connection>> out) -> asio::awaitable<void> {
                std::optional<Connection> connection;
                try {
                    auto dialled = d->dial(r.target, r.address, kPunchDialLimit);
                    connection = co_await std::move(dialled);
                } catch (...) {
                    // An abnormal end counts as a failed dial.
                }
                // Sent after the catch, so a dial that threw also delivers an empty result and the
                // loop below can move on to the next receiver.
                out.send(std::move(connection));
            };
            asio::co_spawn(ex, dial(dialer, record, std::move(tx)), asio::detached);
        }
        // Outcomes are awaited in candidate order, not in order of completion. If the second dial
        // connects while the first is pending, its connection is returned only once the first has
        // failed; if both connect, the first wins.
        for (auto& outcome : outcomes) {
            std::optional<Connection> connection;
            try {
                auto receiving = outcome.receive();
                connection = co_await std::move(receiving);
            } catch (...) {
                if (runtime::is_cancellation(std::current_exception())) throw;
            }
            if (connection && *connection) {
                log()->info("Hole punch succeeded peer={} attempt={}", peer, attempt);
                co_return connection;
            }
        }
        log()->debug("Hole punch attempt failed, retrying peer={} attempt={}", peer, attempt);
        // Dials that fail at once (no route, a refusal) would otherwise make
        // attempts back to back for the whole deadline.
        auto period_end = started + kPunchDialLimit;
        // The period counts from the start of the attempt, not from its last failure. If the limit
        // were 2000 ms and every dial failed after 300 ms, the wait would be 1700 ms; dials that
        // used up the limit are followed by the next attempt at once.
        if (clock.now() < period_end) {
            auto waiting = clock.sleep_until(period_end);
            co_await std::move(waiting);
        }
    }
}

}  // namespace nimbrel::connection
