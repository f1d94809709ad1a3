// Relay candidates, the anchor's referrals, redirects for refused peers, the
// advertised anchor address and routing diffs. Database errors of the
// questions are answers of "nothing"; only the routing diff passes its
// writes' errors on.
#include "nimbrel/connection/relays.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "nimbrel/connection/address_rules.hpp"
#include "nimbrel/connection/neighbour_caps.hpp"
#include "nimbrel/connection/quiet_reads.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::connection {

namespace {

// Answers questions about peers by combining the manager's live tables with what the database
// stores about them. Relay and redirect lookups offer only peers present in manager.connections,
// while pick_referrals works purely on manager.referrals and uses up entries as it hands them out.
// process_routing_diff is the writing side: it filters and caps a reporter's lists before storing
// them as the N1 and N2 shares. Everything here reads or changes the manager directly, so the
// caller must hold its lock throughout.
auto log() { return util::logger("connection"); }

constexpr std::size_t kMaxRelayCandidates = 3;
constexpr std::uint64_t kReferralExpiryMs = 120'000;
constexpr std::size_t kReferralCrowd = 50;

// An address a peer elsewhere on the internet could dial. Link-local IPv6
// is never advertised: it means nothing off this link.
class RelayList {
public:
    bool full() const { return found_.size() >= kMaxRelayCandidates; }
    // The first mention of a peer wins, along with its hop: one added with hop 0 keeps it when a
    // later source offers it with hop 1. The order in which sources are asked is therefore the
    // ranking.
    void add(const NodeId& peer, std::uint8_t hop) {
        if (full()) return;
        for (const auto& c : found_) {
            if (c.peer == peer) return;
        }
        found_.push_back({peer, hop});
    }
    std::vector<RelayCandidate> take() { return std::move(found_); }

private:
    std::vector<RelayCandidate> found_;
};

// The last kMaxReportedIds distinct ids of `ids` (the most recent a peer
// reported), minus those `skip` names, in the order sent.
template <class Skip>
std::vector<NodeId> bounded_ids(const std::vector<NodeId>& ids, Skip skip) {
    std::vector<NodeId> out;
    std::set<NodeId> seen;
    // Walks from the back so that the newest ids survive the cap. With a cap of 2, the list a, b,
    // a, c is read as c, a and returned as a, c.
    for (auto it = ids.rbegin(); it != ids.rend() && out.size() < kMaxReportedIds; ++it) {
        // The skip test comes first, so skipped ids and repeats use up none of the cap.
        if (skip(*it) || !seen.insert(*it).second) continue;
        out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

// Sources are asked in falling order of preference: the target's preferred tree, N2 reporters of
// the target, N3 reporters of the tree's members, then N3 reporters of the target. Each stage runs
// only while the list has room, which saves its queries once three candidates are found.
boost::asio::awaitable<std::vector<RelayCandidate>> find_relays_for(ConnectionManager& manager, const NodeId& target) {
    RelayList list;
    if (!manager.storage) co_return list.take();
    auto getting = manager.storage->get();
    auto db = co_await std::move(getting);
    auto connected = [&](const NodeId& id) { return manager.connections.count(id) != 0; };

    auto route = or_empty([&] { return db->get_social_route(target); });
    if (route && !route->preferred_tree.empty()) {
        for (const auto& member : route->preferred_tree) {
            auto it = manager.connections.find(member);
            // Tree members on a Preferred slot go in first. The second pass offers every connected
            // member, and add drops those already listed.
            if (it != manager.connections.end() && it->second.slot_kind == PeerSlotKind::Preferred) list.add(member, 0);
        }
        for (const auto& member : route->preferred_tree) {
            if (connected(member)) list.add(member, 0);
        }
    }
    if (!list.full()) {
        for (const auto& reporter : or_empty([&] { return db->find_in_n2(target); })) {
            if (connected(reporter)) list.add(reporter, 0);
        }
    }
    if (!list.full()) {
        auto again = or_empty([&] { return db->get_social_route(target); });
        if (again) {
            for (const auto& member : again->preferred_tree) {
                // Checked for each member because every further member costs another database
                // query.
                if (list.full()) break;
                for (const auto& reporter : or_empty([&] { return db->find_in_n3(member); })) {
                    if (connected(reporter)) list.add(reporter, 1);
                }
            }
        }
    }
    if (!list.full()) {
        for (const auto& reporter : or_empty([&] { return db->find_in_n3(target); })) {
            if (connected(reporter)) list.add(reporter, 1);
        }
    }
    co_return list.take();
}

std::vector<protocol::AnchorReferral> pick_referrals(ConnectionManager& manager, const NodeId& requester,
                                                     std::size_t max_count) {
    std::uint64_t now = manager.now_ms();
    // A clock before the epoch reads 0: no age can be trusted, so nothing expires.
    if (now != 0) {
        std::erase_if(manager.referrals, [&](const auto& item) {
            const auto& at = item.second.disconnected_at_ms;
            // Only entries with a disconnect time can expire. One disconnected exactly 120,000 ms
            // ago is still kept; at 120,001 ms it goes.
            return at && age_ms(now, *at) > kReferralExpiryMs;
        });
    }
    std::size_t entries = manager.referrals.size();
    // The more entries there are, the fewer uses each gets: 49 entries allow 3 uses, 50 allow 2
    // and 51 allow 1. The size is taken after the expiry above, so stale entries do not tighten
    // the limit.
    std::uint32_t use_limit = entries < kReferralCrowd ? 3 : entries == kReferralCrowd ? 2 : 1;

    // These point into manager.referrals, so nothing may be erased from it until the chosen
    // entries have been copied to out.
    std::vector<ReferralEntry*> candidates;
    for (auto& [id, entry] : manager.referrals) {
        // A disconnected entry is withheld but stays in the table until it expires or is used up.
        if (id != requester && entry.use_count < use_limit && !entry.disconnected_at_ms) candidates.push_back(&entry);
    }
    // The least used come first, which spreads the load; among equals the latest registered wins.
    std::stable_sort(candidates.begin(), candidates.end(), [](const ReferralEntry* a, const ReferralEntry* b) {
        if (a->use_count != b->use_count) return a->use_count < b->use_count;
        return a->registered_at_ms > b->registered_at_ms;
    });
    if (candidates.size() > max_count) candidates.resize(max_count);

    std::vector<protocol::AnchorReferral> out;
    out.reserve(candidates.size());
    for (auto* entry : candidates) {
        ++entry->use_count;
        out.push_back({entry->node_id, entry->addresses});
    }
    // Besides the entries just used up, this removes those a tighter limit has overtaken: an entry
    // used once under a limit of 3 goes as soon as the table holds 51.
    std::erase_if(manager.referrals, [&](const auto& item) { return item.second.use_count >= use_limit; });
    return out;
}

boost::asio::awaitable<std::optional<types::PeerWithAddress>> pick_random_redirect_peer(ConnectionManager& manager,
                                                                                         const NodeId& refused) {
    std::vector<NodeId> ids;
    for (const auto& [id, entry] : manager.connections) {
        if (id != refused && id != manager.our_node_id) ids.push_back(id);
    }
    if (ids.empty() || !manager.storage) co_return std::nullopt;
    auto getting = manager.storage->get();
    auto db = co_await std::move(getting);
    // Candidates are tried in the table's order, and the first with a stored address is the
    // answer, so the remaining records are not read.
    for (const auto& id : ids) {
        auto record = or_empty([&] { return db->get_peer_record(id); });
        if (record && !record->addresses.empty()) {
            co_return types::PeerWithAddress{types::id_to_hex(id), {storage::socket_addr_text(record->addresses.front())}};
        }
    }
    co_return std::nullopt;
}

std::optional<std::string> build_anchor_advertised_addr(const ConnectionManager& manager) {
    if (!manager.is_anchor->load()) return std::nullopt;
    // A UPnP mapping takes precedence over whatever the endpoint reports, and its own port is used
    // unchanged.
    if (manager.upnp_external_addr) return storage::socket_addr_text(*manager.upnp_external_addr);
    if (!manager.endpoint) return std::nullopt;
    auto reported = manager.endpoint.direct_addresses();
    // Takes the IP from the report but the port from the bind address: a public address reported
    // with port 50123 and a bind port of 4433 is advertised with 4433.
    if (manager.bind_addr) {
        for (const auto& addr : reported) {
            if (!is_public_address(addr.address())) continue;
            auto ip = addr.address();
            // The bind port is the one mapped outside; an IPv6 address keeps no scope.
            if (ip.is_v6()) ip = boost::asio::ip::address_v6(ip.to_v6().to_bytes(), 0);
            // A bind port of 0 asked for any port: the one bound is mapped.
            std::uint16_t port = manager.bind_addr->port();
            if (port == 0 && !manager.endpoint.bound_sockets().empty()) port = manager.endpoint.bound_sockets().front().port();
            return storage::socket_addr_text(SocketAddr(ip, port));
        }
    }
    // Reached without a bind address or when no reported address is public. From here on an
    // address keeps its own port, with bound sockets preferred to reported addresses.
    for (const auto& addr : manager.endpoint.bound_sockets()) {
        if (is_public_address(addr.address())) return storage::socket_addr_text(addr);
    }
    for (const auto& addr : reported) {
        if (is_public_address(addr.address())) return storage::socket_addr_text(addr);
    }
    return std::nullopt;
}

boost::asio::awaitable<std::uint64_t> process_routing_diff(ConnectionManager& manager, const NodeId& reporter,
                                                           const protocol::NodeListUpdatePayload& update) {
    if (!manager.storage) throw Error("no database");
    auto getting = manager.storage->get();
    auto db = co_await std::move(getting);
    // Counts the ids passed to the database after filtering and capping, not the rows that
    // changed, so adding an id already stored still counts.
    std::uint64_t count = 0;
    auto ours = [&](const NodeId& id) { return id == manager.our_node_id; };
    auto ours_or_mesh = [&](const NodeId& id) { return ours(id) || manager.connections.count(id) != 0; };

    // Our own id and our mesh peers are left out of the N1 share; the N2 additions below leave out
    // only our own id.
    auto n1_added = bounded_ids(update.n1_added, ours_or_mesh);
    if (!n1_added.empty()) {
        db->add_peer_n1(reporter, n1_added);
        count += n1_added.size();
        // The cap on one diff is not enough, since rows from earlier diffs add up with these; the
        // stored share is cut back after each addition.
        trim_reported_share(*db, ReportedShare::N1, reporter, kMaxReportedIds);
    }
    // A reporter holds at most kMaxReportedIds rows of each share, so a longer
    // removal list names ids it cannot hold; like the additions it is capped
    // to its last distinct entries, keeping one diff's transaction small.
    auto n1_removed = bounded_ids(update.n1_removed, [](const NodeId&) { return false; });
    if (!n1_removed.empty()) {
        // Removals run after additions, so an id named in both lists of one diff ends up removed.
        db->remove_peer_n1(reporter, n1_removed);
        count += n1_removed.size();
    }
    auto n2_added = bounded_ids(update.n2_added, ours);
    if (!n2_added.empty()) {
        db->add_peer_n2(reporter, n2_added);
        count += n2_added.size();
        trim_reported_share(*db, ReportedShare::N2, reporter, kMaxReportedIds);
    }
    auto n2_removed = bounded_ids(update.n2_removed, [](const NodeId&) { return false; });
    if (!n2_removed.empty()) {
        db->remove_peer_n2(reporter, n2_removed);
        count += n2_removed.size();
    }
    // Comes last, so a diff whose writes threw never stores its sequence. A failure here is only
    // logged, because the neighbour entries are already applied.
    try {
        db->update_mesh_peer_seq(reporter, static_cast<std::int64_t>(update.seq));
    } catch (const std::exception& e) {
        log()->debug("Storing the diff sequence failed peer={} error={}", types::id_to_hex(reporter), e.what());
    }
    co_return count;
}

}  // namespace nimbrel::connection
