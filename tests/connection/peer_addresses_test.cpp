// What a peer's stored addresses become when this node reached the peer at
// some of them, on a real database: the reached ones first, the stored ones
// kept after them in their order, at most sixteen in all.
#include <gtest/gtest.h>

#include "connection/rebalance_fixture.hpp"
#include "nimbrel/connection/peer_addresses.hpp"

namespace nimbrel::connection::test {
namespace {

class PeerAddressesTest : public ManagerFixture {};

TEST_F(PeerAddressesTest, ReachedAddressesGoFirstAndTheStoredOnesStay) {
    const auto a = addr("198.51.100.1", 1), b = addr("198.51.100.2", 2), c = addr("198.51.100.3", 3);
    std::vector<SocketAddr> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(addr("203.0.113.1", static_cast<std::uint16_t>(100 + i)));
    std::vector<SocketAddr> fifteen_after_c{c};
    fifteen_after_c.insert(fifteen_after_c.end(), sixteen.begin(), sixteen.end() - 1);
    struct Case {
        const char* name;
        std::optional<std::vector<SocketAddr>> stored;  // none: no row
        std::vector<SocketAddr> reached;
        std::optional<std::vector<SocketAddr>> after;
    };
    const std::vector<Case> cases = {
        {"a peer not stored yet", std::nullopt, {a, a, b}, std::vector{a, b}},
        {"nothing reached, nothing stored", std::nullopt, {}, std::vector<SocketAddr>{}},
        {"already first", std::vector{a, b}, {a}, std::vector{a, b}},
        {"stored later on", std::vector{a, b, c}, {c}, std::vector{c, a, b}},
        {"new", std::vector{a, b}, {c}, std::vector{c, a, b}},
        {"no room: the last stored one goes", sixteen, {c}, fifteen_after_c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const NodeId peer = valid_id();
        std::int64_t seen_before = 0;
        with_db([&](storage::Storage& db) {
            if (k.stored) db.upsert_peer(peer, *k.stored, std::nullopt);
            if (auto record = db.get_peer_record(peer)) seen_before = record->last_seen;
        });
        clock->advance(std::chrono::seconds(1));
        with_db([&](storage::Storage& db) {
            put_reached_addresses_first(db, peer, k.reached);
            auto record = db.get_peer_record(peer);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->addresses, *k.after);
            EXPECT_GT(record->last_seen, seen_before) << "a peer reached is seen now";
        });
    }
}

}  // namespace
}  // namespace nimbrel::connection::test
