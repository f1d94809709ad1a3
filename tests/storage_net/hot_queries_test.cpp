// The lookups the node runs on every connection and every cycle, checked
// through the statements they really run: each statement's query plan must
// find its rows through an index, never by reading the whole table.
#include "net_fixture.hpp"

#include <functional>
#include <set>

#include <sqlite3.h>

#include "nimbrel/util/hex.hpp"

using namespace nimbrel;
using namespace nimbrel::storage;
using namespace nimbrel::storage::testing;

namespace {

// Records the SQL text of every statement the connection starts.
class StatementLog {
public:
    // Lives for one measured call: the constructor starts the trace, take() hands over what was
    // seen and the destructor stops it. SQLite keeps one trace callback per connection, so two
    // logs on the same Db must not overlap.
    explicit StatementLog(Db& db) : handle_(db.sqlite().getHandle()) {
        // SQLITE_TRACE_STMT fires when a prepared statement starts to run, so one that is prepared
        // but never stepped is not recorded. The this pointer comes back as the callback's second
        // argument.
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
    }
    // A zero mask and a null callback switch tracing off. Without this the connection, which
    // outlives the log, would go on calling into a destroyed object.
    ~StatementLog() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    // SQLite holds the address of this one object. A copy would never receive statements, and its
    // destructor would end the trace of the original.
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    // Returns the collected set and leaves an empty one behind, so statements run afterwards do
    // not mix with the result.
    std::set<std::string> take() { return std::exchange(sql_, {}); }

private:
    // Static because SQLite takes a plain function pointer; the object arrives through self. The
    // arguments are the event mask, the context, the statement and an event-specific pointer that
    // is not needed here.
    static int on_statement(unsigned, void* self, void* statement, void*) {
        // This is the text as prepared, with ?1 still in place of the bound value. Calls that
        // differ only in their values therefore become one entry, and the text can be prepared
        // again to ask for its plan.
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) {
            std::string text(sql);
            // Transaction control reads no table and has no plan worth checking. The match is on
            // the start of the text and is case-sensitive.
            for (const char* skip : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
                if (text.rfind(skip, 0) == 0) return 0;
            }
            static_cast<StatementLog*>(self)->sql_.insert(std::move(text));
        }
        return 0;
    }

    sqlite3* handle_;
    // A set, so a statement repeated in a loop is planned once.
    std::set<std::string> sql_;
};

class HotQueriesTest : public NetTest {
protected:
    void SetUp() override {
        // The base fixture goes first, since the seeding below already works through s() and db().
        NetTest::SetUp();
        // A little of everything, so that no operation stops before its queries.
        s().upsert_peer(id(1), {addr("192.0.2.1:1")}, std::nullopt);
        s().upsert_peer(id(2), {}, std::nullopt);
        s().set_peer_n1(id(1), {id(2), id(3)});
        s().set_peer_n2(id(1), {id(4)});
        s().set_peer_n1(id(2), {id(3)});
        s().add_mesh_peer(id(1), PeerSlotKind::Local, 0);
        SocialRouteEntry route;
        route.node_id = id(1);
        s().upsert_social_route(route);
        auto st = db().prepare(
            "INSERT INTO profiles (node_id, display_name, updated_at, recent_peers, preferred_peers) "
            "VALUES (?1, 'a', 1, ?2, ?2)");
        // One JSON list is bound as ?2 and fills both recent_peers and preferred_peers.
        st.bind_all(id(1), node_ids_to_json(std::vector<NodeId>{id(2)}));
        st.exec();
    }

    // The plan lines of every statement the call ran that read a whole table.
    std::vector<std::string> whole_table_reads(const std::function<void()>& call) {
        StatementLog log(db());
        call();
        // Taken before any plan is asked for. The log is still attached, so statements that plan()
        // runs are recorded too, but they land in the emptied set and not in the one being walked.
        auto statements = log.take();
        // With nothing recorded the loop below would find no fault, and the case would pass
        // without having checked anything.
        EXPECT_FALSE(statements.empty()) << "no statement was seen";
        std::vector<std::string> out;
        for (const auto& sql : statements) {
            auto lines = plan(sql);
            std::size_t from = 0;
            while (from < lines.size()) {
                auto end = lines.find('\n', from);
                auto line = lines.substr(from, end - from);
                from = end + 1;
                // SQLite's plans say SEARCH for a lookup that narrows the rows and SCAN for a walk
                // over all of them. A SCAN through an index counts as a hit here as well. "SCAN
                // CONSTANT ROW" is a select without a table and reads nothing.
                if (line.rfind("SCAN ", 0) == 0 && line != "SCAN CONSTANT ROW") out.push_back(sql + "  ->  " + line);
            }
        }
        return out;
    }
};

}  // namespace

TEST_F(HotQueriesTest, PerConnectionAndPerCycleLookupsUseAnIndex) {
    // p and q are seeded in SetUp; other has no row there, so the cases also cover a node the
    // store has not met.
    const NodeId p = id(1), q = id(2), other = id(9);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The cases share one database and run in this order, so each one sees what earlier ones left
    // behind. A case placed after "disconnect" finds the reports and mesh slot of q gone.
    const Case cases[] = {
        {"upsert_peer", [&] { s().upsert_peer(p, {addr("192.0.2.1:2")}, q); }},
        {"add_peer", [&] { s().add_peer(other); }},
        {"merge_peer_addresses", [&] { s().merge_peer_addresses(p, {addr("192.0.2.1:3")}); }},
        {"get_peer_record", [&] { s().get_peer_record(p); }},
        {"peer facts",
         [&] {
             s().set_peer_anchor(p, true);
             s().set_peer_nat_type(p, NatType::Easy);
             s().set_peer_nat_profile(p, NatProfile{NatMapping::Eim, NatFiltering::Open});
             s().set_peer_http_info(p, true, std::string("192.0.2.1:80"));
             s().set_peer_device_role(p, std::string("available"), 3);
             s().is_peer_anchor(p);
             s().get_peer_nat_type(p);
             s().get_peer_nat_profile(p);
             s().get_peer_device_role(p);
             s().get_peer_cache_pressure(p);
             s().get_peer_http_info(p);
         }},
        {"reports",
         [&] {
             s().set_peer_n1(p, {q, other});
             s().set_peer_n2(p, {other});
             s().add_peer_n1(p, {id(5)});
             s().add_peer_n2(p, {id(5)});
             s().remove_peer_n1(p, {id(5)});
             s().remove_peer_n2(p, {id(5)});
         }},
        {"lookups by target",
         [&] {
             s().find_in_n2(q);
             s().find_in_n3(other);
             s().find_any_in_n2_n3({q, other});
             s().list_n2_for_reporter(p);
             s().count_unique_n2_for_reporter(p);
         }},
        {"disconnect",
         [&] {
             s().clear_peer_n2(q);
             s().clear_peer_n3(q);
             s().remove_mesh_peer(q);
         }},
        {"mesh slot",
         [&] {
             s().add_mesh_peer(p, PeerSlotKind::Wide, 0);
             s().update_mesh_peer_seq(p, 3);
         }},
        {"neighbour lists",
         [&] {
             // Id 100 stands for our own id. Neither q nor other equals it or the reporter p, so
             // both entries are stored and the three reads below have rows to find.
             s().store_peer_neighbors(p, {{q, false}, {other, true}}, id(100));
             s().get_peer_neighbor_ids(p);
             s().list_peers_with_neighbor(q);
             s().lookup_in_two_hop(q);
         }},
        {"routes",
         [&] {
             s().get_social_route(p);
             s().has_social_route(p);
             s().touch_social_route_connect(p, {addr("192.0.2.1:4")}, ReachMethod::Inbound);
             s().set_social_route_status(p, SocialStatus::Online);
             s().update_social_route_address(p, "192.0.2.1:5");
             s().update_social_route_peer_addrs(p, {});
             s().update_social_route_preferred_tree(p, {p});
             s().build_peer_addresses_for(p);
             s().build_preferred_tree_for(p);
         }},
        {"watchers and preferred peers",
         [&] {
             // Adding comes before reading and clearing, so each of those has a row to work on.
             s().add_reconnect_watcher(p, q);
             s().get_reconnect_watchers(p);
             s().clear_reconnect_watchers(p);
             s().add_preferred_peer(q);
             s().is_preferred_peer(q);
             s().remove_preferred_peer(q);
         }},
        {"cooldowns",
         [&] {
             // The miss is recorded first, so that the cooldown check meets a real row.
             s().record_worm_miss(other);
             s().is_worm_cooldown(other, 300'000);
             s().record_relay_miss(other);
             s().is_relay_cooldown(other, 300'000);
         }},
        {"upkeep prunes",
         [&] {
             s().prune_n2_n3(kNeighbourReportMaxAgeMs);
             s().prune_stale_watchers(2'592'000'000ULL);
         }},
    };
    for (const auto& c : cases) {
        auto reads = whole_table_reads(c.call);
        // On failure this prints the case name with each offending statement and its plan line.
        EXPECT_TRUE(reads.empty()) << c.name << ":\n" << ::testing::PrintToString(reads);
    }
}

TEST_F(HotQueriesTest, WholeRingPassesWalkOnlyTheirCoveringIndexes) {
    // These answer for every node of a ring, so they read every entry; they
    // must do it from the node-column index alone, in its order, without a
    // temporary sort.
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"score_n2_candidates_batch", [&] { s().score_n2_candidates_batch(); }},
        {"build_n2_share", [&] { s().build_n2_share(); }},
        {"list_distinct_n3", [&] { s().list_distinct_n3(); }},
        {"count_distinct_n2/n3",
         [&] {
             s().count_distinct_n2();
             s().count_distinct_n3();
         }},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, so a reported statement belongs to the case named with it.
        StatementLog log(db());
        c.call();
        auto statements = log.take();
        EXPECT_FALSE(statements.empty()) << c.name;
        for (const auto& sql : statements) {
            auto lines = plan(sql);
            // COVERING means that the index holds every column the statement needs and the table
            // itself is not read. The name is matched only up to "idx_n", which lets one check
            // serve the indexes of both rings. A full SCAN is allowed here, unlike in the test
            // above.
            EXPECT_NE(lines.find("USING COVERING INDEX idx_n"), std::string::npos) << c.name << ": " << sql << "\n" << lines;
            // SQLite reports a temporary B-tree when it has to sort or remove duplicates itself.
            // Reading the index in its own order makes that unnecessary.
            EXPECT_EQ(lines.find("TEMP B-TREE"), std::string::npos) << c.name << ": " << sql << "\n" << lines;
        }
    }
}
