// The anchor's self-probe: choosing the witness over fake mesh links, the
// request's fields, the exchange against a scripted reporter on the virtual
// clock, and the streak that revokes the anchor flag, through the actor.
#include "fake_services.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/anchor_self_probe.hpp"
#include "nimbrel/connection/conn_handle.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"

namespace nimbrel::connection::test {
namespace {

using protocol::MessageType;

// The tests on this fixture gather probe data from a real manager whose mesh links are fake.
// anchor() builds the manager, report() fills the stored neighbour lists a witness is picked from,
// and gather() runs the choice while holding the manager's lock.
class SelfProbeTest : public ConnectionTest {
protected:
    // An anchor with a public UPnP address and `links` fake mesh links
    // id_of(0) .. id_of(links - 1), two hours old.
    ManagerHandle anchor(int links) {
        auto cfg = config();
        cfg.upnp_external_addr = addr("203.0.113.7", 4433);
        auto m = make_manager(cfg);
        // The closure is a temporary that dies at the end of this statement, so the coroutine may
        // use its by-reference captures only while run() is still driving it.
        run([&]() -> asio::awaitable<void> {
            auto locked = co_await m->lock();
            locked->is_anchor->store(true);
            for (int i = 0; i < links; ++i) locked->accept_connection(id_of(i), {}, std::nullopt);
        }());
        // The links are accepted before the clock moves, which is what gives them their age. A
        // link accepted after anchor() returns is brand new.
        clock->advance(std::chrono::milliseconds(7'200'000));
        return m;
    }
    void report(const NodeId& reporter, std::vector<NodeId> neighbours) {
        run([&]() -> asio::awaitable<void> {
            auto db = co_await pool->get();
            db->set_peer_n1(reporter, neighbours);
        }());
    }
    std::optional<AnchorProbeData> gather(const ManagerHandle& m) {
        std::optional<AnchorProbeData> out;
        run([&]() -> asio::awaitable<void> {
            auto locked = co_await m->lock();
            out = co_await gather_anchor_probe_data(*locked);
        }());
        return out;
    }
};

TEST_F(SelfProbeTest, DueFromFiftyLinksOnAndTheWitnessIsANeighbourOfAMeshPeerThatIsNoMeshPeer) {
    auto m = anchor(49);
    // Starts as true so that the check below can pass only if the coroutine really wrote false for
    // 49 links.
    bool due = true;
    run([&]() -> asio::awaitable<void> { due = (co_await m->lock())->probe_due(); }());
    EXPECT_FALSE(due);
    run([&]() -> asio::awaitable<void> {
        auto locked = co_await m->lock();
        // Ids 0 to 48 are taken, so id 49 makes the fiftieth link. It has no age at all, yet the
        // probe is due at once: here the count alone tips the answer.
        locked->accept_connection(id_of(49), {}, std::nullopt);
        due = locked->probe_due();
    }());
    EXPECT_TRUE(due);

    // Every reported neighbour is a mesh peer already: no witness.
    report(id_of(3), {id_of(4), id_of(5)});
    EXPECT_FALSE(gather(m).has_value());

    // Id 4 is one of the links 0 to 49 and is passed over; 500 is not, so it becomes the witness.
    // The `anchor` in the result is the peer that reported it, id 3, and not the probing node.
    report(id_of(3), {id_of(4), id_of(500)});
    auto data = gather(m);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->anchor, id_of(3));
    EXPECT_EQ(data->witness, id_of(500));
    EXPECT_EQ(data->target_addr, "203.0.113.7:4433");
    auto request = anchor_probe_request(*data);
    EXPECT_EQ(request.candidate, id_of(0xFFF));
    EXPECT_EQ(request.candidate_addresses, std::vector<std::string>{"203.0.113.7:4433"});
    // Gathering again from unchanged state must still give a fresh probe id, so two probes can be
    // told apart.
    auto again = gather(m);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->probe_id, data->probe_id);

    // Not an anchor (any more): nothing to advertise, so no probe data.
    run([&]() -> asio::awaitable<void> { (co_await m->lock())->is_anchor->store(false); }());
    EXPECT_FALSE(gather(m).has_value());
}

TEST(SelfProbeAddresses, TheUpnpAddressComesFirstUnlessTheEndpointListsItAlready) {
    const SocketAddr upnp = addr("203.0.113.7", 4433);
    const std::vector<SocketAddr> endpoint{addr("192.168.1.2", 4433), addr("198.51.100.1", 4433),
                                           addr("127.0.0.1", 4433), addr("2001:db8::1", 4433)};
    EXPECT_EQ(probe_candidate_addresses(endpoint, upnp),
              (std::vector<std::string>{"203.0.113.7:4433", "198.51.100.1:4433", "[2001:db8::1]:4433"}));
    auto listed = endpoint;
    // The UPnP address now stands last in the endpoint's own list. It keeps that place and is
    // neither repeated nor moved to the front.
    listed.push_back(upnp);
    EXPECT_EQ(probe_candidate_addresses(listed, upnp),
              (std::vector<std::string>{"198.51.100.1:4433", "[2001:db8::1]:4433", "203.0.113.7:4433"}));
    // A private and an unspecified address are both dropped, and with no UPnP address to add the
    // list ends up empty.
    EXPECT_TRUE(probe_candidate_addresses({addr("10.0.0.1", 1), addr("0.0.0.0", 1)}, std::nullopt).empty());
}

// The exchange against a scripted reporter on an in-memory stream.
class SelfProbeExchangeTest : public ConnectionTest {
protected:
    protocol::AnchorProbeRequestPayload request{"203.0.113.7:4433", id_of(500), id_of(0xFFF), {"203.0.113.7:4433"}, {}};
    // Written by the scripted reporter through a reference and overwritten by each probe, so it
    // holds the latest request as it came off the stream. Comparing it with `request` shows that
    // the fields survive encoding.
    std::optional<protocol::AnchorProbeRequestPayload> received;

    // Runs the probing side and a scripted reporter on the two ends of a pipe, then lets them go
    // as far as they can without moving the clock. The results are shared pointers, so a caller
    // can advance the clock afterwards and look at the same objects again.
    template <class Answer>
    std::pair<std::shared_ptr<Outcome>, std::shared_ptr<AnchorProbeOutcome>> probe(Answer answer) {
        auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor());
        auto result = std::make_shared<AnchorProbeOutcome>();
        // Everything the coroutine needs is passed as a parameter and not captured: the closure is
        // destroyed at the end of this statement, while parameters live in the coroutine's frame
        // until it finishes.
        auto outcome = spawn([](runtime::Clock& clock, protocol::BiStream stream, protocol::AnchorProbeRequestPayload r,
                                std::shared_ptr<AnchorProbeOutcome> result) -> asio::awaitable<void> {
            *result = co_await run_anchor_probe_on(clock, std::move(stream), std::move(r));
        }(*clock, std::move(mine), request, result));
        auto far = std::make_shared<protocol::BiStream>(std::move(theirs));
        spawn([](std::shared_ptr<protocol::BiStream> far, Answer answer,
                 std::optional<protocol::AnchorProbeRequestPayload>& received) -> asio::awaitable<void> {
            auto type = co_await protocol::read_message_type(*far->recv);
            EXPECT_EQ(type, MessageType::AnchorProbeRequest);
            received = co_await protocol::read_payload<protocol::AnchorProbeRequestPayload>(*far->recv, 4096);
            co_await answer(*far->send);
            // Keeps the far end of the stream alive after the answer, so a mute reporter looks
            // silent and not disconnected. It sleeps on the system clock, so advancing the virtual
            // clock does not wake it.
            co_await runtime::system_clock()->sleep_until(runtime::Clock::Instant::max());
        }(far, std::move(answer), received));
        settle();
        return {outcome, result};
    }
};

TEST_F(SelfProbeExchangeTest, TheAnswerCountsByItsReachableFlagAndErrorsAndSilenceCountAsFailures) {
    for (bool reachable : {true, false}) {
        auto [done, result] = probe([reachable](protocol::SendStream& send) -> asio::awaitable<void> {
            // Another probe id still counts by its flag.
            protocol::AnchorProbeResultPayload answer{{9}, reachable, std::nullopt};
            co_await protocol::write_typed_message(send, MessageType::AnchorProbeResult, answer);
        });
        ASSERT_TRUE(done->done);
        EXPECT_EQ(result->reachable, reachable);
        EXPECT_EQ(result->success, reachable);
        // "Not reachable" is a proper answer, so it makes the probe unsuccessful without setting
        // an error.
        EXPECT_FALSE(result->error.has_value());
        EXPECT_EQ(received, request);
    }

    // The reply is well formed but of another type. This failure does carry an error, which names
    // the expected and the received type.
    auto [wrong, wrong_result] = probe([](protocol::SendStream& send) -> asio::awaitable<void> {
        const protocol::NatFilterProbeResultPayload other{true};
        co_await protocol::write_typed_message(send, MessageType::NatFilterProbeResult, other);
    });
    ASSERT_TRUE(wrong->done);
    EXPECT_EQ(wrong_result->error, "expected AnchorProbeResult, got NatFilterProbeResult");
    EXPECT_FALSE(wrong_result->success);

    auto [mute, mute_result] = probe([](protocol::SendStream&) -> asio::awaitable<void> { co_return; });
    // The limit is 20 s: at 19,999 ms the probe is still waiting, and one more millisecond ends
    // it. Silence gives the same result as an unreachable answer, with no error text.
    clock->advance(19'999ms);
    EXPECT_FALSE(mute->done);
    clock->advance(1ms);
    ASSERT_TRUE(mute->done);
    EXPECT_EQ(mute_result->reachable, false);
    EXPECT_FALSE(mute_result->success);
    EXPECT_FALSE(mute_result->error.has_value());
}

// Through the actor: the real gathering on fake links, scripted outcomes.
class ScriptedProbes : public FakeServices {
public:
    // The `connection::` qualifier is needed: the bare name would find this member function and
    // not the free function it forwards to.
    boost::asio::awaitable<std::optional<AnchorProbeData>> gather_anchor_probe_data(ConnectionManager& m) override {
        co_return co_await connection::gather_anchor_probe_data(m);
    }
};

// The streak runs 1, 0, 1, 2 over the four scripted outcomes. The success in between resets it, so
// three failures in total revoke the flag only when the last two are adjacent.
TEST_F(SelfProbeTest, AFailureSuccessFailureNeverRevokesButTwoFailuresInARowDo) {
    auto m = anchor(50);
    report(id_of(3), {id_of(500)});
    auto services = std::make_shared<ScriptedProbes>();
    std::vector<bool> script{false, true, false, false};
    std::size_t next = 0;
    services->run_probe = [&](AnchorProbeData) -> asio::awaitable<AnchorProbeOutcome> {
        // at() throws once the four outcomes are used up, so a fifth probe that wrongly got this
        // far could not pass for a scripted one.
        bool ok = script.at(next++);
        co_return AnchorProbeOutcome{ok, std::nullopt, ok};
    };
    ConnHandle handle = start_connection_actor(io.get_executor(), m, services, clock);
    // Folds the three possible endings, true, false and an exception's message, into one string to
    // compare.
    auto probe_once = [&]() -> std::string {
        std::string answer;
        run([&]() -> asio::awaitable<void> {
            try {
                answer = (co_await handle.initiate_anchor_probe()) ? "true" : "false";
            } catch (const std::exception& e) {
                answer = e.what();
            }
        }());
        return answer;
    };
    EXPECT_EQ(probe_once(), "false");
    EXPECT_EQ(probe_once(), "true");
    EXPECT_EQ(probe_once(), "false");
    // value() needs the lock to be free, so this also relies on the actor holding no lock between
    // probes. The temporary guard is released at the end of the statement.
    EXPECT_TRUE(m->try_lock().value()->is_anchor->load());
    EXPECT_EQ(probe_once(), "false");
    EXPECT_FALSE(m->try_lock().value()->is_anchor->load());
    // Revoked: nothing to advertise, and the streak stays where it was.
    EXPECT_EQ(probe_once(), "No probe data available");
    EXPECT_EQ(m->try_lock().value()->probe_failures, 2);

    std::vector<std::string> texts;
    for (const auto& e : activity_log->entries()) texts.push_back(e.message);
    // The second "streak: 1" shows the reset. The fifth call, which found no probe data, leaves no
    // entry.
    EXPECT_EQ(texts, (std::vector<std::string>{"Anchor probe failed (streak: 1)",
                                               "Anchor probe succeeded — confirmed reachable",
                                               "Anchor probe failed (streak: 1)", "Anchor probe failed (streak: 2)",
                                               "Anchor status revoked (2 consecutive failures)"}));
    // Drops the test's sender to the actor, then lets the remaining work run while the locals that
    // run_probe captured by reference still exist.
    handle = ConnHandle(runtime::Sender<ConnCommand>{});
    settle();
}

}  // namespace
}  // namespace nimbrel::connection::test
