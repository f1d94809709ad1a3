// The pure parts of the hole punches: which candidate addresses a node can
// dial at all, the port walk of a scan, the choice between the parallel punch
// and an advanced traversal, and the schedules of the traversal's timers.
// Nothing here touches a socket or a clock: time and inputs are arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "nimbrel/types/peer.hpp"

namespace nimbrel::connection {

using PunchAddress = types::SocketAddr;

// Drops the candidates of a family the node has no socket for, given the
// node's bound socket addresses. Texts that do not parse are kept (the punch
// skips them later); with both families or none bound, everything is kept.
std::vector<std::string> filter_reachable_families(const std::vector<PunchAddress>& bound,
                                                   const std::vector<std::string>& candidates);

// Candidates one punch takes at most, however many its caller was given.
inline constexpr std::size_t kMaxPunchCandidates = 16;

// Whether a punch may dial `address`: never an unspecified, broadcast,
// multicast or link-local address or port 0, and a loopback address only when
// `on_loopback` (the node itself is bound on loopback).
bool is_punchable_address(const PunchAddress& address, bool on_loopback);

// The candidates a punch works on, in order: those filter_reachable_families
// keeps, minus the addresses is_punchable_address refuses (loopback allowed
// when a bound socket is on loopback), at most the first kMaxPunchCandidates.
// Texts that do not parse are kept, as above.
std::vector<std::string> punch_candidates(const std::vector<PunchAddress>& bound,
                                          const std::vector<std::string>& candidates);

// The addresses a relay's introduction lists for its target, as a punch
// should get them: punch_candidates minus the texts that do not parse.
std::vector<std::string> introduced_punch_addresses(const std::vector<PunchAddress>& bound,
                                                    const std::vector<std::string>& listed);

// The ports around a base port: base, base+1, base-1, base+2, base-2, ...,
// going on along one side once the other runs out. Every port 1..65535 comes
// exactly once; port 0 only when it is the base.
class PortWalk {
public:
    explicit PortWalk(std::uint16_t base) : base_(base) {}
    std::optional<std::uint16_t> next();
    // The distance reached after the last port taken.
    std::uint32_t offset() const { return distance_; }

private:
    std::uint32_t base_;
    std::uint32_t distance_ = 0;
    bool above_taken_ = false;
};

// What a traversal between two NAT profiles starts with after the quick
// single dial.
enum class PunchPlan {
    parallel,         // both filterings open, or both mappings eim
    puncher,          // advanced traversal, dialling only the peer's address
    scanner_puncher,  // advanced traversal, walking the peer's ports as well
};
PunchPlan choose_punch_plan(const types::NatProfile& own, const types::NatProfile& target);
std::string_view role_text(PunchPlan plan);  // "puncher" / "scanner+puncher"

// A repeating tick whose first tick is due at once and which skips the ticks
// it missed: a late tick fires once and the next lands on the schedule's next
// slot after now.
class TickSchedule {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;
    TickSchedule(Instant start, Duration period) : next_(start), period_(period) {}
    Instant due() const { return next_; }
    bool is_due(Instant now) const { return now >= next_; }
    // Takes the tick due at `now`, if any.
    bool take(Instant now);

private:
    Instant next_;
    Duration period_;
};

}  // namespace nimbrel::connection
