// Replication offers, peer scores and the target.
#include "nimbrel/node/replication_plan.hpp"

#include <algorithm>
#include <utility>

namespace nimbrel::node {

std::uint64_t replication_cutoff(std::uint64_t now_ms, std::uint64_t window_ms) {
    // Unsigned subtraction would wrap to a huge cut-off if the window exceeded the clock: now 100
    // with window 250 gives 0, while 1000 with 250 gives 750.
    return now_ms > window_ms ? now_ms - window_ms : 0;
}

std::vector<types::PostId> replication_offer(std::vector<OwnPost> posts) {
    // Sorting comes before the cap below, so the posts cut off are the oldest eligible ones.
    std::stable_sort(posts.begin(), posts.end(),
                     [](const OwnPost& a, const OwnPost& b) { return a.timestamp_ms > b.timestamp_ms; });
    std::vector<types::PostId> out;
    for (const auto& p : posts) {
        if (out.size() == kReplicationMaxPosts) break;
        // An unknown count is skipped, not taken as zero; skipped posts use up none of the 20
        // places.
        if (p.holders && *p.holders < 2) out.push_back(p.id);
    }
    return out;
}

std::uint16_t replication_peer_score(const std::optional<std::string>& role, std::optional<std::uint8_t> pressure) {
    std::uint16_t weight = 300;
    if (role && *role == "intermittent") weight = 100;
    else if (role && *role == "persistent") weight = 200;
    // The role bands overlap: an intermittent peer at pressure 255 scores 355 and beats a
    // persistent one at 100, which scores 300. The largest sum, 555, fits 16 bits.
    return static_cast<std::uint16_t>(pressure.value_or(128) + weight);
}

std::optional<types::NodeId> replication_target(const std::vector<PeerFacts>& peers, const types::NodeId& self) {
    std::optional<types::NodeId> best;
    std::uint16_t best_score = 0;
    for (const auto& p : peers) {
        if (p.id == self) continue;
        const std::uint16_t score = replication_peer_score(p.role, p.cache_pressure);
        // The >= lets a later equal score replace the earlier one.
        if (!best || score >= best_score) {
            best = p.id;
            best_score = score;
        }
    }
    return best;
}

protocol::ReplicationRequestPayload replication_request(std::vector<types::PostId> offer) {
    protocol::ReplicationRequestPayload r;
    if (offer.size() > kReplicationMaxPosts) offer.resize(kReplicationMaxPosts);
    r.post_ids = std::move(offer);
    r.priority = kReplicationPriority;
    return r;
}

}  // namespace nimbrel::node
