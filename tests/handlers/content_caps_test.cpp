// The content cases read their requests under their caps (also those that
// read the stream themselves), answer nothing to a request past its cap or
// one that does not parse, and hold memory for what arrives, not for what a
// peer declares.
#include <malloc.h>

#include "handlers/serving_fixture.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/handlers/replication_permits.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/replication.hpp"
#include "nimbrel/protocol/sync.hpp"
#include "nimbrel/protocol/worm.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; malloc's statistics do not see it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nimbrel::handlers::test {
namespace {

using namespace std::chrono_literals;

// Sends raw frames whose declared length is chosen apart from the bytes that follow, and checks
// the reply type, the error text or whether the handler is done. Requests that end go through
// exchange; those that must stall are opened and kept, so that the test can step the clock to one
// millisecond before a limit and then onto it. Each clock step follows a settle, which lets the
// handler reach its wait first. The memory case takes the difference of two readings of this
// function around the opening of streams, which must still be open at the end for the figure to
// mean anything.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

constexpr std::size_t k64MiB = 67'108'864;

// The replication permits are one instance for the whole process, so they are reset on both sides
// of each test: permits taken in one test would otherwise count in the next.
class ContentCapsTest : public ServingTest {
protected:
    ContentCapsTest() { ReplicationPermits::instance().reset(); }
    ~ContentCapsTest() override { ReplicationPermits::instance().reset(); }

    // The payload's JSON padded with spaces to exactly `size` bytes.
    template <class T>
    static Bytes padded(MessageType type, const T& payload, std::size_t size) {
        // Spaces after a JSON value are legal, so the padded body still parses. The size must not
        // be below the encoded length, or resize would cut the JSON instead of padding it.
        std::string body = protocol::encode_payload(payload);
        body.resize(size, ' ');
        return raw_frame(type, static_cast<std::uint32_t>(size), body);
    }
};

TEST_F(ContentCapsTest, EachCaseTakesARequestAtItsCapAndRefusesOnePast) {
    types::PostId post{};
    post.fill(1);
    protocol::WormQueryPayload worm;
    worm.worm_id.fill(2);
    struct Case {
        MessageType type;
        std::size_t cap;
        Bytes at_cap;  // the whole request at the cap (small caps), else its opening
        MessageType reply;
    };
    // The 64 MiB rows declare the full length but carry just the start of an object, which spares
    // the test from building bodies of that size.
    const std::vector<Case> cases = {
        {MessageType::BlobRequest, 4096, padded(MessageType::BlobRequest, protocol::BlobRequestPayload{}, 4096),
         MessageType::BlobResponse},
        {MessageType::PostFetchRequest, 4096,
         padded(MessageType::PostFetchRequest, protocol::PostFetchRequestPayload{post}, 4096),
         MessageType::PostFetchResponse},
        {MessageType::ManifestRefreshRequest, 1024,
         padded(MessageType::ManifestRefreshRequest, protocol::ManifestRefreshRequestPayload{}, 1024),
         MessageType::ManifestRefreshResponse},
        {MessageType::GroupKeyRequest, 4096,
         padded(MessageType::GroupKeyRequest, protocol::GroupKeyRequestPayload{}, 4096),
         MessageType::GroupKeyResponse},
        {MessageType::PullSyncRequest, k64MiB, raw_frame(MessageType::PullSyncRequest, k64MiB, "{\"follows\""),
         MessageType::PullSyncResponse},
        {MessageType::ReplicationRequest, k64MiB,
         raw_frame(MessageType::ReplicationRequest, k64MiB, "{\"post_ids\""), MessageType::ReplicationResponse},
        {MessageType::BlobHeaderRequest, k64MiB, raw_frame(MessageType::BlobHeaderRequest, k64MiB, "{\"post_id\""),
         MessageType::BlobHeaderResponse},
        {MessageType::WormQuery, k64MiB, raw_frame(MessageType::WormQuery, k64MiB, "{\"worm_id\""),
         MessageType::WormResponse},
    };
    for (const auto& c : cases) {
        const auto name = std::string(protocol::name(c.type));
        const auto at = exchange(c.at_cap, peer);
        // Splits the table by what at_cap holds: up to 4096 it is a whole request that gets its
        // reply, above that an opening whose stream ends early.
        if (c.cap <= 4096) {
            EXPECT_EQ(at.error, "") << name;
            EXPECT_EQ(at.type, c.reply) << name;
        } else {
            // Taken: the read goes on until the stream ends short of the length.
            EXPECT_EQ(at.error, protocol::kStreamEndedEarly) << name;
            EXPECT_FALSE(at.type.has_value()) << name;
        }
        // Two bytes follow a declared length of cap + 1, for example 4097. The error names the
        // size and not an early end of the stream, so the refusal comes from the length alone,
        // before the body is waited for.
        const auto past = exchange(raw_frame(c.type, static_cast<std::uint32_t>(c.cap + 1), "{}"), peer);
        EXPECT_EQ(past.error, "payload too large: " + std::to_string(c.cap + 1) + " bytes (max " +
                                  std::to_string(c.cap) + ")")
            << name;
        EXPECT_FALSE(past.type.has_value()) << name;
    }
}

TEST_F(ContentCapsTest, ASilentPullHoldsNoLockAndEndsAtItsReadLimit) {
    // Just the type byte is sent, without even a length, so the handler waits at the very start of
    // its read.
    auto silent = open(Bytes{protocol::to_byte(MessageType::PullSyncRequest)}, peer, false);
    settle();
    EXPECT_FALSE(silent.handled->done);
    // Holding the manager's lock here would let one silent peer block others for the whole limit.
    EXPECT_FALSE(manager->is_locked());
    // The limit is counted in milliseconds: at 29,999 the read is still waiting, and the next
    // millisecond ends it.
    clock->advance(std::chrono::milliseconds(kPullReadLimit.count() - 1));
    EXPECT_FALSE(silent.handled->done);
    clock->advance(std::chrono::milliseconds(1));
    const auto a = collect(silent);
    EXPECT_EQ(a.error, "pull request read timed out (30s)");
    EXPECT_FALSE(a.type.has_value());
}

TEST_F(ContentCapsTest, ABodySentShortIsGivenUpAtItsReadLimit) {
    // Each declares more than it sends and keeps the stream open: 10 s for a
    // request read under a small cap, 30 s for one under the bulk cap.
    struct Case {
        MessageType type;
        // Must be larger than the ten bytes sent below, so that 90 or 990 bytes stay outstanding
        // and the read cannot complete.
        std::uint32_t declared;
        std::chrono::seconds limit;
    };
    const std::vector<Case> cases = {
        {MessageType::PostFetchRequest, 100, 10s},
        {MessageType::GroupKeyRequest, 100, 10s},
        {MessageType::BlobHeaderRequest, 1000, 30s},
        {MessageType::WormQuery, 1000, 30s},
    };
    for (const auto& c : cases) {
        const auto name = std::string(protocol::name(c.type));
        // The same opening serves the four types, since a body that never becomes complete is not
        // parsed.
        auto slow = open(raw_frame(c.type, c.declared, "{\"post_id\""), peer, false);
        settle();
        clock->advance(c.limit - 1ms);
        EXPECT_FALSE(slow.handled->done) << name;
        clock->advance(1ms);
        const auto a = collect(slow);
        EXPECT_EQ(a.error, "request read timed out") << name;
        EXPECT_FALSE(a.type.has_value()) << name;
    }
}

TEST_F(ContentCapsTest, AReplyTheRequesterTakesNoneOfIsGivenUpAtItsWriteLimit) {
    // A 4 MiB blob asked for by a requester whose window holds 1 KiB and
    // never reads: the stream and its reply go after 30 s; a post fetch's
    // reply after 10 s.
    const std::vector<std::uint8_t> bytes(4u << 20, 0x5A);
    const auto cid = crypto::blake3_hash(bytes);
    ASSERT_TRUE(blobs->store(cid, bytes));
    // 8000 characters make the post's reply outgrow the 1 KiB window too; a short post would fit
    // and the write would not time out.
    const auto post = store_post(peer, 10, {}, std::string(8000, 'x'));
    struct Case {
        const char* what;
        Bytes request;
        std::chrono::seconds limit;
    };
    const std::vector<Case> cases = {
        {"blob", frame_of(MessageType::BlobRequest, protocol::BlobRequestPayload{cid, {}}), 30s},
        {"post", frame_of(MessageType::PostFetchRequest, protocol::PostFetchRequestPayload{post}), 10s},
    };
    for (const auto& c : cases) {
        // Unlike the stalled reads, this request is sent in full, so the time that runs out is the
        // one for writing the reply.
        auto stuck = open(c.request, peer, true, protocol::PipeOptions{1024});
        settle();
        EXPECT_FALSE(stuck.handled->done) << c.what;
        clock->advance(c.limit - 1ms);
        EXPECT_FALSE(stuck.handled->done) << c.what;
        clock->advance(1ms);
        settle();
        EXPECT_TRUE(stuck.handled->done) << c.what;
        EXPECT_EQ(stuck.handled->message(), "reply write timed out") << c.what;
    }
}

TEST_F(ContentCapsTest, ABodyThatIsNoRequestRecordGetsNoAnswer) {
    for (MessageType type : {MessageType::PullSyncRequest, MessageType::BlobRequest, MessageType::PostFetchRequest,
                             MessageType::BlobHeaderRequest, MessageType::ManifestRefreshRequest,
                             MessageType::GroupKeyRequest}) {
        // The first body is not JSON; the second is valid JSON without the fields a request needs.
        // Both declare their true length, so neither a cap nor an early end can be the cause.
        for (std::string_view body : {"not json", "{\"other\":1}"}) {
            const auto a = exchange(raw_frame(type, static_cast<std::uint32_t>(body.size()), body), peer);
            // The wording differs by type and body, so the test asks just for some error.
            EXPECT_NE(a.error, "") << protocol::name(type) << " " << body;
            EXPECT_FALSE(a.type.has_value()) << protocol::name(type) << " " << body;
        }
    }
}

TEST_F(ContentCapsTest, DeclaredLengthsAreNotHeldUntilTheirBytesArrive) {
    // Requests that declare the largest length and send ten bytes, kept open.
    const std::vector<MessageType> types = {MessageType::PullSyncRequest, MessageType::BlobHeaderRequest,
                                            MessageType::WormQuery, MessageType::ReplicationRequest};
    // Work left from the set-up has to finish before the first reading, or its allocations would
    // be counted as the stream's.
    settle();
    const std::size_t before_one = allocated_bytes();
    std::vector<OpenRequest> open_requests;
    // Each stream comes from its own node id, here 1000 and later 2000 to 2999, so no two of them
    // share a peer.
    open_requests.push_back(open(raw_frame(MessageType::PullSyncRequest, k64MiB, "0123456789"), id_of(1000), false));
    settle();
    const std::size_t one = allocated_bytes() - before_one;
    // 1 MiB is a 64th of the declared length, so a buffer reserved up front would fail this by
    // far.
    EXPECT_LT(one, 1u << 20);
    RecordProperty("one_stream_bytes", std::to_string(one));

    const std::size_t before_many = allocated_bytes();
    for (int i = 0; i < 1000; ++i) {
        // The remainder by 4 spreads the thousand streams evenly, 250 for each type.
        open_requests.push_back(open(raw_frame(types[i % types.size()], k64MiB, "0123456789"), id_of(2000 + i), false));
    }
    settle();
    const std::size_t many = allocated_bytes() - before_many;
    // The streams together declare 62.5 GiB; the bound leaves each about 52 KB, the test's own
    // side of the stream included.
    EXPECT_LT(many, 50u << 20);
    RecordProperty("thousand_streams_bytes", std::to_string(many));
    // A handler that had given up would have freed its memory and made the figures look low, so
    // each has to be still waiting.
    for (const auto& r : open_requests) EXPECT_FALSE(r.handled->done);
}

}  // namespace
}  // namespace nimbrel::handlers::test
