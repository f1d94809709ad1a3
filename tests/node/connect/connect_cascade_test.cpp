// The connect cascade's order of ways against recorded calls: what each way
// dials (and what it never dials), the likely-unreachable skip, the mark at
// the end of the direct ways, the two errors that leave it, and the pure
// reading of a route peer entry.
#include "nimbrel/node/connect_by_id.hpp"

#include <gtest/gtest.h>

#include "node/support/nodes_fixture.hpp"
#include "recording_calls.hpp"

namespace nimbrel::node::test {
namespace {

// The parse result is dereferenced unchecked, so this is only for text that parses as a literal
// address with a port.
types::SocketAddr sa(const std::string& text) { return *util::parse_socket_address(text); }

// The id decides how the cascade uses the result: for the target itself the first address is
// dialled as the target's, for another peer that peer is linked first and the target's address
// asked for afterwards.
types::WormResult found(const NodeId& id, std::vector<std::string> addresses) {
    types::WormResult r;
    r.node_id = id;
    r.addresses = std::move(addresses);
    return r;
}

// route_peer_of answers on two levels: no result when the id text cannot be read, and a result
// without a dial address when the id reads but nothing can be dialled. The second kind still
// matters to the cascade, since a route peer that is already linked is used without its address.
TEST(RoutePeerEntry, OnlyAValidIdWithALiteralFirstAddressCanBeDialled) {
    const NodeId good = fresh_id();
    const std::string hex = types::id_to_hex(good);
    std::string upper = hex;
    // std::toupper is defined for unsigned char values, hence the inner cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        types::PeerWithAddress entry;
        bool parsed;
        std::optional<std::string> dial;
    };
    // Putting zz over the first two digits keeps the length and breaks the hex, and 62 digits are
    // too few, so neither entry parses. Readable hex that is no valid key does parse, but gets no
    // dial address even with a literal at hand. A host name or a missing port in the first address
    // also leaves dial empty: the literal behind the host name is not taken instead.
    const std::vector<Case> cases = {
        {"literal first address", {hex, {"10.0.0.1:4433", "10.0.0.2:4433"}}, true, "10.0.0.1:4433"},
        {"ipv6 literal", {hex, {"[2001:db8::1]:9"}}, true, "[2001:db8::1]:9"},
        {"upper-case hex", {upper, {"10.0.0.1:1"}}, true, "10.0.0.1:1"},
        {"no address", {hex, {}}, true, std::nullopt},
        {"a host name first", {hex, {"peer.example.net:4433", "10.0.0.2:4433"}}, true, std::nullopt},
        {"no port", {hex, {"10.0.0.1"}}, true, std::nullopt},
        {"not hex", {"zz" + hex.substr(2), {"10.0.0.1:1"}}, false, std::nullopt},
        {"short", {hex.substr(0, 62), {"10.0.0.1:1"}}, false, std::nullopt},
        {"no valid key", {types::id_to_hex(invalid_key()), {"10.0.0.1:1"}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = route_peer_of(c.entry);
        ASSERT_EQ(got.has_value(), c.parsed);
        // Rejected entries end here, as got must not be dereferenced below.
        if (!got) continue;
        EXPECT_EQ(got->via, c.entry.n.substr(0, 12));
        ASSERT_EQ(got->dial.has_value(), c.dial.has_value());
        if (c.dial) {
            EXPECT_EQ(util::socket_address_text(*got->dial), *c.dial);
        }
    }
}

// The cascade tests compare their errors with cannot_resolve_message itself, so a change of its
// wording would show up only here.
TEST(CascadeText, TheFinalErrorNamesTheTargetInFull) {
    const NodeId t = fresh_id();
    EXPECT_EQ(cannot_resolve_message(t), "cannot resolve address for peer " + types::id_to_hex(t) +
                                             " (tried social routes, peers table, N2/N3, worm lookup, and relay "
                                             "introduction)");
}

// Each test scripts what the calls answer, runs the cascade once or more and compares the recorded
// calls as text. A dial is recorded as the peer's short name, @ and the addresses joined by
// commas, so connect T@ is a dial without any address.
class CascadeTest : public ::testing::Test {
protected:
    // The order of the members matters: clock is built on io, and calls takes clock and the ids,
    // so each must be declared before its user.
    asio::io_context io;
    runtime::VirtualClock clock{io};
    LogCapture log{{"node"}};
    NodeId t = fresh_id(), p1 = fresh_id(), p2 = fresh_id(), w = fresh_id(), r1 = fresh_id();
    RecordingCalls calls{clock, {{t, "T"}, {p1, "P1"}, {p2, "P2"}, {w, "W"}, {r1, "R1"}}};

    // The error ("" on success) and the calls after the first three checks.
    std::string cascade() {
        std::string error;
        auto got = run_virtual(io, clock, connect_cascade(calls, t), error);
        return error;
    }
    // Checks that the cascade asked for a link, a session and the unreachable flag in this order,
    // then returns the rest. Not for runs that a link or a session already answers, because they
    // record fewer than three calls.
    std::vector<std::string> after_checks() const {
        const std::vector<std::string> head = {"is_connected T", "has_session T", "unreachable? T"};
        EXPECT_GE(calls.calls.size(), 3u);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), calls.calls.begin()));
        return std::vector<std::string>(calls.calls.begin() + 3, calls.calls.end());
    }
    std::string hex(const NodeId& id) const { return types::id_to_hex(id); }
    types::PeerWithAddress entry(const NodeId& id, std::vector<std::string> a) { return {hex(id), std::move(a)}; }
    // The target's own addresses go through sa and must be literals; those of the route peers stay
    // text, so a test can put host names there.
    void route(std::vector<std::string> addresses, std::vector<types::PeerWithAddress> peers = {}) {
        types::SocialRouteEntry r;
        r.node_id = t;
        for (auto& a : addresses) r.addresses.push_back(sa(a));
        r.peer_addresses = std::move(peers);
        calls.script.route = r;
    }
    // What the ways after the route add when all of them fail, with the
    // relay stage finding no candidate.
    std::vector<std::string> rest_failing() const {
        // The peers table way dials even though it has no address, which gives connect T@. The
        // mark follows the last direct way, and the cooldown is asked before the relays.
        return {"peers_table T", "connect T@", "resolve T", "worm T", "mark_unreachable T", "cooldown T 300000",
                "relays T"};
    }
    std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) const {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(CascadeTest, ALinkOrASessionAnswersWithoutReadingOrLogging) {
    calls.script.linked = {t};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"is_connected T"}));
    calls.calls.clear();
    // The link is asked about first, so it has to go or the session would never be looked at.
    calls.script.linked.clear();
    calls.script.sessions = {t};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"is_connected T", "has_session T"}));
    EXPECT_EQ(log.lines("").size(), 0u);
}

TEST_F(CascadeTest, TheUnreachableFlagGoesStraightToTheRelayStageAndLeavesTheMark) {
    calls.script.unreachable = true;
    route({"10.0.0.1:1"});
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"cooldown T 300000", "relays T"}));
    EXPECT_EQ(log.count("Trying worm lookup..."), 0u);
}

TEST_F(CascadeTest, TheFinalErrorIsTheSameAfterACooldown) {
    calls.script.cooldown = true;
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    // Spelled out instead of using rest_failing because relays T must be missing: a cooldown stops
    // the relay stage, while the direct ways and the mark before it still run.
    EXPECT_EQ(after_checks(), then({"route T"}, {"peers_table T", "connect T@", "resolve T", "worm T",
                                                 "mark_unreachable T", "cooldown T 300000"}));
}

TEST_F(CascadeTest, OnlyTheRoutesFirstAddressIsDialledThenTheRoutePeers) {
    route({"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}, {entry(p1, {"10.0.1.1:1"})});
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    EXPECT_EQ(after_checks(), then({"route T", "connect T@10.0.0.1:1", "is_connected P1", "connect P1@10.0.1.1:1"},
                                   rest_failing()));
}

TEST_F(CascadeTest, TheRouteCacheConnectsAndSaysSo) {
    route({"10.0.0.1:1", "10.0.0.2:2"});
    // A scripted dial succeeds when its whole text, name and addresses, is listed in live.
    calls.script.live = {"T@10.0.0.1:1"};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "connect T@10.0.0.1:1"}));
    EXPECT_EQ(log.count("Connected via social route cache peer=" + hex(t)), 1u);
}

TEST_F(CascadeTest, ATargetThatIsNoValidKeyIsNotDialledFromTheRoute) {
    const NodeId bad = invalid_key();
    // The invalid id needs calls of its own, because the short names are given at construction.
    RecordingCalls bad_calls{clock, {{bad, "B"}}};
    types::SocialRouteEntry r;
    r.node_id = bad;
    r.addresses = {sa("10.0.0.1:1")};
    bad_calls.script.route = r;
    // By default the peers table way dials even with no address, as connect T@ shows in other
    // tests. Taking the stored row away keeps that dial out of the zero count below.
    bad_calls.script.stored.reset();
    std::string error;
    run_virtual(io, clock, connect_cascade(bad_calls, bad), error);
    EXPECT_EQ(error, cannot_resolve_message(bad));
    EXPECT_EQ(std::count_if(bad_calls.calls.begin(), bad_calls.calls.end(),
                            [](const std::string& c) { return c.rfind("connect", 0) == 0; }),
              0);
}

TEST_F(CascadeTest, UnusableRoutePeerEntriesAreSkippedSilently) {
    // Not hex; a linked peer whose target address cannot be resolved; an
    // unlinked peer without an address; one whose first address is a name.
    route({}, {types::PeerWithAddress{"not a node id", {"10.0.0.9:9"}}, entry(p1, {"10.0.1.1:1"}), entry(p2, {}),
               entry(w, {"peer.example.net:4433", "10.0.2.2:2"})});
    calls.script.linked = {p1};
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    // The entry that is not hex leaves no call at all. The link is asked about before the address
    // is looked at, so P2 and W still appear although neither can be dialled. The first resolve T
    // belongs to the linked P1, the one in rest_failing to the later way.
    EXPECT_EQ(after_checks(), then({"route T", "is_connected P1", "resolve T", "is_connected P2", "is_connected W"},
                                   rest_failing()));
    EXPECT_EQ(log.count("referral"), 0u);
}

TEST_F(CascadeTest, ALinkedRoutePeerLeadsToTheTargetsOwnAddress) {
    route({}, {entry(p1, {"10.0.1.1:1"})});
    calls.script.linked = {p1};
    calls.script.resolves = {{t, "10.0.0.5:5"}, {p1, "10.0.9.9:9"}};
    calls.script.live = {"T@10.0.0.5:5"};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "is_connected P1", "resolve T", "connect T@10.0.0.5:5"}));
    EXPECT_EQ(log.count("Connected via social route peer referral peer=" + hex(t) + " via=" + hex(p1).substr(0, 12)), 1u);
}

TEST_F(CascadeTest, ANewLinkToARoutePeerStaysWhenTheTargetThenCannotBeResolved) {
    route({}, {entry(p1, {"10.0.1.1:1"}), entry(p2, {"10.0.2.2:2"})});
    calls.script.live = {"P1@10.0.1.1:1", "P2@10.0.2.2:2", "T@10.0.0.5:5"};
    // Both links are made; the target's address stays unknown.
    calls.script.resolve_fails = true;
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    // A failed lookup does not end the cascade: it goes on from P1 to P2, and then to the ways
    // after the route.
    EXPECT_EQ(after_checks(), then({"route T", "is_connected P1", "connect P1@10.0.1.1:1", "resolve T", "is_connected P2",
                                    "connect P2@10.0.2.2:2", "resolve T"},
                                   rest_failing()));
    // The links to both route peers were made; the calls hold no way to drop one.
    EXPECT_EQ(calls.made, (std::set<NodeId>{p1, p2}));
}

TEST_F(CascadeTest, ANewLinkToARoutePeerThenTheTargetSaysNewConn) {
    route({}, {entry(p1, {"10.0.1.1:1"})});
    calls.script.live = {"P1@10.0.1.1:1", "T@10.0.0.5:5"};
    calls.script.resolves = {{t, "10.0.0.5:5"}};
    EXPECT_EQ(cascade(), "");
    // The link to P1 comes before the lookup. The "(new conn)" in the log line tells this path
    // from the one where P1 was linked beforehand.
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "is_connected P1", "connect P1@10.0.1.1:1",
                                                        "resolve T", "connect T@10.0.0.5:5"}));
    EXPECT_EQ(log.count("Connected via social route peer referral (new conn) peer=" + hex(t) +
                        " via=" + hex(p1).substr(0, 12)),
              1u);
}

TEST_F(CascadeTest, ThePeersTableIsDialledEvenWithoutAnAddress) {
    calls.script.live = {"T@"};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "peers_table T", "connect T@"}));
    calls.calls.clear();
    calls.script.stored = std::vector<types::SocketAddr>{sa("10.0.0.7:7"), sa("10.0.0.8:8")};
    // The stored addresses go into one dial together, unlike the route, where just the first is
    // used.
    calls.script.live = {"T@10.0.0.7:7,10.0.0.8:8"};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "peers_table T", "connect T@10.0.0.7:7,10.0.0.8:8"}));
    EXPECT_EQ(log.lines("").size(), 0u);
}

TEST_F(CascadeTest, TheReportersAddressIsDialledSilently) {
    calls.script.resolves = {{t, "10.0.0.5:5"}};
    calls.script.live = {"T@10.0.0.5:5"};
    EXPECT_EQ(cascade(), "");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T", "peers_table T", "connect T@", "resolve T",
                                                        "connect T@10.0.0.5:5"}));
    EXPECT_EQ(log.lines("").size(), 0u);
}

// Each case runs the whole cascade, with the ways before the worm lookup failing, and compares
// only the calls after it.
TEST_F(CascadeTest, WormResultsForTheTargetOrARecentPeer) {
    struct Case {
        const char* name;
        std::optional<types::WormResult> found;
        bool worm_fails;
        std::set<std::string> live;
        std::vector<std::string> worm_calls;  // after "worm T"
        // Empty for success; "fail" is a marker for the full final error, translated where the
        // result is compared.
        const char* error;
        bool via_line;
    };
    const std::vector<std::string> marked = {"mark_unreachable T", "cooldown T 300000", "relays T"};
    // A result for T is dialled at its first address if that is a literal, with no via line. For
    // another peer the via line is written before any dial, so it is expected even when that peer
    // has no address or does not answer. An empty result and a failed lookup end alike, in the
    // mark and the relay stage.
    const std::vector<Case> cases = {
        {"target, no address", found(t, {}), false, {}, marked, "fail", false},
        {"target at an address", found(t, {"10.0.3.3:3", "10.0.3.4:4"}), false, {"T@10.0.3.3:3"},
         {"connect T@10.0.3.3:3"}, "", false},
        {"target at a name", found(t, {"peer.example.net:1"}), false, {}, marked, "fail", false},
        {"recent peer, no address", found(w, {}), false, {}, marked, "fail", true},
        {"recent peer, then the target", found(w, {"10.0.4.4:4"}), false, {"W@10.0.4.4:4", "T@10.0.0.5:5"},
         {"connect W@10.0.4.4:4", "resolve T", "connect T@10.0.0.5:5"}, "", true},
        {"recent peer unreachable", found(w, {"10.0.4.4:4"}), false, {},
         then({"connect W@10.0.4.4:4"}, marked), "fail", true},
        {"nothing", std::nullopt, false, {}, marked, "fail", false},
        {"lookup failed", std::nullopt, true, {}, marked, "fail", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.calls.clear();
        // One set of calls serves all cases, so script, record and links made start afresh; a link
        // to W left from an earlier case would let the lookup succeed too early.
        calls.script = {};
        calls.made.clear();
        calls.script.worm = c.found;
        calls.script.worm_fails = c.worm_fails;
        calls.script.live = c.live;
        // The reporters know T only once W is linked.
        if (c.live.count("T@10.0.0.5:5")) {
            calls.script.resolves = {{t, "10.0.0.5:5"}};
            calls.script.resolve_needs_link = w;
        }
        // The log keeps growing over the cases, so each one counts the difference.
        const std::size_t via_before = log.count("Worm found target via recent peer target=" + hex(t) +
                                                 " found_via=" + hex(w));
        const std::string error = cascade();
        EXPECT_EQ(error, std::string(c.error) == "fail" ? cannot_resolve_message(t) : "");
        const auto tail = after_checks();
        const auto at = std::find(tail.begin(), tail.end(), "worm T");
        ASSERT_NE(at, tail.end());
        EXPECT_EQ(std::vector<std::string>(at + 1, tail.end()), c.worm_calls);
        EXPECT_EQ(log.count("Worm found target via recent peer target=" + hex(t) + " found_via=" + hex(w)) - via_before,
                  c.via_line ? 1u : 0u);
    }
    EXPECT_GE(log.count("Trying worm lookup... peer=" + hex(t)), 1u);
}

// An error while reading the route leaves the cascade unchanged and no later way is tried, whereas
// a failed address or worm lookup just moves it on to the next step.
TEST_F(CascadeTest, ARouteReadErrorEndsTheCascadeWithThatError) {
    calls.script.route_fails = true;
    EXPECT_EQ(cascade(), "database is locked");
    EXPECT_EQ(after_checks(), (std::vector<std::string>{"route T"}));
}

TEST_F(CascadeTest, AnAddressIsNeverAskedForThePeerThatHelped) {
    route({}, {entry(p1, {"10.0.1.1:1"}), entry(p2, {})});
    calls.script.linked = {p2};
    calls.script.live = {"P1@10.0.1.1:1"};
    calls.script.worm = found(w, {"10.0.4.4:4"});
    calls.script.live.insert("W@10.0.4.4:4");
    EXPECT_EQ(cascade(), cannot_resolve_message(t));
    for (const auto& c : calls.calls) {
        // Matching by prefix catches a lookup for whichever peer it names.
        if (c.rfind("resolve", 0) == 0) {
            EXPECT_EQ(c, "resolve T");
        }
    }
    // One after the new link to P1, one for P2, which is linked already and needs no address, one
    // after the failed peers table dial, and one after the link to W from the worm result. None
    // gets an answer, so the cascade runs to its end.
    EXPECT_EQ(std::count(calls.calls.begin(), calls.calls.end(), "resolve T"), 4);
}

}  // namespace
}  // namespace nimbrel::node::test
