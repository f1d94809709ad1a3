// The relay stage's decisions against recorded calls on the virtual clock:
// the cooldown, each way an introduction ends, the punch, the session relay
// and when a miss is recorded; and the pure rules it is built from.
#include "nimbrel/node/relay_stage.hpp"

#include <gtest/gtest.h>

#include "node/support/nodes_fixture.hpp"
#include "recording_calls.hpp"

namespace nimbrel::node::test {
namespace {

// The cases pin a match on the lower-case word "capacity" anywhere in the reason: "relay at
// capacity" moves on to the next candidate, "Relay at Capacity" does not. They also pin the logged
// text: a missing reason becomes "unknown", while an empty one stays empty.
TEST(RelayStageRules, ARefusalPassesToTheNextCandidateOnlyForCapacity) {
    struct Case {
        std::optional<std::string> reason;
        bool at_capacity;
        const char* logged;
    };
    for (const Case& c : {Case{"relay at capacity", true, "relay at capacity"},
                         Case{"capacity", true, "capacity"},
                         Case{"target not found", false, "target not found"},
                         Case{"Relay at Capacity", false, "Relay at Capacity"},
                         Case{std::nullopt, false, "unknown"},
                         Case{"", false, ""}}) {
        EXPECT_EQ(refusal_outcome(c.reason), (RefusalOutcome{c.at_capacity, c.logged})) << c.logged;
    }
}

// The first argument is the number of candidates, the second whether one of them refused for
// capacity. A capacity refusal outweighs any number of candidates: (3, true) records nothing, (1,
// false) does.
TEST(RelayStageRules, AMissIsRecordedOnlyWithCandidatesAndNoCapacityRefusal) {
    EXPECT_FALSE(records_relay_miss(0, false));
    EXPECT_FALSE(records_relay_miss(0, true));
    EXPECT_TRUE(records_relay_miss(1, false));
    EXPECT_FALSE(records_relay_miss(3, true));
}

// The text goes into a log line, so quotes, backslashes and newlines from a peer must come out
// escaped.
TEST(RelayStageRules, AddressesAreWrittenAsAQuotedList) {
    EXPECT_EQ(address_list_text({}), "[]");
    EXPECT_EQ(address_list_text({"198.51.100.7:4433", "203.0.113.9:9"}), "[\"198.51.100.7:4433\", \"203.0.113.9:9\"]");
    // A peer's text never breaks the line or the list.
    EXPECT_EQ(address_list_text({"a\"b\\c\nd"}), "[\"a\\\"b\\\\c\\nd\"]");
}

// The order of the members matters, since they are built in the order declared: the clock needs
// `io`, and `calls` needs both the clock and the ids it names.
class RelayStageTest : public ::testing::Test {
protected:
    asio::io_context io;
    runtime::VirtualClock clock{io};
    // Captures for the whole test and is not emptied between the cases of a loop, which is why
    // looped tests ask for "at least one" line where the others ask for an exact count.
    LogCapture log{{"node"}};
    NodeId t = fresh_id(), r1 = fresh_id(), r2 = fresh_id(), r3 = fresh_id();
    RecordingCalls calls{clock, {{t, "T"}, {r1, "R1"}, {r2, "R2"}, {r3, "R3"}}};

    struct Outcome {
        bool connected = false;
        bool relayed = false;
        std::optional<network::RelayOffer> offer;
        std::chrono::seconds took{};
    };
    // Runs the stage once to its end on the virtual clock. Each use also checks that the stage did
    // not throw, so every test built on it requires failures inside the stage to come back as an
    // empty result. `took` is virtual time, cut to whole seconds.
    Outcome stage() {
        const auto start = clock.now();
        std::string error;
        auto got = run_virtual(io, clock, relay_stage(calls, t), error);
        EXPECT_EQ(error, "");
        Outcome o;
        o.took = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
        // There are two layers: the outer value is missing if the task threw, the inner one if the
        // stage reached nobody.
        if (got && *got) {
            o.connected = true;
            o.relayed = (*got)->relayed.has_value();
            if ((*got)->relayed) o.offer = (*got)->relayed->offer;
        }
        return o;
    }
    // Appends in the order given, which is the order the stage asks them in. A second use adds to
    // the list, so the looped tests reset the script first.
    void candidates(std::vector<NodeId> relays) {
        for (auto& r : relays) calls.script.candidates.push_back({r, static_cast<std::uint8_t>(r == r3 ? 1 : 0)});
    }
    std::string hex(const NodeId& id) { return types::id_to_hex(id); }
    std::size_t misses() { return std::count(calls.calls.begin(), calls.calls.end(), "miss T"); }
    // Compares only the start of the entry, so the target and the ttl do not matter.
    bool asked(const NodeId& relay) {
        const std::string prefix = "introduce " + calls.name(relay);
        return std::any_of(calls.calls.begin(), calls.calls.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
};

TEST_F(RelayStageTest, ACooldownAnswersAtOnceWithoutAskingAnyoneOrWritingALine) {
    calls.script.cooldown = true;
    candidates({r1});
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    // The exact list shows that not even the candidates were looked up. The window asked for is
    // five minutes in milliseconds.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"cooldown T 300000"}));
    EXPECT_EQ(log.lines("").size(), 0u);
}

TEST_F(RelayStageTest, ACooldownThatCannotBeReadCountsAsNone) {
    calls.script.cooldown_fails = true;
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    // No candidates: asked again next time, no miss.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"cooldown T 300000", "relays T"}));
}

TEST_F(RelayStageTest, CandidatesThatAllStaySilentAreEachLeftAfterFifteenSecondsAndAMissIsRecorded) {
    candidates({r1, r2});
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    // Each relay would stay silent for an hour, so the 30s are two limits of 15s, one after the
    // other and not side by side.
    EXPECT_EQ(got.took, 30s);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"cooldown T 300000", "relays T", "introduce R1 T ttl 0",
                                                     "introduce R2 T ttl 0", "miss T"}));
    EXPECT_EQ(log.count("Attempting relay introduction target=" + hex(t) + " relay=" + hex(r1) + " ttl=0"), 1u);
    EXPECT_EQ(log.count("Attempting relay introduction target=" + hex(t) + " relay=" + hex(r2) + " ttl=0"), 1u);
    EXPECT_EQ(log.count("Relay introduction timed out, trying next candidate"), 2u);
}

// The table separates what moves on from what stops: a capacity refusal and a failed exchange go
// on to R2, while any other refusal ends the loop at R1 although R3 would have connected.
TEST_F(RelayStageTest, EachWayAnIntroductionEndsDecidesTheNextStep) {
    // R1 answers as the case says; R2 is silent, R3 accepts with a punch
    // that works. `next` is whether the loop went on to R2.
    struct Case {
        const char* name;
        Answer first;
        bool next;
        const char* line;
        std::size_t misses;
    };
    const std::vector<Case> cases = {
        {"capacity", refused("relay at capacity"), true, "Relay at capacity, trying next candidate relay=", 0},
        {"failed exchange", std::string("relay peer not connected"), true,
         "Relay introduction failed, trying next candidate error=relay peer not connected", 0},
        {"not found", refused("target not found"), false, "Relay introduction rejected target=", 1},
        {"no reason", refused(std::nullopt), false, "reason=unknown", 1},
        {"capital C", refused("Relay at Capacity"), false, "reason=Relay at Capacity", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call list and the script both have to be cleared: `candidates` appends, and `asked`
        // and `misses` search the whole list.
        calls.calls.clear();
        calls.script = {};
        candidates({r1, r2, r3});
        calls.script.answers[r1] = c.first;
        calls.script.answers[r3] = accepted({"127.0.0.9:1"}, false);
        calls.script.punch_succeeds = true;
        const auto got = stage();
        EXPECT_EQ(asked(r2), c.next);
        EXPECT_EQ(asked(r3), c.next);
        // Earlier cases leave their lines in the log. "Relay introduction rejected target=", for
        // one, is written by each of the last three cases, so an exact count would depend on their
        // order.
        EXPECT_GE(log.count(c.line), 1u);
        if (c.next) {
            // Silence at R2 passes on to R3, whose punch connects.
            EXPECT_TRUE(got.connected);
            EXPECT_EQ(misses(), 0u);
        } else {
            EXPECT_FALSE(got.connected);
            EXPECT_EQ(misses(), c.misses);
        }
    }
}

// The capacity refusal is remembered past the candidate that gave it: R2's silence comes last and
// would record a miss by itself, as the test with two silent relays shows, but here none is
// recorded.
TEST_F(RelayStageTest, ACapacityRefusalThenSilenceTriesBothAndRecordsNoMiss) {
    candidates({r1, r2});
    calls.script.answers[r1] = refused("at capacity");
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    EXPECT_TRUE(asked(r1));
    EXPECT_TRUE(asked(r2));
    EXPECT_EQ(misses(), 0u);
}

TEST_F(RelayStageTest, AnEmptyCandidateListRecordsNoMiss) {
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"cooldown T 300000", "relays T"}));
}

TEST_F(RelayStageTest, ASuccessfulPunchIsAHolepunchSessionMarkedReachableBeforeItsLine) {
    candidates({r1, r2});
    calls.script.answers[r1] = accepted({"198.51.100.7:4433", "203.0.113.9:9"}, true);
    calls.script.punch_succeeds = true;
    // Starts at a number the log cannot reach here, so that the 0 expected below proves two
    // things: the hook ran, and the line had not been written when it did.
    std::size_t lines_at_mark = 99;
    calls.on_mark_reachable = [&] { lines_at_mark = log.count("Connected via hole punch"); };
    const auto got = stage();
    EXPECT_TRUE(got.connected);
    EXPECT_FALSE(got.relayed);
    // The whole list is compared, so it also shows what did not happen: R2 is not asked, the
    // offered session relay is not opened, and no miss is recorded. The session is added before
    // the peer is marked reachable.
    EXPECT_EQ(calls.calls,
              (std::vector<std::string>{"cooldown T 300000", "relays T", "introduce R1 T ttl 0", "nat_profile T",
                                        "punch T 198.51.100.7:4433,203.0.113.9:9", "add_session T holepunch",
                                        "mark_reachable T"}));
    EXPECT_EQ(lines_at_mark, 0u);
    EXPECT_EQ(log.count("Connected via hole punch peer=" + hex(t)), 1u);
    EXPECT_EQ(log.count("Relay introduction accepted, attempting hole punch target=" + hex(t) +
                        " addrs=[\"198.51.100.7:4433\", \"203.0.113.9:9\"] relay_available=true"),
              1u);
}

// An accepted introduction is final. Once its punch fails and no relay is offered, R2 is not
// tried, and the miss is the last call made.
TEST_F(RelayStageTest, AFailedPunchWithoutAnOfferedRelayEndsTheLoopWithAMiss) {
    candidates({r1, r2});
    calls.script.answers[r1] = accepted({"127.0.0.9:1"}, false);
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    EXPECT_FALSE(asked(r2));
    EXPECT_EQ(log.count("Hole punch failed, attempting session relay"), 0u);
    EXPECT_EQ(calls.calls.back(), "miss T");
}

TEST_F(RelayStageTest, AFailedPunchWithAnOfferedRelayHandsBackThePipeAndRegistersNothing) {
    candidates({r1, r2});
    // 42 differs from the default of `accepted`, so finding it in the offer and in the recorded
    // call shows that the id was passed on and not made up on the way.
    calls.script.answers[r1] = accepted({"127.0.0.9:1"}, true, 42);
    const auto got = stage();
    EXPECT_TRUE(got.connected);
    EXPECT_TRUE(got.relayed);
    ASSERT_TRUE(got.offer);
    EXPECT_EQ(got.offer->relay, r1);
    EXPECT_EQ(got.offer->intro_id[0], 42);
    EXPECT_FALSE(asked(r2));
    // No "add_session" and no "mark_reachable" appear: the caller gets the pipe, but nothing is
    // registered for the target.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"cooldown T 300000", "relays T", "introduce R1 T ttl 0",
                                                     "nat_profile T", "punch T 127.0.0.9:1",
                                                     "session_relay R1 T intro 42"}));
    EXPECT_EQ(log.count("Hole punch failed, attempting session relay target=" + hex(t) + " relay=" + hex(r1)), 1u);
    EXPECT_EQ(log.count("Connected via session relay peer=" + hex(t)), 1u);
}

// The reason changes only the logged text; whichever it is, the stage ends empty and records a
// miss. The punch fails because the fresh script leaves `punch_succeeds` false, and that is what
// leads on to the pipe.
TEST_F(RelayStageTest, ARefusedPipeFailsTheStageWithAMiss) {
    for (const char* reason : {"target not connected to relay", "relay peer disconnected", "session relay timed out"}) {
        SCOPED_TRACE(reason);
        calls.calls.clear();
        calls.script = {};
        candidates({r1});
        calls.script.answers[r1] = accepted({}, true);
        calls.script.pipe_error = reason;
        const auto got = stage();
        EXPECT_FALSE(got.connected);
        EXPECT_GE(log.count(std::string("Session relay failed error=") + reason), 1u);
        EXPECT_EQ(calls.calls.back(), "miss T");
    }
}

TEST_F(RelayStageTest, AMissThatCannotBeStoredIsDropped) {
    candidates({r1});
    calls.script.answers[r1] = refused("target not found");
    // `record_relay_miss` notes the call and then throws. `stage` requires an empty error, so the
    // stage must swallow this one and still end as an ordinary failure.
    calls.script.miss_fails = true;
    const auto got = stage();
    EXPECT_FALSE(got.connected);
    EXPECT_EQ(calls.calls.back(), "miss T");
}

}  // namespace
}  // namespace nimbrel::node::test
