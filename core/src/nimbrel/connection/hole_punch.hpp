// The basic hole punches after a relay introduction: one quick dial of the
// first usable candidate, and the parallel punch, which dials every candidate
// at once, attempt after attempt, until one connects or its deadline passes.
// Each works on punch_candidates of what it is given: at most 16 candidates,
// none of them an address no peer can be at (punch_tables.hpp).
// A punch only dials: it records nothing and reports no error; an absent
// connection is its one failure. Dials go out from the node's own endpoint,
// so that the handshake packets open the node's NAT for the peer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrel/connection/punch_tables.hpp"
#include "nimbrel/runtime/clock.hpp"
#include "nimbrel/transport/connection.hpp"
#include "nimbrel/transport/endpoint.hpp"

namespace nimbrel::connection {

inline constexpr std::chrono::milliseconds kPunchDialLimit{2000};
inline constexpr std::chrono::seconds kParallelPunchDeadline{30};
// One dial of a port scan, unless its dialer says otherwise.
inline constexpr std::chrono::milliseconds kShortDialLimit{200};

// What a punch needs of the endpoint: its bound sockets, one bounded dial of
// one address, and the clock of its deadlines. Shared: every dial task holds
// its own reference.
class PunchDialer {
public:
    virtual ~PunchDialer() = default;
    virtual std::vector<PunchAddress> bound_sockets() const = 0;
    // One connect to `address` under `limit`; none on a failure or when the
    // limit passed first. Never throws but for the caller's cancellation.
    virtual boost::asio::awaitable<std::optional<transport::Connection>> dial(transport::NodeId target,
                                                                              PunchAddress address,
                                                                              std::chrono::milliseconds limit) = 0;
    virtual runtime::Clock& clock() = 0;
    // The limit of each dial of a port scan. The node keeps kShortDialLimit;
    // a test on real time gives its dials more, so that a loaded machine
    // does not miss a connection the scan did reach.
    std::chrono::milliseconds scan_dial_limit = kShortDialLimit;
};

// The dialer of a real endpoint; `clock` is the endpoint's own clock.
std::shared_ptr<PunchDialer> endpoint_dialer(transport::Endpoint endpoint, std::shared_ptr<runtime::Clock> clock,
                                             std::chrono::milliseconds scan_dial_limit = kShortDialLimit);

// Dials the first kept candidate once; none when it is missing, does not
// parse, or the target is no valid key.
boost::asio::awaitable<std::optional<transport::Connection>> hole_punch_single(
    std::shared_ptr<PunchDialer> dialer, transport::NodeId target, std::vector<std::string> candidates);

// Attempts of simultaneous dials of every usable candidate until one
// connects or 30 s have passed; the dials of an attempt are examined in
// candidate order. An attempt that ends early (its dials failed at once) is
// stretched to the dial limit, so a dead network never spins.
boost::asio::awaitable<std::optional<transport::Connection>> hole_punch_parallel(
    std::shared_ptr<PunchDialer> dialer, transport::NodeId target, std::vector<std::string> candidates);

}  // namespace nimbrel::connection
