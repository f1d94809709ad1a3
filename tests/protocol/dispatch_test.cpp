// The two decisions every exchange makes on a type byte: the requester's
// reply check with each exchange's text, and the receiving side's choice by
// stream kind (which types are read, under which cap, and which only warn).
#include "nimbrel/protocol/reply_check.hpp"
#include "nimbrel/protocol/stream_dispatch.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/protocol/memory_pipe.hpp"
#include "nimbrel/util/error.hpp"
#include "run_async.hpp"

namespace nimbrel::protocol {
namespace {

namespace asio = boost::asio;
using test::run_async;
using Bytes = std::vector<std::uint8_t>;
using M = MessageType;

// Feeds `wire` and a finish to a pipe, runs `read`, and returns its result
// with whatever it left unread.
template <typename Read>
auto on_wire(Bytes wire, Read read) {
    // A coroutine lambda cannot have a deduced return type, so the pair is spelled out: the value
    // that read yields when awaited, taken from await_resume, and the bytes left over.
    return run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<decltype(read(std::declval<RecvStream&>()).await_resume()), Bytes>> {
        auto p = make_pipe(ex);
        co_await p.send->write_all(wire);
        // The finish is what makes read_some return 0 and end the drain loop below; with the
        // stream left open the loop would wait for more bytes.
        co_await p.send->finish();
        auto result = co_await read(*p.recv);
        Bytes rest;
        std::uint8_t chunk[256];
        while (std::size_t n = co_await p.recv->read_some(chunk)) rest.insert(rest.end(), chunk, chunk + n);
        co_return std::make_pair(std::move(result), rest);
    });
}

// Sends one type byte with a zero length through a pipe and turns the outcome of read_reply_type
// into text, so that accepted and refused replies fit the same column of a case table. The type
// returned is dropped; an exception other than Error passes through and fails the calling test.
std::string reply_error(M sent, const ReplyCheck& check) {
    try {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<M> {
            auto p = make_pipe(ex);
            const Bytes wire{to_byte(sent), 0, 0, 0, 0};
            co_await p.send->write_all(wire);
            co_await p.send->finish();
            co_return co_await read_reply_type(*p.recv, check);
        });
    } catch (const Error& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(ReplyCheck, EachExchangeFailsWithItsOwnText) {
    namespace rc = reply_checks;
    struct Case {
        ReplyCheck check;
        M sent;
        std::string outcome;
    };
    // kInitialExchange takes two types, yet its mismatch text names InitialExchange alone. The
    // forwarded, chain and blob header checks leave out the type received, so their texts have no
    // "got" part. The last row builds a check from a bare type and gets the plain "expected X, got
    // Y" form.
    const Case cases[] = {
        {rc::kPullSync, M::PullSyncResponse, "<accepted>"},
        {rc::kPullSync, M::PostFetchResponse, "expected PullSyncResponse, got PostFetchResponse"},
        {rc::kInitialExchange, M::InitialExchange, "<accepted>"},
        {rc::kInitialExchange, M::RefuseRedirect, "<accepted>"},
        {rc::kInitialExchange, M::AddressResponse, "expected InitialExchange, got AddressResponse"},
        {rc::kWorm, M::PullSyncResponse, "expected WormResponse, got PullSyncResponse"},
        {rc::kBlob, M::BlobHeaderResponse, "expected BlobResponse, got BlobHeaderResponse"},
        {rc::kRelayIntroduce, M::RefuseRedirect, "expected RelayIntroduceResult, got RefuseRedirect"},
        {rc::kRelayIntroduceForwarded, M::MeshKeepalive, "expected RelayIntroduceResult"},
        {rc::kRelayIntroduceFromChain, M::SessionRelay, "expected RelayIntroduceResult from chain"},
        {rc::kAnchorReferral, M::AnchorProbeResult, "expected AnchorReferralResponse, got AnchorProbeResult"},
        {rc::kAnchorProbe, M::AnchorReferralResponse, "expected AnchorProbeResult, got AnchorReferralResponse"},
        {rc::kAnchorProbeFromWitness, M::NatFilterProbeResult,
         "expected AnchorProbeResult from witness, got NatFilterProbeResult"},
        {rc::kNatFilterProbe, M::AnchorProbeResult, "expected NatFilterProbeResult, got AnchorProbeResult"},
        {rc::kBlobHeader, M::BlobResponse, "expected BlobHeaderResponse"},
        {rc::kSocialCheckinDirect, M::SocialAddressUpdate, "expected SocialCheckin reply, got SocialAddressUpdate"},
        {ReplyCheck{M::ReplicationResponse}, M::PullSyncResponse, "expected ReplicationResponse, got PullSyncResponse"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_error(c.sent, c.check), c.outcome) << name(c.sent);
    // A byte outside the table is the type reader's error, not a mismatch.
    try {
        run_async([](asio::any_io_executor ex) -> asio::awaitable<M> {
            auto p = make_pipe(ex);
            // 0x06 falls in the gap between 0x05 and 0x40 in the type table. No length follows it,
            // as the lookup must fail before one is needed.
            const Bytes wire{0x06};
            co_await p.send->write_all(wire);
            co_await p.send->finish();
            co_return co_await read_reply_type(*p.recv, reply_checks::kPullSync);
        });
        ADD_FAILURE() << "an unknown byte was accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown message type: 0x06");
    }
}

TEST(ReplyCheck, ReadsNothingPastTheTypeByte) {
    // A PullSyncResponse byte, a big-endian length of 2 and the body {}. Six of the seven bytes
    // must remain, because the body read that follows a type check starts at the length field.
    const auto [type, rest] = on_wire({0x41, 0, 0, 0, 2, '{', '}'},
                                      [](RecvStream& r) { return read_reply_type(r, reply_checks::kPullSync); });
    EXPECT_EQ(type, M::PullSyncResponse);
    EXPECT_EQ(rest, (Bytes{0, 0, 0, 2, '{', '}'}));
}

TEST(StreamDispatch, EachKindReadsOnlyItsOwnTypes) {
    // The eleven pushes of the one-way handler and the requests of the
    // request dispatcher, as the protocol lists them.
    const std::set<M> pushes{M::NodeListUpdate, M::ProfileUpdate, M::DeleteRecord, M::VisibilityUpdate,
                             M::SocialAddressUpdate, M::SocialDisconnectNotice, M::ManifestPush,
                             M::CircleProfileUpdate, M::AnchorRegister, M::BlobHeaderDiff,
                             M::PostDownstreamRegister};
    const std::set<M> requests{M::InitialExchange, M::AddressRequest, M::PullSyncRequest, M::WormQuery,
                               M::SocialCheckin, M::BlobRequest, M::ManifestRefreshRequest, M::GroupKeyRequest,
                               M::RelayIntroduce, M::SessionRelay, M::MeshPrefer, M::AnchorReferralRequest,
                               M::AnchorProbeRequest, M::NatFilterProbe, M::BlobHeaderRequest,
                               M::PostFetchRequest, M::TcpPunchRequest, M::ReplicationRequest};
    // Walking the whole table rather than the two sets also covers replies and unused types: each
    // row is asked for on both stream kinds, and a type in neither set must be Unexpected on both,
    // apart from the keepalive on a one-way stream.
    for (const auto& row : message_types()) {
        const auto uni = decide_stream(StreamKind::Uni, row.type);
        const auto bi = decide_stream(StreamKind::Bi, row.type);
        if (pushes.count(row.type)) {
            EXPECT_EQ(uni.action, StreamAction::ReadBody) << row.name;
            // AnchorRegister is the one push held to 4096 bytes; the other ten get the 64 MiB cap.
            EXPECT_EQ(uni.cap, row.type == M::AnchorRegister ? 4096u : kCap64MiB) << row.name;
        } else if (row.type == M::MeshKeepalive) {
            EXPECT_EQ(uni.action, StreamAction::Ignore);
        } else {
            EXPECT_EQ(uni.action, StreamAction::Unexpected) << row.name;
        }
        if (requests.count(row.type)) {
            EXPECT_EQ(bi.action, StreamAction::ReadBody) << row.name;
            // The bidirectional cap must equal the one in the type's table row. Each type in the
            // requests set needs a handler cap there, as dereferencing an empty optional is
            // undefined.
            EXPECT_EQ(bi.cap, *row.handler_cap) << row.name;
        } else {
            EXPECT_EQ(bi.action, StreamAction::Unexpected) << row.name;
        }
    }
    EXPECT_EQ(decide_stream(StreamKind::Bi, M::NatFilterProbe).cap, 256u);
    EXPECT_EQ(unexpected_type_warning(StreamKind::Uni), "Unexpected message type on uni-stream");
    EXPECT_EQ(unexpected_type_warning(StreamKind::Bi), "Unexpected message type on bi-stream");
}

TEST(StreamDispatch, ReadsTheBodyOnlyWhenTheTypeBelongsThere) {
    // One byte over the 4096 cap of AnchorRegister and far below 64 MiB, so the same frame is read
    // as a ProfileUpdate and refused as an AnchorRegister. The length bytes 00 00 10 01 in the
    // lambda below spell 4097 and must change together with this size.
    const Bytes body(4097, 'x');
    const auto framed = [&](M type) {
        Bytes wire{to_byte(type), 0x00, 0x00, 0x10, 0x01};
        wire.insert(wire.end(), body.begin(), body.end());
        return wire;
    };
    // Returns a reader bound to one stream kind, in the shape on_wire expects. The kind is copied
    // into the inner lambda, which outlives this call.
    const auto incoming = [](StreamKind kind) {
        return [kind](RecvStream& r) { return read_incoming(r, kind); };
    };
    // A push of 4097 bytes is read; a request type on a one-way stream and
    // a push on a bidirectional one leave their bodies unread.
    auto [profile, after_profile] = on_wire(framed(M::ProfileUpdate), incoming(StreamKind::Uni));
    EXPECT_EQ(profile.action, StreamAction::ReadBody);
    EXPECT_EQ(profile.body.size(), 4097u);
    EXPECT_TRUE(after_profile.empty());
    for (const auto& [type, kind] : {std::pair{M::BlobRequest, StreamKind::Uni}, std::pair{M::ProfileUpdate, StreamKind::Bi},
                                     std::pair{M::PortScanHeartbeat, StreamKind::Uni},
                                     std::pair{M::PortScanHeartbeat, StreamKind::Bi}}) {
        auto [in, rest] = on_wire(framed(type), incoming(kind));
        EXPECT_EQ(in.action, StreamAction::Unexpected) << name(type);
        EXPECT_EQ(in.body.size(), 0u);
        // Of the 4102 bytes sent, the type byte alone is consumed: 4 length bytes and 4097 of body
        // stay unread.
        EXPECT_EQ(rest.size(), 4 + body.size()) << name(type);
    }
    // A keepalive is one byte with no length field. A reader that went on to a length here would
    // hit the finish and throw an early end.
    auto [keepalive, after_keepalive] = on_wire({0xE0}, incoming(StreamKind::Uni));
    EXPECT_EQ(keepalive.action, StreamAction::Ignore);
    EXPECT_TRUE(after_keepalive.empty());
    // The handler's cap holds: the same 4097 bytes as an anchor registration.
    try {
        on_wire(framed(M::AnchorRegister), incoming(StreamKind::Uni));
        ADD_FAILURE() << "an oversized AnchorRegister was read";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "payload too large: 4097 bytes (max 4096)");
    }
}

}  // namespace
}  // namespace nimbrel::protocol
