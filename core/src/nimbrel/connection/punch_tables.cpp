/*
 * Decides which addresses and ports a hole punch may try, which kind of punch two NAT profiles
 * call for, and when a repeating timer fires. Candidate texts pass a family check, then an address
 * check, then a count limit, and keep their order throughout. The port walk and the tick schedule
 * carry state from call to call; the other functions depend on their arguments alone.
 */
#include "nimbrel/connection/punch_tables.hpp"

#include "nimbrel/util/address_text.hpp"

namespace nimbrel::connection {

namespace {

bool is_v4_like(const PunchAddress& address) {
    auto ip = address.address();
    return ip.is_v4() || ip.to_v6().is_v4_mapped();
}

}  // namespace

std::vector<std::string> filter_reachable_families(const std::vector<PunchAddress>& bound,
                                                   const std::vector<std::string>& candidates) {
    bool v4 = false;
    bool v6 = false;
    for (const auto& socket : bound) (socket.address().is_v4() ? v4 : v6) = true;
    if (v4 == v6) return candidates;
    std::vector<std::string> kept;
    for (const auto& text : candidates) {
        auto parsed = util::parse_socket_address(text);
        if (!parsed || is_v4_like(*parsed) == v4) kept.push_back(text);
    }
    return kept;
}

bool is_punchable_address(const PunchAddress& address, bool on_loopback) {
    if (address.port() == 0) return false;
    auto ip = address.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_unspecified() || ip.is_multicast()) return false;
    if (ip.is_loopback()) return on_loopback;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        if (ip.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        return true;
    }
    return !ip.to_v6().is_link_local();
}

std::vector<std::string> punch_candidates(const std::vector<PunchAddress>& bound,
                                          const std::vector<std::string>& candidates) {
    bool on_loopback = false;
    for (const auto& socket : bound) on_loopback = on_loopback || socket.address().is_loopback();
    std::vector<std::string> kept;
    for (auto& text : filter_reachable_families(bound, candidates)) {
        // Counts kept texts only, so a refused address uses up no place.
        if (kept.size() == kMaxPunchCandidates) break;
        auto parsed = util::parse_socket_address(text);
        if (parsed && !is_punchable_address(*parsed, on_loopback)) continue;
        kept.push_back(std::move(text));
    }
    return kept;
}

std::vector<std::string> introduced_punch_addresses(const std::vector<PunchAddress>& bound,
                                                    const std::vector<std::string>& listed) {
    std::vector<std::string> parsed;
    for (const auto& text : listed) {
        // Removed before the limit is applied, since punch_candidates would give such a text one
        // of its places.
        if (util::parse_socket_address(text)) parsed.push_back(text);
    }
    return punch_candidates(bound, parsed);
}

// Distance 0 means the base is still to be given; `above_taken_` means the upper port at this
// distance has been dealt with. From base 2 the walk gives 2, 3, 1, 4, 5, 6: at distance 2 the
// lower side would be port 0, so it goes on upwards.
std::optional<std::uint16_t> PortWalk::next() {
    constexpr std::uint32_t kTop = 65535;
    if (distance_ == 0) {
        distance_ = 1;
        above_taken_ = false;
        return static_cast<std::uint16_t>(base_);
    }
    if (distance_ > kTop) return std::nullopt;
    if (!above_taken_) {
        above_taken_ = true;
        if (base_ + distance_ <= kTop) return static_cast<std::uint16_t>(base_ + distance_);
    }
    std::uint32_t d0 = distance_;
    above_taken_ = false;
    distance_ = d0 + 1;
    if (d0 < base_) return static_cast<std::uint16_t>(base_ - d0);
    if (distance_ > kTop || base_ + distance_ > kTop) {
        // Parks the walk past the top, so that later calls also return nothing.
        distance_ = kTop + 1;
        return std::nullopt;
    }
    above_taken_ = true;
    return static_cast<std::uint16_t>(base_ + distance_);
}

PunchPlan choose_punch_plan(const types::NatProfile& own, const types::NatProfile& target) {
    using types::NatFiltering;
    using types::NatMapping;
    bool a_filter_closed = own.filtering != NatFiltering::Open || target.filtering != NatFiltering::Open;
    bool a_mapping_varies = own.mapping != NatMapping::Eim || target.mapping != NatMapping::Eim;
    if (!a_filter_closed || !a_mapping_varies) return PunchPlan::parallel;
    // The side whose own mapping varies scans; a side with an eim mapping only punches, even if
    // the target's varies.
    return own.mapping == NatMapping::Eim ? PunchPlan::puncher : PunchPlan::scanner_puncher;
}

std::string_view role_text(PunchPlan plan) {
    return plan == PunchPlan::scanner_puncher ? "scanner+puncher" : "puncher";
}

bool TickSchedule::take(Instant now) {
    if (now < next_) return false;
    next_ += period_;
    // With period 10, a tick due at 0 and taken at 35 moves to 10, then by 3 periods to 40. The
    // period must be positive, as it is the divisor here.
    if (next_ <= now) {
        // Missed slots are skipped: the next tick is the first slot after now.
        auto behind = (now - next_) / period_ + 1;
        next_ += behind * period_;
    }
    return true;
}

}  // namespace nimbrel::connection
