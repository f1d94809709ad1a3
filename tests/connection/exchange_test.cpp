// The initial exchange: two nodes over real QUIC on 127.0.0.1, and each side
// against a scripted peer on an in-memory stream on the virtual clock (the
// wire bytes, the caps, refusals, the time limits and what is stored).
#include <spdlog/sinks/ringbuffer_sink.h>

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "crypto/fixtures.hpp"
#include "fixture.hpp"
#include "nimbrel/connection/initial_exchange.hpp"
#include "nimbrel/connection/neighbour_caps.hpp"
#include "nimbrel/crypto/record_signatures.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/storage/net_codec.hpp"
#include "nimbrel/transport/protocol_stream.hpp"
#include "nimbrel/transport/stream.hpp"
#include "nimbrel/types/ids.hpp"
#include "nimbrel/util/log.hpp"
#include "transport/support.hpp"

namespace nimbrel::connection::test {
namespace {

namespace tt = transport::test;
using protocol::InitialExchangePayload;
using protocol::MessageType;

// The five bytes in front of a frame body: the type, then the length with its highest byte first.
// A length of 67,108,865, or 0x04000001, becomes 04 00 00 01. Built by hand, so that a test can
// announce a length without sending such a body.
std::vector<std::uint8_t> frame_header(MessageType type, std::uint32_t length) {
    return {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

// The pointer must not be null, as rethrow_exception requires one that holds an exception. The
// assertions that use this evaluate it just when they fail, which is when an error is present.
std::string message_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Adds the ids of the two sides, a capture of the log and short ways into storage. The members are
// public because the coroutine lambdas of the derived fixtures reach them through an ExchangeTest
// pointer.
class ExchangeTest : public ConnectionTest {
public:
    NodeId ours = id_of(0xFFF);
    storage::StoragePool& db_pool() { return *pool; }
    NodeId peer = id_of(0x100);
    // Keeps the last 64 lines. Older ones fall out, so a count taken with logged covers no more
    // than those.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);

    void SetUp() override {
        // The logger is found by name and outlives the test, so the sink is added here and taken
        // out again in TearDown. Otherwise the next test would log into the sink of this one as
        // well.
        auto logger = util::logger("connection");
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        auto& sinks = util::logger("connection")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    std::size_t logged(std::string_view text) {
        std::size_t n = 0;
        // A line counts once however often the text occurs in it. The text may stand anywhere in
        // the line, so a short one can match several different messages.
        for (const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos;
        return n;
    }

    // Hard is the default and goes out as the mapping edm; Public goes out as eim. The fields not
    // set here stay absent in the record.
    ExchangeSelf self(NatType nat = NatType::Hard) {
        ExchangeSelf s;
        s.node_id = ours;
        s.nat_type = nat;
        return s;
    }

    // The wire bytes a scripted peer reads from its end of the stream.
    static asio::awaitable<std::pair<MessageType, std::string>> read_frame(protocol::RecvStream& recv) {
        auto typing = protocol::read_message_type(recv);
        MessageType type = co_await std::move(typing);
        auto reading = protocol::read_frame_body(recv, kExchangeMax);
        auto body = co_await std::move(reading);
        // The text is copied into a string of its own, because body ends with this coroutine.
        co_return std::pair{type, std::string(body.text())};
    }

    // T cannot be deduced from a lambda passed as std::function, so callers name it, as in
    // on_db<bool>. The value leaves the coroutine through an optional, which spares T a default
    // constructor. Functions that merely write return true to have a value.
    template <class T>
    T on_db(std::function<T(storage::Storage&)> fn) {
        std::optional<T> out;
        run([&]() -> asio::awaitable<void> {
            auto db = co_await pool->get();
            out = fn(*db);
        }());
        return *out;
    }
};

TEST_F(ExchangeTest, TheRecordsJsonWritesAbsentValuesAsNullAndLeavesOutOnlyTheDuplicateFlag) {
    InitialExchangePayload connecting;
    run([&]() -> asio::awaitable<void> { connecting = co_await build_exchange_payload(*pool, self()); }());
    // The whole text is compared, so key names, their order and each null are part of the check.
    // Storage is empty here, hence the empty lists and the null profile.
    EXPECT_EQ(json::write(connecting),
              R"({"n1_node_ids":[],"n2_node_ids":[],"profile":null,"deletes":[],"post_ids":[],"peer_addresses":[],)"
              R"("anchor_addr":null,"your_observed_addr":null,"nat_type":"hard","nat_mapping":"edm",)"
              R"("nat_filtering":"unknown","http_capable":false,"http_addr":null,"device_role":null,)"
              R"("cache_pressure":null})");

    // The accepting side's reply: the requester's address in brackets, and
    // the duplicate flag as the one key that appears only when set.
    ExchangeSelf s = self(NatType::Public);
    s.anchor_addr = "203.0.113.5:4433";
    s.http_capable = true;
    s.http_addr = "203.0.113.5:8080";
    s.device_role = types::DeviceRole::Persistent;
    InitialExchangePayload accepting;
    run([&]() -> asio::awaitable<void> {
        // The last two arguments are what the accepting side adds: the address it sees the
        // requester at, and the duplicate flag. The connecting side leaves both out, which gives
        // the null address and the missing key above.
        accepting = co_await build_exchange_payload(*pool, s, addr("2001:db8::7", 9000), true);
    }());
    EXPECT_EQ(json::write(accepting),
              R"({"n1_node_ids":[],"n2_node_ids":[],"profile":null,"deletes":[],"post_ids":[],"peer_addresses":[],)"
              R"("anchor_addr":"203.0.113.5:4433","your_observed_addr":"[2001:db8::7]:9000","nat_type":"public",)"
              R"("nat_mapping":"eim","nat_filtering":"unknown","http_capable":true,"http_addr":"203.0.113.5:8080",)"
              R"("device_role":"persistent","cache_pressure":null,"duplicate_active":true})");
}

TEST_F(ExchangeTest, TheSentProfileIsSanitizedAndOnlyTenRecentPeersAreListed) {
    types::PublicProfile own;
    own.node_id = ours;
    own.display_name = "Our name";
    own.bio = "Our bio";
    own.updated_at = 77;
    own.avatar_cid = types::BlobId{};
    // Both limits are tested with fifteen entries: the list inside the profile goes out whole,
    // while the separate list of peer addresses is cut to ten.
    for (int i = 1; i <= 15; ++i) own.recent_peers.push_back(id_of(i));
    on_db<bool>([&](storage::Storage& db) {
        db.store_signed_profile(own);
        for (int i = 1; i <= 15; ++i) db.upsert_peer(id_of(i), {addr("192.0.2.1", static_cast<unsigned short>(i))}, {});
        return true;
    });
    InitialExchangePayload p;
    run([&]() -> asio::awaitable<void> { p = co_await build_exchange_payload(*pool, self()); }());
    ASSERT_TRUE(p.profile.has_value());
    // Name, bio and avatar are blanked, but the time stays: the receiver needs it to tell a newer
    // profile from the one it has stored.
    EXPECT_EQ(p.profile->display_name, "");
    EXPECT_EQ(p.profile->bio, "");
    EXPECT_FALSE(p.profile->avatar_cid.has_value());
    EXPECT_EQ(p.profile->updated_at, 77u);
    EXPECT_EQ(p.profile->recent_peers, own.recent_peers);
    ASSERT_EQ(p.peer_addresses.size(), 10u);
    EXPECT_EQ(p.peer_addresses.front().n, types::id_to_hex(id_of(1)));
    EXPECT_EQ(p.peer_addresses.back().n, types::id_to_hex(id_of(10)));
    EXPECT_EQ(p.peer_addresses.back().a, std::vector<std::string>{"192.0.2.1:10"});
}

// The connecting side against a scripted peer; `answer` writes what it sends back.
struct Scripted {
    std::shared_ptr<Outcome> outcome;
    // Stays empty when the exchange throws, so a test looks at the outcome's error before it
    // dereferences this.
    std::optional<InitialExchangeOutcome> result;
    std::string request_body;
};

// Both ends run as coroutines on the same io context, joined by an in-memory pipe. The settle in
// connect lets them go as far as they can without time passing, so an exchange still open
// afterwards is waiting for its limit.
class ConnectSideTest : public ExchangeTest {
protected:
    template <class Answer>
    std::shared_ptr<Scripted> connect(Answer answer) {
        auto s = std::make_shared<Scripted>();
        auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor());
        auto far = std::make_shared<protocol::BiStream>(std::move(theirs));
        // The lambda captures nothing and gets all it needs as parameters, which are copied into
        // the coroutine frame. Captures would belong to the closure, which is gone once spawn has
        // returned while the coroutine still runs.
        s->outcome = spawn([](ExchangeTest* t, std::shared_ptr<Scripted> s, protocol::BiStream stream,
                              std::shared_ptr<runtime::VirtualClock> clock) -> asio::awaitable<void> {
            s->result = co_await initial_exchange_connect_on(*clock, std::move(stream), t->db_pool(), t->peer, t->self());
        }(this, s, std::move(mine), clock));
        spawn([](std::shared_ptr<protocol::BiStream> far, std::shared_ptr<Scripted> s,
                 Answer answer) -> asio::awaitable<void> {
            // The request is read in full before the answer is written, so even a peer that
            // answers nothing has taken the request in.
            auto frame = co_await read_frame(*far->recv);
            EXPECT_EQ(frame.first, MessageType::InitialExchange);
            s->request_body = frame.second;
            co_await answer(*far->send);
            // Kept open: the scripted peer goes quiet rather than resetting.
            co_await runtime::system_clock()->sleep_until(runtime::Clock::Instant::max());
        }(far, s, std::move(answer)));
        settle();
        return s;
    }
};

TEST_F(ConnectSideTest, ARefusalYieldsItsRedirectAsSentAndStoresNothing) {
    for (bool with_redirect : {false, true}) {
        protocol::RefuseRedirectPayload refusal{"slots full", std::nullopt};
        if (with_redirect) refusal.redirect = types::PeerWithAddress{types::id_to_hex(id_of(7)), {"192.0.2.9:1"}};
        auto s = connect([refusal](protocol::SendStream& send) -> asio::awaitable<void> {
            co_await protocol::write_typed_message(send, MessageType::RefuseRedirect, refusal);
        });
        ASSERT_TRUE(s->outcome->done);
        ASSERT_FALSE(s->outcome->error) << message_of(s->outcome->error);
        EXPECT_EQ(*s->result, InitialExchangeOutcome(ExchangeRefused{refusal.redirect})) << with_redirect;
        // The connecting side never sets the duplicate flag, and an unset flag leaves no key in
        // the request.
        EXPECT_EQ(s->request_body.find("duplicate_active"), std::string::npos);
    }
    // The redirect is handed to the caller as it came. Its node, id_of(7), gets no row in storage.
    EXPECT_FALSE(on_db<bool>([&](storage::Storage& db) { return db.get_peer_record(id_of(7)).has_value(); }));
}

TEST_F(ConnectSideTest, AnAnswerOfAnotherTypeFailsWithItsNameAndStoresNothing) {
    auto s = connect([](protocol::SendStream& send) -> asio::awaitable<void> {
        InitialExchangePayload record;
        // A record with this address would give the peer a row if it were processed, so the
        // missing row below shows that the wrong type stopped it before storage.
        record.anchor_addr = "192.0.2.1:5";
        co_await protocol::write_typed_message(send, MessageType::AddressResponse, record);
    });
    ASSERT_TRUE(s->outcome->done);
    EXPECT_EQ(s->outcome->message(), "expected InitialExchange, got AddressResponse");
    EXPECT_FALSE(on_db<bool>([&](storage::Storage& db) { return db.get_peer_record(peer).has_value(); }));
}

TEST_F(ConnectSideTest, TheDuplicateFlagIsReportedLoggedAndTheRecordStillStored) {
    for (std::optional<bool> flag : {std::optional<bool>{}, std::optional<bool>{false}, std::optional<bool>{true}}) {
        // The sink gathers lines over all three rounds, so the count before the round is
        // subtracted from the one after it.
        const auto before = logged("Anchor reports duplicate identity active on network");
        auto s = connect([flag](protocol::SendStream& send) -> asio::awaitable<void> {
            InitialExchangePayload record;
            record.anchor_addr = "192.0.2.1:5";
            record.duplicate_active = flag;
            co_await protocol::write_typed_message(send, MessageType::InitialExchange, record);
        });
        ASSERT_TRUE(s->outcome->done);
        ASSERT_FALSE(s->outcome->error) << message_of(s->outcome->error);
        // A missing flag and an explicit false mean the same: both yield ExchangeAccepted{false}
        // and no log line.
        const bool dup = flag.value_or(false);
        EXPECT_EQ(*s->result, InitialExchangeOutcome(ExchangeAccepted{dup}));
        EXPECT_EQ(logged("Anchor reports duplicate identity active on network") - before, dup ? 1u : 0u);
    }
    EXPECT_TRUE(on_db<bool>([&](storage::Storage& db) { return db.get_peer_record(peer).has_value(); }));
}

TEST_F(ConnectSideTest, AMutePeerFailsTheCallAfterTenSecondsWithTheWarningLoggedOnce) {
    auto s = connect([](protocol::SendStream&) -> asio::awaitable<void> { co_return; });
    EXPECT_FALSE(s->outcome->done);
    // One millisecond short of 10 s the call still waits, and the next one ends it, which pins the
    // limit from both sides.
    clock->advance(9'999ms);
    EXPECT_FALSE(s->outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(s->outcome->done);
    EXPECT_EQ(s->outcome->message(), "initial exchange timed out");
    EXPECT_EQ(logged("Initial exchange timed out (10s) peer=" + types::id_to_hex(peer)), 1u);
}

// A peer that never takes the request in (its flow-control window stays
// shut) holds the caller no longer than one that never answers.
TEST_F(ConnectSideTest, ARequestThePeerNeverReadsEndsAtTheSameLimit) {
    protocol::PipeOptions shut;
    // The pipe holds 16 bytes and the request is several hundred, so the write itself suspends.
    // The far end stays in scope unread: the stream is neither closed nor drained, and just the
    // limit can end the call.
    shut.capacity = 16;
    auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor(), shut);
    auto outcome = spawn([](ExchangeTest* t, protocol::BiStream stream,
                            std::shared_ptr<runtime::VirtualClock> clock) -> asio::awaitable<void> {
        co_await initial_exchange_connect_on(*clock, std::move(stream), t->db_pool(), t->peer, t->self());
    }(this, std::move(mine), clock));
    settle();
    clock->advance(9'999ms);
    EXPECT_FALSE(outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->message(), "initial exchange timed out");
}

TEST_F(ConnectSideTest, AnAnswerLengthAboveSixtyFourMebibytesIsRefusedBeforeItsBody) {
    auto s = connect([](protocol::SendStream& send) -> asio::awaitable<void> {
        // 67,108,865 is 64 times 1,048,576 plus 1, one byte above the cap. No body follows and the
        // clock stands still, so the failure can come from the length alone.
        auto header = frame_header(MessageType::InitialExchange, 67'108'865);
        co_await send.write_all(header);
    });
    ASSERT_TRUE(s->outcome->done);
    EXPECT_EQ(s->outcome->message(), "payload too large: 67108865 bytes (max 67108864)");
}

// The accepting side on an in-memory stream; the test plays the requester.
class AcceptSideTest : public ExchangeTest {
protected:
    // Held by the fixture so that the requester's end stays open after accept has returned. A
    // second accept in the same test replaces it with the end of a new pipe.
    protocol::BiStream requester;
    // The accepting call begins behind the message type, which its caller has already read from
    // the stream. The tests therefore write the length and the body, without the type byte.
    std::shared_ptr<Outcome> accept(std::optional<SocketAddr> remote = std::nullopt, bool duplicate = false) {
        auto [mine, theirs] = protocol::make_duplex_pipe(io.get_executor());
        requester = std::move(theirs);
        return spawn([](ExchangeTest* t, protocol::BiStream stream, std::optional<SocketAddr> remote, bool dup,
                        std::shared_ptr<runtime::VirtualClock> clock) -> asio::awaitable<void> {
            co_await initial_exchange_accept(*clock, std::move(stream), t->db_pool(), t->peer, remote, t->self(), dup);
        }(this, std::move(mine), remote, duplicate, clock));
    }
    // Gives the size of the reply's body, or nothing when no complete reply is there. The type
    // byte is read with read_some, because an end of stream is then a plain 0 and not an
    // exception.
    std::optional<std::size_t> reply_size() {
        std::optional<std::size_t> size;
        spawn([](protocol::RecvStream& recv, std::optional<std::size_t>& size) -> asio::awaitable<void> {
            std::array<std::uint8_t, 1> byte{};
            auto n = co_await recv.read_some(byte);
            if (n == 0) co_return;
            auto body = co_await protocol::read_frame_body(recv, kExchangeMax);
            size = body.size();
        }(*requester.recv, size));
        settle();
        return size;
    }
};

TEST_F(AcceptSideTest, AMuteRequesterIsLetGoAfterTenSeconds) {
    auto outcome = accept();
    // Two bytes of the length, then nothing.
    std::vector<std::uint8_t> part{0, 0};
    run([&]() -> asio::awaitable<void> { co_await requester.send->write_all(part); }());
    EXPECT_FALSE(outcome->done);
    clock->advance(9'999ms);
    EXPECT_FALSE(outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->message(), "initial exchange timed out");
    EXPECT_EQ(clock->sleepers(), 0u);  // nothing of the call is left waiting
}

TEST_F(AcceptSideTest, TheRequestLengthCapHoldsAtSixtyFourMebibytesExactly) {
    // One above: refused before the body, and no reply.
    auto over = accept();
    auto header = frame_header(MessageType::InitialExchange, 67'108'865);
    // The type byte is cut off the header, leaving the four bytes of the length.
    std::vector<std::uint8_t> length(header.begin() + 1, header.end());
    run([&]() -> asio::awaitable<void> { co_await requester.send->write_all(length); }());
    ASSERT_TRUE(over->done);
    EXPECT_EQ(over->message(), "payload too large: 67108865 bytes (max 67108864)");
    requester.send->reset(0);
    EXPECT_FALSE(reply_size().has_value());

    // Exactly the cap: a record padded with whitespace to 64 MiB is read and answered.
    auto at = accept();
    std::string body = json::write(InitialExchangePayload{});
    // JSON allows whitespace after the value, so the padded text is still a valid record. Its size
    // is exactly the cap, 67,108,864 bytes, which must be let through.
    body.resize(kExchangeMax, ' ');
    header = frame_header(MessageType::InitialExchange, static_cast<std::uint32_t>(kExchangeMax));
    std::vector<std::uint8_t> bytes(header.begin() + 1, header.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    // This write ends because the accepting side reads at the same time, both being driven by the
    // same run.
    run([&]() -> asio::awaitable<void> { co_await requester.send->write_all(bytes); }());
    ASSERT_TRUE(at->done);
    EXPECT_FALSE(at->error) << at->message();
    EXPECT_TRUE(reply_size().has_value());
}

TEST_F(AcceptSideTest, AnEmptyBodyFailsWithoutAReply) {
    auto outcome = accept();
    // A length of zero is a complete frame with an empty body. Empty text is not a JSON value, so
    // the failure comes at once and not from the time limit. Its wording is left open.
    std::vector<std::uint8_t> zero{0, 0, 0, 0};
    run([&]() -> asio::awaitable<void> { co_await requester.send->write_all(zero); }());
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->error);
    requester.send->reset(0);
    EXPECT_FALSE(reply_size().has_value());
}

// What a peer's record leaves in storage, row by row.
class ProcessTest : public ExchangeTest {
protected:
    // Leaves out the stream and the framing and gives the record straight to the storing step, as
    // if peer had sent it to ours.
    void process(const InitialExchangePayload& record) {
        run([&]() -> asio::awaitable<void> { co_await process_exchange_payload(*pool, ours, peer, record); }());
    }
    // The row itself is expected to exist. An empty result therefore means that the column is
    // NULL, not that the peer is unknown.
    std::optional<std::string> text_cell(const char* sql, const NodeId& key) {
        return on_db<std::optional<std::string>>([&](storage::Storage& db) {
            auto st = db.db().prepare(sql);
            st.bind(1, key);
            EXPECT_TRUE(st.step()) << sql;
            return st.opt_text(0);
        });
    }
    // Reads the first column of the first row as an integer. It also serves for a single cell,
    // such as the cache pressure of the one peer stored.
    std::int64_t count(const std::string& sql) {
        return on_db<std::int64_t>([&](storage::Storage& db) {
            auto st = db.db().prepare(sql);
            st.step();
            return st.int64(0);
        });
    }
};

TEST_F(ProcessTest, RingsLeaveOutOurIdAndAreCappedToTheLastIdsSent) {
    InitialExchangePayload record;
    // Of the three ids ours is filtered out and two remain. The sender's own id is kept, as the
    // log line with raw=3 and stored=2 confirms.
    record.n1_node_ids = {id_of(1), ours, peer};
    // Five more than the cap of 10,000. The front of the list is what gets cut, so the first id
    // still stored is 0x2000 + 5.
    for (int i = 0; i < 10'005; ++i) record.n2_node_ids.push_back(id_of(0x2000 + i));
    process(record);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n2"), 2);
    EXPECT_EQ(logged("Stored peer N1 as our N2 (filtered self) peer=" + types::id_to_hex(peer) + " raw=3 stored=2"),
              1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n3"), 10'000);
    const auto first_kept = types::id_to_hex(id_of(0x2000 + 5));
    // SQLite's hex() writes capital letters while id_to_hex writes small ones, so the column is
    // lowered before the comparison.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n3 WHERE lower(hex(reachable_node_id)) = '" + first_kept + "'"),
              1);

    // An empty list removes every report of the peer.
    process(InitialExchangePayload{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM reachable_n2"), 0);
    // The text names neither the ring nor the peer, so it matches two lines, one for each of the
    // two emptied rings.
    EXPECT_EQ(logged("raw=0 stored=0"), 2u);
}

TEST_F(ProcessTest, OnlyThePeersOwnProfileIsStoredAndItsBroadcastFormKeepsTheStoredName) {
    types::PublicProfile stored;
    stored.node_id = peer;
    stored.display_name = "Known name";
    stored.bio = "Known bio";
    stored.updated_at = 10;
    on_db<bool>([&](storage::Storage& db) { return db.store_signed_profile(stored); });

    InitialExchangePayload record;
    // The broadcast form has lost the name and the bio. Its later time, 20 against 10, gets the
    // update taken, yet the blank texts must not overwrite the stored ones.
    record.profile = types::sanitized_for_network_broadcast(stored);
    record.profile->updated_at = 20;
    record.profile->recent_peers = {id_of(3)};
    process(record);
    auto got = on_db<std::optional<types::PublicProfile>>([&](storage::Storage& db) { return db.get_profile(peer); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->display_name, "Known name");
    EXPECT_EQ(got->bio, "Known bio");
    EXPECT_EQ(got->updated_at, 20u);
    EXPECT_EQ(got->recent_peers, std::vector<NodeId>{id_of(3)});

    // A profile named for another node is not taken on this peer's word.
    record.profile->node_id = id_of(9);
    process(record);
    EXPECT_FALSE(on_db<bool>([&](storage::Storage& db) { return db.get_profile(id_of(9)).has_value(); }));
}

TEST_F(ProcessTest, OnlyCorrectlySignedDeletesAreStoredAndTheyRemoveOnlyTheirAuthorsPost) {
    const auto author = fixtures::identity(5);
    const types::PostId post = fixtures::key_of(0x22);
    const types::PostId other = fixtures::key_of(0x23);
    on_db<bool>([&](storage::Storage& db) {
        db.store_post(post, types::Post{author.id, "hello", {}, 1});
        db.store_post(other, types::Post{author.id, "kept", {}, 1});
        return true;
    });
    auto sig = crypto::sign_delete(author.seed, post);
    types::DeleteRecord good{post, author.id, 5, {sig.begin(), sig.end()}};
    // Two ways to fail, both aimed at the post that must stay: a signature one byte short, and one
    // made with another key than that of the author named.
    types::DeleteRecord short_sig{other, author.id, 5, {sig.begin(), sig.end() - 1}};
    types::DeleteRecord wrong_key{other, fixtures::identity(6).id, 5, {sig.begin(), sig.end()}};
    InitialExchangePayload record;
    // The bad records come first, so this also shows that a rejected one is skipped without ending
    // the work on the rest.
    record.deletes = {short_sig, wrong_key, good};
    process(record);
    auto ids = on_db<std::vector<types::PostId>>([&](storage::Storage& db) { return db.list_post_ids(); });
    EXPECT_EQ(ids, std::vector<types::PostId>{other});
    // Rejected deletes leave no row, so the one row belongs to the good one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_posts"), 1);
}

// Deletes of posts never held still leave a row each: one record may add
// only so many, and they are stored apart from the rest of the record.
TEST_F(ProcessTest, DeletesAreCappedPerRecordAndStoredInBatches) {
    const auto author = fixtures::identity(5);
    const types::PostId held = fixtures::key_of(0x22);
    on_db<bool>([&](storage::Storage& db) { return db.store_post(held, types::Post{author.id, "hello", {}, 1}); });
    InitialExchangePayload record;
    for (std::size_t i = 0; i < kExchangeMaxDeletes + 50; ++i) {
        types::PostId post{};
        // The counter is spread over two bytes, high byte first, to give each record its own post:
        // 300 becomes 01 2C. Equal ids would share a row and spoil the count.
        post[0] = static_cast<std::uint8_t>(i >> 8);
        post[1] = static_cast<std::uint8_t>(i);
        post[2] = 0x77;
        const auto sig = crypto::sign_delete(author.seed, post);
        record.deletes.push_back({post, author.id, 5, {sig.begin(), sig.end()}});
    }
    // The one for the held post comes within the cap, a bad one too.
    const auto sig = crypto::sign_delete(author.seed, held);
    // Both changed records stand well inside the cap, so what happens to them depends on their
    // signatures and not on their place.
    record.deletes[7] = {held, author.id, 5, {sig.begin(), sig.end()}};
    // One flipped bit in the last byte spoils the signature and leaves its length as it was.
    record.deletes[8].signature.back() ^= 1;
    process(record);
    // The 50 records beyond the cap leave no row, though they are signed correctly. The spoiled
    // one still uses up a place within the cap, since no later record moves up for it: hence the
    // cap less one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_posts"), static_cast<std::int64_t>(kExchangeMaxDeletes - 1));
    EXPECT_TRUE(on_db<std::vector<types::PostId>>([&](storage::Storage& db) { return db.list_post_ids(); }).empty());
}

// What a peer reports of third nodes: it may add to a known node's
// addresses, never replace them, and may add only so many rows over time.
TEST_F(ProcessTest, ReportedAddressesMergeIntoKnownNodesAndNewRowsAreCappedPerReporter) {
    const NodeId known = id_of(0x500);
    on_db<bool>([&](storage::Storage& db) {
        db.upsert_peer(known, {addr("198.51.100.1", 1), addr("198.51.100.2", 2)}, std::nullopt);
        return true;
    });
    InitialExchangePayload record;
    record.peer_addresses.push_back({types::id_to_hex(known), {"203.0.113.9:9"}});
    process(record);
    auto rec = on_db<std::optional<types::PeerRecord>>([&](storage::Storage& db) { return db.get_peer_record(known); });
    ASSERT_TRUE(rec);
    // The reported address is added behind the two already known, whose order does not change.
    EXPECT_EQ(rec->addresses, (std::vector<SocketAddr>{addr("198.51.100.1", 1), addr("198.51.100.2", 2),
                                                       addr("203.0.113.9", 9)}));

    // 300 records of 10 fresh nodes each: the reporter adds at most its share.
    for (int r = 0; r < 30; ++r) {
        InitialExchangePayload fresh;
        for (int i = 0; i < 10; ++i) {
            // The ids run from 0x1000 to 0x1000 + 299 without repeating, so each entry asks for a
            // new row. At ten per record the cap on a single record does not interfere with the
            // one on the reporter.
            fresh.peer_addresses.push_back({types::id_to_hex(id_of(0x1000 + r * 10 + i)), {"192.0.2.1:1"}});
        }
        process(fresh);
    }
    // The 1 is the known node, which had its row before and does not use up the reporter's share.
    // The share is counted over all the records together, not afresh for each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM peers"), static_cast<std::int64_t>(1 + kMaxPeersAddedPerReporter));
}

// Texts a peer sends about itself or us are kept only when they are what
// they claim to be.
TEST_F(ProcessTest, ObservedAndHttpAddressesAndTheRoleAreKeptOnlyWhenTheyParse) {
    InitialExchangePayload record;
    record.anchor_addr = "192.0.2.7:4433";  // gives the peer its row
    record.http_capable = true;
    // The address is dropped as unreadable, yet the flag beside it is kept: the result is true
    // with no address.
    record.http_addr = std::string(100'000, 'x');
    record.device_role = "persistent\nFAKE LOG LINE";
    // The text begins with a valid address, but it counts just when the whole of it parses.
    // Otherwise the line break would carry a made-up line into our log.
    record.your_observed_addr = "1.2.3.4:5\nFAKE LOG LINE";
    process(record);
    auto http = on_db<std::pair<bool, std::optional<std::string>>>(
        [&](storage::Storage& db) { return db.get_peer_http_info(peer); });
    EXPECT_EQ(http, (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
    EXPECT_EQ(text_cell("SELECT device_role FROM peers WHERE node_id = ?1", peer), std::nullopt);
    EXPECT_EQ(logged("FAKE LOG LINE"), 0u);
    EXPECT_EQ(logged("Peer reports our address"), 0u);

    // An address in IPv4-mapped form is accepted. The check asks whether one is stored, not how it
    // is written.
    record.http_addr = "[::ffff:192.0.2.8]:80";
    record.device_role = "available";
    record.your_observed_addr = "198.51.100.4:5000";
    process(record);
    http = on_db<std::pair<bool, std::optional<std::string>>>(
        [&](storage::Storage& db) { return db.get_peer_http_info(peer); });
    EXPECT_TRUE(http.second.has_value());
    EXPECT_EQ(text_cell("SELECT device_role FROM peers WHERE node_id = ?1", peer), "available");
    EXPECT_EQ(logged("Peer reports our address as observed_addr=198.51.100.4:5000"), 1u);
}

TEST_F(ProcessTest, PeerAddressesAreParsedAndCappedAndReplicasRecordedOnlyForPostsWeHold) {
    const types::PostId held = fixtures::key_of(0x31);
    on_db<bool>([&](storage::Storage& db) { return db.store_post(held, types::Post{id_of(2), "x", {}, 1}); });
    InitialExchangePayload record;
    // A node id is written with 64 hex digits, and this text has 63.
    record.peer_addresses.push_back({std::string(63, 'a'), {"192.0.2.1:1"}});         // id too short
    record.peer_addresses.push_back({types::id_to_hex(id_of(40)), {"not an address"}});  // nothing left
    std::vector<std::string> many;
    for (int p = 1; p <= 20; ++p) many.push_back("192.0.2.2:" + std::to_string(p));
    // The junk goes in second place, among the usable addresses. It is skipped without using up a
    // place, so the 16 kept are those with ports 1 to 16.
    many.insert(many.begin() + 1, "junk");
    record.peer_addresses.push_back({types::id_to_hex(id_of(41)), many});
    for (int i = 0; i < 15; ++i) record.peer_addresses.push_back({types::id_to_hex(id_of(50 + i)), {"[2001:db8::1]:7"}});
    record.post_ids = {fixtures::key_of(0x30), held};
    process(record);

    // The two unusable entries do not count towards the ten either: id_of(41) takes the first
    // place, and id_of(50) to id_of(58) take the other nine. The next one, id_of(59), is the first
    // left out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM peers"), 10);  // id_of(41) and the first 9 of the 15
    auto rec = on_db<std::optional<types::PeerRecord>>([&](storage::Storage& db) { return db.get_peer_record(id_of(41)); });
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->addresses.size(), kExchangeMaxAddressesPerPeer);
    EXPECT_EQ(rec->addresses.front(), addr("192.0.2.2", 1));
    EXPECT_EQ(rec->addresses.back(), addr("192.0.2.2", 16));
    EXPECT_FALSE(on_db<bool>([&](storage::Storage& db) { return db.get_peer_record(id_of(59)).has_value(); }));
    // Of the two posts listed just the held one gets a replica row. The other stands first in the
    // list, so skipping it must not end the loop.
    EXPECT_EQ(count("SELECT COUNT(*) FROM post_replicas"), 1);
}

TEST_F(ProcessTest, NatHttpAndRoleFollowTheTextTableOnceThePeerHasARow) {
    // Without a row nothing sticks, though the lines are logged.
    InitialExchangePayload record;
    // The capital letter is deliberate for the table lookup: names match in small letters alone,
    // so this is stored as unknown, while edm beside it is recognised.
    record.nat_type = "Hard";
    record.nat_mapping = "edm";
    record.http_capable = true;
    record.cache_pressure = 3;
    process(record);
    EXPECT_EQ(logged("Stored peer NAT type"), 1u);
    EXPECT_FALSE(on_db<bool>([&](storage::Storage& db) { return db.get_peer_record(peer).has_value(); }));

    // The anchor address is what creates the peer's row. The rest of the same record then has a
    // row to be written to, so everything else can stay as it was sent the first time.
    record.anchor_addr = "[2001:db8::5]:4433";
    process(record);
    EXPECT_EQ(text_cell("SELECT nat_type FROM peers WHERE node_id = ?1", peer), "unknown");
    EXPECT_EQ(text_cell("SELECT nat_mapping FROM peers WHERE node_id = ?1", peer), "edm");
    EXPECT_EQ(text_cell("SELECT nat_filtering FROM peers WHERE node_id = ?1", peer), "unknown");
    EXPECT_EQ(text_cell("SELECT device_role FROM peers WHERE node_id = ?1", peer), std::nullopt);
    EXPECT_EQ(count("SELECT cache_pressure FROM peers"), 3);
    auto http = on_db<std::pair<bool, std::optional<std::string>>>(
        [&](storage::Storage& db) { return db.get_peer_http_info(peer); });
    EXPECT_EQ(http, (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
    auto rec = on_db<std::optional<types::PeerRecord>>([&](storage::Storage& db) { return db.get_peer_record(peer); });
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->addresses, std::vector<SocketAddr>{addr("2001:db8::5", 4433)});
    EXPECT_EQ(count("SELECT COUNT(*) FROM known_anchors"), 1);

    // A false flag writes nothing: the stored one stays.
    record.http_capable = false;
    // The address is ignored together with the false flag: no address was stored before, and none
    // is stored now.
    record.http_addr = "192.0.2.1:80";
    process(record);
    http = on_db<std::pair<bool, std::optional<std::string>>>(
        [&](storage::Storage& db) { return db.get_peer_http_info(peer); });
    EXPECT_EQ(http.first, true);
    EXPECT_EQ(http.second, std::nullopt);
}

// A peer that grants no stream at all (it allows none open) but answers
// every PING: the exchange is given up at its limit, not waited on forever.
TEST(ExchangeQuic, APeerThatGrantsNoStreamIsGivenUpAtTheLimit) {
    tt::Pool pool;
    // The clock has an io context of its own, apart from the pool on whose threads the exchange
    // runs. This thread is left free to watch the exchange and move the time.
    asio::io_context clock_io;
    auto clock = std::make_shared<runtime::VirtualClock>(clock_io);
    auto stingy = tt::loopback_config();
    // QUIC lets a receiver limit how many streams the other side may open. At 0 the connection is
    // made as usual, but the dialling side waits for a stream that is never granted.
    stingy.max_concurrent_bidi_streams = 0;
    auto a = transport::Endpoint::bind(pool.io.get_executor(), tt::loopback_config());
    auto b = transport::Endpoint::bind(pool.io.get_executor(), stingy);
    transport::Connection conn, far;
    pool.run([&]() -> asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Connecting and accepting have to run at the same time, as the handshake needs both ends.
        // Both connections are then stored outside the coroutine, which keeps them open for the
        // rest of the test.
        auto [c, s] = co_await (a.connect(tt::addr_of(b)) && tt::accept_one(b));
        conn = c;
        far = s;
    }());
    storage::testing::TempDb db;
    auto storage = storage::StoragePool::open(db.path());
    ExchangeSelf self;
    self.node_id = a.node_id();
    auto exchange = asio::co_spawn(pool.io, initial_exchange_connect(*clock, conn, *storage, b.node_id(), self),
                                   asio::use_future);
    // Waits in real time, up to about 5 s, until the exchange has set its limit on the clock.
    // Advancing earlier would move the time before the limit is set; it would then fall due 10 s
    // later still, and never be reached.
    for (int i = 0; i < 5'000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->sleepers(), 1u) << "the exchange waits on no limit";
    clock->advance(10s);
    // This wait is in real time and has an end, so an exchange that hangs fails the test instead
    // of blocking it.
    ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready);
    try {
        exchange.get();
        ADD_FAILURE() << "the exchange succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "initial exchange timed out");
    }
    pool.run(a.close());
    pool.run(b.close());
}

// Two nodes over real QUIC: each side's rows about the other after one
// exchange in each direction.
TEST(ExchangeQuic, BothDirectionsStoreThePeersRecord) {
    tt::Pair net;
    storage::testing::TempDb db_a, db_b;
    auto pool_a = storage::StoragePool::open(db_a.path());
    auto pool_b = storage::StoragePool::open(db_b.path());
    const NodeId a = net.a.node_id();
    const NodeId b = net.b.node_id();
    auto clock = runtime::system_clock();

    auto seed = [](storage::StoragePool& pool, const NodeId& self_id, const NodeId& other,
                   const char* name) -> asio::awaitable<void> {
        auto db = co_await pool.get();
        types::PublicProfile profile;
        profile.node_id = self_id;
        profile.display_name = name;
        profile.updated_at = 5;
        profile.recent_peers = {id_of(1)};
        db->store_signed_profile(profile);
        // Gives the recent peer named in the profile an address.
        db->upsert_peer(id_of(1), {addr("192.0.2.1", 1)}, {});
        db->set_peer_n1(id_of(1), {id_of(2), other});  // our N2 share: id_of(2) and the other node
    };
    net.pool.run(seed(*pool_a, a, b, "A"));
    net.pool.run(seed(*pool_b, b, a, "B"));

    // A always says the same of itself, and so does B, whichever side dials.
    const ExchangeSelf self_a{a, "127.0.0.1:4433", std::nullopt, NatType::Hard, false, types::DeviceRole::Available,
                              std::nullopt};
    const ExchangeSelf self_b{b, "127.0.0.1:5544", "127.0.0.1:8080", NatType::Public, true, std::nullopt, std::nullopt};
    // The second round swaps the roles on the same connection and writes the same rows again. The
    // checks stay the same, so a record must be stored alike whether it came as the request or as
    // the reply.
    for (bool a_connects : {true, false}) {
        auto& conn = a_connects ? net.client : net.server;
        auto& far = a_connects ? net.server : net.client;
        auto& dialler_pool = a_connects ? *pool_a : *pool_b;
        auto& acceptor_pool = a_connects ? *pool_b : *pool_a;
        const NodeId dialler = a_connects ? a : b;
        const NodeId acceptor = a_connects ? b : a;
        const ExchangeSelf dial_self = a_connects ? self_a : self_b;
        const ExchangeSelf accept_self = a_connects ? self_b : self_a;
        // The two lambdas have names because their coroutines read the captured references while
        // they run: the closures must outlive the await further down.
        auto dial = [&]() -> asio::awaitable<InitialExchangeOutcome> {
            co_return co_await initial_exchange_connect(*clock, conn, dialler_pool, acceptor, dial_self);
        };
        auto serve = [&]() -> asio::awaitable<void> {
            auto stream = transport::to_protocol(co_await far.accept_bi());
            // The type byte has to be taken off the stream first, as initial_exchange_accept goes
            // on with the length.
            auto type = co_await protocol::read_message_type(*stream.recv);
            EXPECT_EQ(type, MessageType::InitialExchange);
            co_await initial_exchange_accept(*clock, std::move(stream), acceptor_pool, dialler,
                                             addr("127.0.0.1", 1234), accept_self, false);
        };
        auto both = net.pool.run([&]() -> asio::awaitable<InitialExchangeOutcome> {
            using namespace boost::asio::experimental::awaitable_operators;
            // Neither half can finish alone: the dialler waits for a reply that serve writes. If
            // one of them throws, the operator cancels the other. As serve returns nothing, the
            // combined result is the dialler's outcome.
            auto r = co_await (dial() && serve());
            co_return r;
        }());
        EXPECT_EQ(both, InitialExchangeOutcome(ExchangeAccepted{false}));

        auto check = [&](storage::StoragePool& pool, const NodeId& other, bool other_is_a) -> asio::awaitable<void> {
            auto db = co_await pool.get();
            // The other's N2 share was id_of(2) and this node: only id_of(2) is kept as our N3.
            auto st = db->db().prepare("SELECT reachable_node_id FROM reachable_n3 WHERE reporter_node_id = ?1");
            st.bind(1, other);
            // One step that finds a row and a second that finds none: exactly one id is stored for
            // this reporter.
            EXPECT_TRUE(st.step());
            EXPECT_FALSE(st.step());
            auto profile = db->get_profile(other);
            EXPECT_TRUE(profile.has_value());
            // The ASSERT macros leave by a plain return, which a coroutine does not allow. EXPECT
            // goes on after a failure, so the dereference needs this test of its own.
            if (profile) {
                EXPECT_EQ(profile->display_name, "");  // broadcast form, nothing known before
                EXPECT_EQ(profile->recent_peers, std::vector<NodeId>{id_of(1)});
            }
            auto rec = db->get_peer_record(other);
            EXPECT_TRUE(rec.has_value());
            if (rec) {
                // The stored address is the one the node gives as its anchor address, with port
                // 4433 or 5544. The remote address passed to the accepting side, with port 1234,
                // does not appear.
                EXPECT_EQ(rec->addresses, std::vector<SocketAddr>{addr("127.0.0.1", other_is_a ? 4433 : 5544)});
            }
            // The mapping is derived from the NAT type the node sent: Hard gives Edm for A, and
            // Public gives Eim for B.
            EXPECT_EQ(db->get_peer_nat_type(other), other_is_a ? NatType::Hard : NatType::Public);
            EXPECT_EQ(db->get_peer_nat_profile(other).mapping, other_is_a ? NatMapping::Edm : NatMapping::Eim);
            EXPECT_EQ(db->get_peer_device_role(other),
                      other_is_a ? std::optional<std::string>("available") : std::nullopt);
            EXPECT_EQ(db->get_peer_http_info(other).second,
                      other_is_a ? std::nullopt : std::optional<std::string>("127.0.0.1:8080"));
        };
        // The pools are crossed: what A sent is looked up in B's storage, and the other way round.
        net.pool.run(check(*pool_b, a, true));
        net.pool.run(check(*pool_a, b, false));
    }
}

}  // namespace
}  // namespace nimbrel::connection::test
