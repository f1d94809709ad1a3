// Known peers: the upsert and merge rules, the introducer rule, row reading
// with damaged columns, and the never-failing per-peer fact readers.
#include "net_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

// Most cases write through a Storage setter and then check the result either through a typed
// reader or as the raw column text. The raw view shows what is really stored, such as a text
// default or a repeated address, where the reader would drop or replace it. For damaged data the
// direction turns round: poke plants the value and the reader has to cope. The clock is moved by
// hand with set_now, so times can be compared exactly.
class PeersTest : public NetTest {
protected:
    // Goes past the Storage setters, so a column can hold a value that they would not write. The
    // statement must take the node id as its only parameter.
    void poke(const char* sql, const NodeId& key) {
        auto st = db().prepare(sql);
        st.bind(1, key);
        st.exec();
    }
};

}  // namespace

TEST_F(PeersTest, NewPeerGetsTheColumnDefaults) {
    s().upsert_peer(id(1), {}, std::nullopt);
    // No addresses are stored as an empty JSON list, not as NULL.
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(1)), "[]");
    EXPECT_EQ(int_cell("SELECT first_seen FROM peers WHERE node_id = ?1", id(1)), static_cast<std::int64_t>(now()));
    EXPECT_EQ(int_cell("SELECT last_seen FROM peers WHERE node_id = ?1", id(1)), static_cast<std::int64_t>(now()));
    EXPECT_EQ(int_cell("SELECT is_anchor FROM peers WHERE node_id = ?1", id(1)), 0);
    EXPECT_EQ(text_cell("SELECT nat_type FROM peers WHERE node_id = ?1", id(1)), "unknown");
    // Folds six columns into one cell. IS NULL yields 0 or 1 and is never NULL itself, so the
    // result is 1 only when all six are unset.
    EXPECT_EQ(int_cell("SELECT nat_mapping IS NULL AND nat_filtering IS NULL AND http_addr IS NULL AND "
                       "device_role IS NULL AND cache_pressure IS NULL AND introduced_by IS NULL "
                       "FROM peers WHERE node_id = ?1",
                       id(1)),
              1);
}

TEST_F(PeersTest, IntroducerIsTheFirstOneEverGiven) {
    // The first introducer given wins, not the one of the first upsert: the row starts without
    // one, takes id(8), and then ignores id(9).
    s().upsert_peer(id(1), {}, std::nullopt);
    s().upsert_peer(id(1), {}, id(8));
    s().upsert_peer(id(1), {}, id(9));
    EXPECT_EQ(s().get_peer_record(id(1))->introduced_by, id(8));

    s().upsert_peer(id(2), {}, id(8));
    // An upsert without an introducer must not erase the stored one.
    s().upsert_peer(id(2), {}, std::nullopt);
    EXPECT_EQ(s().get_peer_record(id(2))->introduced_by, id(8));
}

TEST_F(PeersTest, UpsertReplacesAddressesAndAddPeerOnlyMovesLastSeen) {
    s().upsert_peer(id(1), {addr("192.0.2.1:4433"), addr("[2001:db8::1]:9")}, std::nullopt);
    // Moves the clock by 10 between the two upserts, so the difference between first_seen and
    // last_seen shows that only last_seen was rewritten.
    set_now(now() + 10);
    s().set_peer_anchor(id(1), true);
    // An empty list is a replacement here, not a sign for "no change": both stored addresses go.
    s().upsert_peer(id(1), {}, std::nullopt);
    auto record = s().get_peer_record(id(1));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->addresses.empty());
    EXPECT_TRUE(record->is_anchor);  // flags survive an upsert
    EXPECT_EQ(record->first_seen + 10, record->last_seen);

    s().upsert_peer(id(1), {addr("192.0.2.1:4433")}, std::nullopt);
    set_now(now() + 5);
    // Unlike the upsert, add_peer on a known peer keeps the stored address; on an unknown one, as
    // with id(2) below, it creates the row.
    s().add_peer(id(1));
    record = s().get_peer_record(id(1));
    EXPECT_EQ(record->addresses.size(), 1u);
    EXPECT_EQ(record->last_seen, static_cast<std::int64_t>(now()));

    s().add_peer(id(2));
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(2)), "[]");
}

TEST_F(PeersTest, MergeAppendsOnlyNewAddressesAndCreatesMissingRows) {
    s().upsert_peer(id(1), {addr("192.0.2.1:4433")}, id(7));
    set_now(now() + 1);
    // One address that is already stored and one new address given twice. The merge has to drop
    // the first and append the second once, keeping the stored order.
    std::vector<SocketAddr> given{addr("192.0.2.1:4433"), addr("198.51.100.7:9"), addr("198.51.100.7:9")};
    s().merge_peer_addresses(id(1), given);
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(1)),
              R"(["192.0.2.1:4433","198.51.100.7:9"])");
    auto record = s().get_peer_record(id(1));
    EXPECT_EQ(record->last_seen, static_cast<std::int64_t>(now()));
    EXPECT_EQ(record->introduced_by, id(7));

    s().merge_peer_addresses(id(2), given);  // no row: stored as given, repeats included
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(2)),
              R"(["192.0.2.1:4433","198.51.100.7:9","198.51.100.7:9"])");
    // A merge takes no introducer, so a row that it creates has none.
    EXPECT_FALSE(s().get_peer_record(id(2))->introduced_by);

    // Stored strings that are no addresses stay; a list that is not JSON starts over.
    poke(R"(UPDATE peers SET addresses = '["not an address"]' WHERE node_id = ?1)", id(1));
    s().merge_peer_addresses(id(1), {addr("[fe80::1%2]:7")});
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(1)),
              R"(["not an address","[fe80::1%2]:7"])");
    poke("UPDATE peers SET addresses = 'garbage' WHERE node_id = ?1", id(1));
    // The row exists although its list is unreadable, so this is still a merge, onto an empty
    // list: the repeated address is stored once, not twice as in the case without a row.
    s().merge_peer_addresses(id(1), given);
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(1)),
              R"(["192.0.2.1:4433","198.51.100.7:9"])");
}

TEST_F(PeersTest, AddressesAreStoredInTheirStandardText) {
    // Each address tests one rule of the text form: lower-case hex with the zero run shortened, a
    // kept scope number, a dotted tail for an IPv4-mapped address, and plain IPv4. Merging has to
    // recognise stored addresses, so one address needs one spelling.
    s().upsert_peer(id(1), {addr("[2001:DB8:0:0:0:0:0:1]:80"), addr("[fe80::1%3]:4433"),
                            addr("[::ffff:192.0.2.1]:5"), addr("10.0.0.1:1")},
                    std::nullopt);
    EXPECT_EQ(text_cell("SELECT addresses FROM peers WHERE node_id = ?1", id(1)),
              R"(["[2001:db8::1]:80","[fe80::1%3]:4433","[::ffff:192.0.2.1]:5","10.0.0.1:1"])");
    auto record = s().get_peer_record(id(1));
    ASSERT_EQ(record->addresses.size(), 4u);
    // The scope number must also survive the way back from text to address.
    EXPECT_EQ(socket_addr_text(record->addresses[1]), "[fe80::1%3]:4433");
}

TEST_F(PeersTest, RecordReadingSkipsBadAddressesAndFailsOnBadIds) {
    s().upsert_peer(id(1), {}, std::nullopt);
    // A bad entry costs only itself, and a list that is not JSON reads as empty; neither fails the
    // record. The introducer and the times further down have no such fallback.
    poke(R"(UPDATE peers SET addresses = '["192.0.2.1:1","nonsense"]' WHERE node_id = ?1)", id(1));
    EXPECT_EQ(s().get_peer_record(id(1))->addresses.size(), 1u);
    poke("UPDATE peers SET addresses = '{' WHERE node_id = ?1", id(1));
    EXPECT_TRUE(s().get_peer_record(id(1))->addresses.empty());
    EXPECT_FALSE(s().get_peer_record(id(2)).has_value());

    poke("UPDATE peers SET introduced_by = zeroblob(31) WHERE node_id = ?1", id(1));
    // Both readers must fail in the same way. For the list this means that one damaged row fails
    // the whole call instead of being skipped.
    for (auto call : std::vector<std::function<void()>>{
             [&] { s().get_peer_record(id(1)); }, [&] { s().list_peer_records(); }}) {
        try {
            call();
            ADD_FAILURE() << "a 31-byte introducer must fail the read";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "invalid node id length: 31");
        }
    }
    // Clears the bad introducer in the same statement, so that the unreadable last_seen is the
    // only reason left to throw.
    poke("UPDATE peers SET introduced_by = NULL, last_seen = 'soon' WHERE node_id = ?1", id(1));
    EXPECT_THROW(s().get_peer_record(id(1)), Error);
}

TEST_F(PeersTest, ListsComeMostRecentlySeenFirst) {
    s().add_peer(id(1));
    // The clock moves between the adds because peers with equal last_seen would have no order to
    // check.
    set_now(now() + 1);
    s().add_peer(id(2));
    set_now(now() + 1);
    s().add_peer(id(3));
    // The marks are set at the latest time, so a setter that also moved last_seen would level
    // id(1) and id(2) with id(3) and upset the order below.
    s().set_peer_anchor(id(1), true);
    s().set_wide_peer(id(2), true);
    s().set_wide_peer(id(3), true);
    EXPECT_EQ(s().list_peers(), (std::vector<NodeId>{id(3), id(2), id(1)}));
    ASSERT_EQ(s().list_peer_records().size(), 3u);
    EXPECT_EQ(s().list_peer_records()[0].node_id, id(3));
    ASSERT_EQ(s().list_anchor_peers().size(), 1u);
    EXPECT_EQ(s().list_wide_peers().size(), 2u);
    EXPECT_EQ(s().list_wide_peers()[0].node_id, id(3));
    s().clear_all_wide_peers();
    EXPECT_TRUE(s().list_wide_peers().empty());
}

TEST_F(PeersTest, NatTextsReadByExactComparison) {
    s().add_peer(id(1));
    // Only the exact lower-case words count. Another case, a leading blank, an empty text, NULL or
    // a number all read as Unknown instead of failing.
    const std::pair<const char*, NatType> cases[] = {
        {"'public'", NatType::Public}, {"'easy'", NatType::Easy},     {"'hard'", NatType::Hard},
        {"'unknown'", NatType::Unknown}, {"''", NatType::Unknown},   {"'Public'", NatType::Unknown},
        {"' easy'", NatType::Unknown},  {"NULL", NatType::Unknown},  {"7", NatType::Unknown},
    };
    for (const auto& [sql_value, expected] : cases) {
        // The value is spliced in as an SQL literal because the cases include NULL and a bare
        // number. The joined string lives until the end of the full expression, so the pointer
        // stays good for the whole call.
        poke((std::string("UPDATE peers SET nat_type = ") + sql_value + " WHERE node_id = ?1").c_str(), id(1));
        EXPECT_EQ(s().get_peer_nat_type(id(1)), expected) << sql_value;
    }
    EXPECT_EQ(s().get_peer_nat_type(id(9)), NatType::Unknown);
    s().set_peer_nat_type(id(1), NatType::Hard);
    EXPECT_EQ(s().get_peer_nat_type(id(1)), NatType::Hard);

    // The two halves of the profile are read apart: a missing or misspelt one becomes Unknown and
    // leaves the other as stored.
    poke("UPDATE peers SET nat_mapping = 'edm', nat_filtering = NULL WHERE node_id = ?1", id(1));
    auto profile = s().get_peer_nat_profile(id(1));
    EXPECT_EQ(profile.mapping, NatMapping::Edm);
    EXPECT_EQ(profile.filtering, NatFiltering::Unknown);
    poke("UPDATE peers SET nat_mapping = 'EIM', nat_filtering = 'port_restricted' WHERE node_id = ?1", id(1));
    profile = s().get_peer_nat_profile(id(1));
    EXPECT_EQ(profile.mapping, NatMapping::Unknown);
    EXPECT_EQ(profile.filtering, NatFiltering::PortRestricted);
    s().set_peer_nat_profile(id(1), NatProfile{NatMapping::Eim, NatFiltering::Unknown});
    // Unknown is written as a word, so a profile that was set can be told in the table from one
    // never set, which is NULL.
    EXPECT_EQ(text_cell("SELECT nat_filtering FROM peers WHERE node_id = ?1", id(1)), "unknown");
    EXPECT_EQ(s().get_peer_nat_profile(id(1)).mapping, NatMapping::Eim);
    profile = s().get_peer_nat_profile(id(9));
    EXPECT_EQ(profile.mapping, NatMapping::Unknown);
    EXPECT_EQ(profile.filtering, NatFiltering::Unknown);
}

TEST_F(PeersTest, DeclaredFactsAndTheirDefaults) {
    s().add_peer(id(1));
    s().set_peer_device_role(id(1), std::string("available"), 7);
    s().set_peer_device_role(id(1), std::nullopt, 7);  // an absent role clears the stored one
    EXPECT_FALSE(s().get_peer_device_role(id(1)));
    EXPECT_EQ(s().get_peer_cache_pressure(id(1)), 7);
    // Role and pressure are written together, and an absent value clears its column: this call
    // stores the role and drops the 7.
    s().set_peer_device_role(id(1), std::string("persistent"), std::nullopt);
    EXPECT_EQ(s().get_peer_device_role(id(1)), "persistent");
    EXPECT_FALSE(s().get_peer_cache_pressure(id(1)));
    // 300 is 256 + 44, so 44 is what remains in 8 bits.
    poke("UPDATE peers SET cache_pressure = 300 WHERE node_id = ?1", id(1));
    EXPECT_EQ(s().get_peer_cache_pressure(id(1)), 44);  // low 8 bits
    // 5000000000 does not fit in 32 bits and reads as absent. It is not cut down like 300, which
    // would have given 0.
    poke("UPDATE peers SET cache_pressure = 5000000000 WHERE node_id = ?1", id(1));
    EXPECT_FALSE(s().get_peer_cache_pressure(id(1)));

    s().set_peer_http_info(id(1), true, std::string("192.0.2.1:4433"));
    EXPECT_EQ(s().get_peer_http_info(id(1)), std::make_pair(true, std::optional<std::string>("192.0.2.1:4433")));
    s().set_peer_http_info(id(1), false, std::nullopt);
    EXPECT_EQ(s().get_peer_http_info(id(1)), std::make_pair(false, std::optional<std::string>()));
    // When the flag is unreadable the pair falls back as a whole, so the stored address is not
    // handed out.
    poke("UPDATE peers SET http_capable = NULL, http_addr = 'x' WHERE node_id = ?1", id(1));
    EXPECT_EQ(s().get_peer_http_info(id(1)), std::make_pair(false, std::optional<std::string>()));

    // Setters on an unknown peer change nothing and create nothing.
    s().set_peer_anchor(id(9), true);
    s().set_wide_peer(id(9), true);
    s().set_peer_nat_type(id(9), NatType::Public);
    s().set_peer_device_role(id(9), std::string("available"), 1);
    s().set_peer_http_info(id(9), true, std::nullopt);
    EXPECT_FALSE(s().is_peer_anchor(id(9)));
    EXPECT_FALSE(s().get_peer_record(id(9)));
    EXPECT_FALSE(s().get_peer_device_role(id(9)));
    EXPECT_FALSE(s().get_peer_cache_pressure(id(9)));
    EXPECT_EQ(s().get_peer_http_info(id(9)), std::make_pair(false, std::optional<std::string>()));
    // Only id(1) was ever added, so one row shows that none of the setters above inserted id(9).
    EXPECT_EQ(count("SELECT COUNT(*) FROM peers"), 1);
}

TEST_F(PeersTest, HasPeersAndTheAnchorMark) {
    EXPECT_FALSE(s().has_peers());
    s().add_peer(id(1));
    EXPECT_TRUE(s().has_peers());
    EXPECT_FALSE(s().is_peer_anchor(id(1)));
    s().set_peer_anchor(id(1), true);
    EXPECT_TRUE(s().is_peer_anchor(id(1)));
    poke("UPDATE peers SET is_anchor = 'yes' WHERE node_id = ?1", id(1));
    EXPECT_FALSE(s().is_peer_anchor(id(1)));  // an unreadable mark is no mark
}
