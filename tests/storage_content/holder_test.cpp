// File holders: the cap of five with the touched holder always kept, the
// direction and address rules of a repeated touch, many files touched at
// once, and reading damaged rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/storage/storage.hpp"
#include "storage/ids.hpp"
#include "storage/temp_db.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

class Holders : public ::testing::Test {
protected:
    void SetUp() override { s_ = t_.open(); }
    Storage& s() { return *s_; }

    std::vector<types::NodeId> peers_of(const types::Id32& file) {
        std::vector<types::NodeId> out;
        for (const auto& h : s().get_file_holders(file)) out.push_back(h.peer);
        return out;
    }
    std::string cell(const char* column, const types::Id32& file, const types::NodeId& peer) {
        auto st = s().db().prepare(std::string("SELECT ") + column +
                                   " FROM file_holders WHERE file_id = ?1 AND peer_id = ?2");
        st.bind_all(file, peer);
        if (!st.step()) return "<none>";
        return st.type(0) == SQLITE_INTEGER ? std::to_string(st.int64(0)) : st.text(0);
    }

    // The order matters: members are destroyed in reverse, so the store closes before the TempDb
    // it was opened from goes away.
    TempDb t_;
    std::unique_ptr<Storage> s_;
};

using D = HolderDirection;

}  // namespace

TEST_F(Holders, DirectionTextsReadBack) {
    for (auto d : {D::Sent, D::Received, D::Both}) EXPECT_EQ(parse_holder_direction(to_text(d)), d);
    EXPECT_EQ(to_text(D::Received), "received");
    // Matching is case-sensitive, and an unknown text gives an empty optional, not a default
    // direction.
    EXPECT_FALSE(parse_holder_direction("Sent").has_value());
}

TEST_F(Holders, SixthHolderPushesOutTheLeastRecentAndListingIsNewestFirst) {
    const auto file = post(1);
    for (int i = 1; i <= 6; ++i) {
        // Times run from 1001 to 1006, a distinct one for each touch, so the eviction order is
        // fully determined: the sixth touch pushes out node 1.
        t_.set_now(1000 + static_cast<std::uint64_t>(i));
        s().touch_file_holder(file, node(i), {}, D::Sent);
    }
    s().touch_file_holder(blob(1), node(1), {}, D::Sent);  // another file is not trimmed with it

    EXPECT_EQ(s().get_file_holder_count(file), 5u);
    EXPECT_EQ(peers_of(file), (std::vector<types::NodeId>{node(6), node(5), node(4), node(3), node(2)}));

    // Touching an old holder again makes it the newest; the least recent goes.
    t_.set_now(2000);
    s().touch_file_holder(file, node(2), {}, D::Sent);
    t_.set_now(2001);
    // After the touch at 2000 the order is 2, 6, 5, 4, 3. Node 1 was evicted earlier, so it comes
    // back as a sixth holder and node 3, last touched at 1003, goes.
    s().touch_file_holder(file, node(1), {}, D::Sent);
    EXPECT_EQ(peers_of(file), (std::vector<types::NodeId>{node(1), node(2), node(6), node(5), node(4)}));
    EXPECT_EQ(s().get_file_holder_count(blob(1)), 1u);
    EXPECT_TRUE(s().get_file_holders(post(9)).empty());
    EXPECT_EQ(s().get_file_holder_count(post(9)), 0u);
}

TEST_F(Holders, ManyFilesTouchedAtOnceFollowTheRulesOfOneAndFailTogether) {
    // A file that has five holders already, one held by this peer before, and a new one.
    const auto full = post(1), held = post(2), fresh = post(3);
    for (int i = 1; i <= 5; ++i) {
        t_.set_now(1000 + static_cast<std::uint64_t>(i));
        s().touch_file_holder(full, node(i), {}, D::Sent);
    }
    s().touch_file_holder(held, node(9), {"10.0.0.1:7"}, D::Sent);
    t_.set_now(3000);
    // One call meets three situations. In full, node 9 is a sixth holder and node 1 goes; in held,
    // sent merges with received to both and the empty address list keeps the stored address; in
    // fresh, the row is simply inserted.
    s().touch_file_holders({full, held, fresh}, node(9), {}, D::Received);
    EXPECT_EQ(peers_of(full), (std::vector<types::NodeId>{node(9), node(5), node(4), node(3), node(2)}));
    EXPECT_EQ(cell("direction", held, node(9)), "both");
    EXPECT_EQ(cell("peer_addresses", held, node(9)), R"(["10.0.0.1:7"])");
    EXPECT_EQ(cell("last_interaction_ms", fresh, node(9)), "3000");
    EXPECT_EQ(cell("direction", fresh, node(9)), "received");
    // An empty list of files is accepted and does nothing.
    s().touch_file_holders({}, node(9), {}, D::Received);

    // One refused row leaves none of the batch behind.
    s().db().exec("CREATE TRIGGER refuse_one BEFORE INSERT ON file_holders WHEN NEW.file_id = x'" +
                  types::id_to_hex(post(6)) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The refused file stands between two good ones. SQLite's ABORT undoes just the statement that
    // raised it, so a batch of separate statements needs a surrounding transaction, or the row of
    // post 5 would stay behind.
    EXPECT_THROW(s().touch_file_holders({post(5), post(6), post(7)}, node(9), {}, D::Received), Error);
    for (int i : {5, 6, 7}) EXPECT_EQ(s().get_file_holder_count(post(i)), 0u) << i;
}

TEST_F(Holders, TheTouchedHolderSurvivesTiesAndTimesFromAClockThatWentBack) {
    const auto file = post(1);
    // Six touches within one millisecond.
    t_.set_now(5000);
    for (int i = 1; i <= 6; ++i) s().touch_file_holder(file, node(i), {}, D::Received);
    EXPECT_EQ(s().get_file_holder_count(file), 5u);
    // With six equal times, recency can't pick the holder to drop. The test fixes that the one
    // just touched stays, and leaves open which of the others goes.
    EXPECT_NE(cell("direction", file, node(6)), "<none>");

    // The clock goes back: every stored holder is "newer" than the touch.
    t_.set_now(100);
    s().touch_file_holder(file, node(7), {}, D::Received);
    // Node 7 has the lowest time, 100 against 5000, so trimming by time alone would delete the row
    // just written. It must be exempt, and one of the stored five goes instead.
    EXPECT_EQ(s().get_file_holder_count(file), 5u);
    EXPECT_EQ(cell("last_interaction_ms", file, node(7)), "100");
}

TEST_F(Holders, RepeatedTouchMergesDirectionAndKeepsAddressesUnlessNewOnesCome) {
    struct Case {
        D first;
        D second;
        const char* direction;
    };
    // Equal directions stay as they are, differing ones become both, and both stays both whatever
    // follows.
    const Case cases[] = {
        {D::Received, D::Sent, "both"},     {D::Received, D::Received, "received"},
        {D::Sent, D::Sent, "sent"},         {D::Sent, D::Received, "both"},
        {D::Both, D::Sent, "both"},         {D::Both, D::Received, "both"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a file of its own, so its first touch is an insert and not a merge with
        // the previous case.
        const auto file = blob(++n);
        s().touch_file_holder(file, node(1), {"192.0.2.1:4433"}, c.first);
        s().touch_file_holder(file, node(1), {}, c.second);
        EXPECT_EQ(cell("direction", file, node(1)), c.direction) << n;
        EXPECT_EQ(cell("peer_addresses", file, node(1)), "[\"192.0.2.1:4433\"]") << n;
    }

    const auto file = post(1);
    s().touch_file_holder(file, node(1), {"192.0.2.1:4433"}, D::Sent);
    s().touch_file_holder(file, node(1), {"[2001:db8::1]:9", "192.0.2.7:1"}, D::Sent);
    auto holders = s().get_file_holders(file);
    ASSERT_EQ(holders.size(), 1u);
    // A non-empty list replaces the stored one as a whole: the first address is gone, and the new
    // ones keep their given order.
    EXPECT_EQ(holders[0].addresses, (std::vector<std::string>{"[2001:db8::1]:9", "192.0.2.7:1"}));
}

TEST_F(Holders, DamagedRowsReadAsNoAddressesOrAreSkipped) {
    const auto file = post(1);
    t_.set_now(10);
    s().touch_file_holder(file, node(1), {"192.0.2.1:1"}, D::Sent);
    t_.set_now(20);
    s().touch_file_holder(file, node(2), {"192.0.2.2:2"}, D::Sent);
    auto& db = s().db();
    db.prepare("UPDATE file_holders SET peer_addresses = ?1 WHERE peer_id = ?2").bind_all("not json", node(1)).exec();
    // This text is valid JSON but its elements aren't strings, so it has to be treated like the
    // unparsable one above: the holder stays, without addresses.
    db.prepare("UPDATE file_holders SET peer_addresses = ?1 WHERE peer_id = ?2").bind_all("[1,2]", node(2)).exec();
    db.prepare("INSERT INTO file_holders (file_id, peer_id, last_interaction_ms, direction) VALUES (?1, ?2, 30, 'sent')")
        .bind_all(file, std::vector<std::uint8_t>(31, 3))
        .exec();

    auto holders = s().get_file_holders(file);
    // A peer id of 31 bytes can't be returned, so that row is skipped although its time of 30
    // would put it first. The other two follow newest first, 20 before 10.
    EXPECT_EQ(holders, (std::vector<FileHolder>{{node(2), {}}, {node(1), {}}}));
    // The count works on rows and includes the skipped one, so it can be larger than the list,
    // here 3 against 2.
    EXPECT_EQ(s().get_file_holder_count(file), 3u);
}

TEST_F(Holders, RemovingOneOrAllHoldersOfAFile) {
    for (int i = 1; i <= 3; ++i) {
        s().touch_file_holder(post(1), node(i), {}, D::Sent);
        s().touch_file_holder(post(2), node(i), {}, D::Sent);
    }
    s().remove_file_holder(post(1), node(2));
    // Node 9 never held this file; removing it is no error and leaves the count at 2.
    s().remove_file_holder(post(1), node(9));
    EXPECT_EQ(s().get_file_holder_count(post(1)), 2u);
    s().delete_file_holders(post(1));
    EXPECT_EQ(s().get_file_holder_count(post(1)), 0u);
    EXPECT_EQ(s().get_file_holder_count(post(2)), 3u);
}
