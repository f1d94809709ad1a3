// The manifest refresh against real holders over QUIC on 127.0.0.x, the
// virtual clock: a real holder node that has a newer manifest, whose reply
// is stored whole and pushed to every holder (the upstream too), each
// recorded as sent to; and a scripted holder whose replies the test writes
// byte for byte: no update, a failing signature, an older manifest, another
// author's, another message type, an oversized length. Only the first
// holder is asked; a file without holders asks no one.
#include "nimbrel/node/manifest_refresh.hpp"

#include <sodium.h>

#include "nimbrel/connection/stream_handler.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/network/inbound.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/frame.hpp"
#include "nimbrel/protocol/payload.hpp"
#include "nimbrel/transport/keys.hpp"
#include "node/upkeep/upkeep_fixture.hpp"

namespace nimbrel::node::test {
namespace {

using protocol::MessageType;

// Answers every manifest refresh request with the bytes the test set.
class ScriptedHolder final : public connection::StreamHandler {
public:
    // Held around each access to `requests` and `reply`, here and in the fixture's setters, so a
    // test can change the reply between passes while the network front is running.
    std::mutex mutex;
    // In order of arrival and not cleared between passes, so tests compare running totals.
    std::vector<protocol::ManifestRefreshRequestPayload> requests;
    std::string reply;  // the whole reply: type byte, length and body

    // `length` overrides the body's real size, so a test can announce more bytes than it sends.
    // Without it the frame is well formed.
    static std::string frame(MessageType type, const std::string& body, std::optional<std::uint32_t> length = {}) {
        std::string out(1, static_cast<char>(type));
        const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
        // High byte first: a body of 258 bytes gives 0, 0, 1, 2, and the announced 10'485'761
        // gives 00 A0 00 01.
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xFF));
        return out + body;
    }

    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream>) override {
        co_return;
    }
    // The type comes in as an argument, so only the payload is read from the stream. Any other
    // request type ends here with no reply written.
    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream stream, MessageType type) override {
        if (type != MessageType::ManifestRefreshRequest) co_return;
        auto reading = protocol::read_payload<protocol::ManifestRefreshRequestPayload>(*stream.recv, 1 << 20);
        auto request = co_await std::move(reading);
        std::string bytes;
        {
            // The block ends the lock before the next co_await, since a std::mutex must not stay
            // held across a suspension. The reply is copied out, so a test that replaces it
            // meanwhile cannot pull the bytes from under the write.
            std::lock_guard lock(mutex);
            requests.push_back(request);
            bytes = reply;
        }
        // The span only points into `bytes`, which lives in the coroutine frame until the write is
        // done.
        auto writing = stream.send->write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        co_await std::move(writing);
        // Ends the sending side after exactly the scripted bytes, even when the frame's length
        // promised more.
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }
    // Returns a copy, so the caller can inspect it without the lock.
    std::vector<protocol::ManifestRefreshRequestPayload> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// A fresh random key pair per object: two authors have different ids, and each one's manifests
// carry a signature that matches its own id.
struct Author {
    crypto::Seed seed{};
    types::NodeId id{};
    Author() {
        randombytes_buf(seed.data(), seed.size());
        id = crypto::public_key_from_seed(seed);
    }
    // `post` changes the content without changing the time, which gives two different manifests of
    // the same age.
    types::AuthorManifest manifest(std::uint64_t updated_at, std::uint8_t post = 0x61) const {
        types::AuthorManifest m;
        m.post_id.fill(post);
        m.author = id;
        m.author_addresses = {"127.0.0.9:4433"};
        m.created_at = 1000;
        m.updated_at = updated_at;
        m.following_posts.push_back({types::PostId{}, updated_at, false});
        // Signed last, once the other fields are set; a field filled in after this would not be
        // covered by the signature.
        m.signature = crypto::sign_manifest(seed, m);
        return m;
    }
};

// One hour in milliseconds, taken off the virtual clock's time to get the cutoff that a row's
// updated_at is compared with.
constexpr std::uint64_t kMaxAge = 3'600'000;

// The order matters in tests with the scripted holder: start_scripted first, because hold and
// updated need scripted_net's id, then the reply, then the pass.
class ManifestRefreshTest : public UpkeepTest {
protected:
    std::shared_ptr<ScriptedHolder> scripted = std::make_shared<ScriptedHolder>();
    std::shared_ptr<network::Network> scripted_net;
    types::SocketAddr scripted_bind;
    Author author;
    types::BlobId cid = [] {
        types::BlobId c{};
        c.fill(0xC1);
        return c;
    }();

    void TearDown() override {
        // Closed before the base fixture goes, since the front runs on its executors and clock. It
        // is null in tests that use real nodes only.
        if (scripted_net) run(scripted_net->close());
        UpkeepTest::TearDown();
    }

    // A bare network front that answers with `scripted`, known to `n`.
    void start_scripted(TestNode& n) {
        const std::string ip = "127.0.0." + std::to_string(next_host++);
        scripted_bind = types::SocketAddr(asio::ip::make_address(ip), free_port_on(ip));
        storage::OpenOptions open;
        open.data_protection = protection;
        // The front gets a database of its own, apart from the one of `n`.
        auto pool = storage::StoragePool::open(root.path() / "scripted.db", open);
        auto key = transport::SecretKey::generate();
        network::NetworkParams params(key);
        params.key_bytes = key.seed();
        params.storage = pool;
        params.bind_addr = scripted_bind;
        params.activity_log = std::make_shared<activity::ActivityLog>(clock);
        params.stream_handler = scripted;
        params.clock = clock;
        params.transport_executor = transport_pool.io.get_executor();
        params.settings = options_for().network;
        scripted_net = run(network::Network::create(io.get_executor(), std::move(params)));
        network::start_accept_loop(scripted_net);
        // No link is made: this peer row with the bind address is what tells `n` where to reach
        // the front.
        in_db(n, [&](storage::Storage& db) { db.upsert_peer(scripted_net->node_id, {scripted_bind}, std::nullopt); });
    }

    // The reply stays in place until it is replaced, so several passes in a row get the same
    // answer.
    void reply_with(const protocol::ManifestRefreshResponsePayload& r) {
        std::lock_guard lock(scripted->mutex);
        scripted->reply = ScriptedHolder::frame(MessageType::ManifestRefreshResponse, protocol::encode_payload(r));
    }
    // For frames that reply_with cannot make: another type, or a length that does not fit the
    // body.
    void reply_raw(std::string bytes) {
        std::lock_guard lock(scripted->mutex);
        scripted->reply = std::move(bytes);
    }
    // Wraps the author manifest in a CDN manifest that names the scripted node as host and source,
    // as an answer that claims an update. Nothing is checked here, so a bad manifest goes out as
    // given.
    protocol::ManifestRefreshResponsePayload updated(const types::AuthorManifest& m) {
        protocol::ManifestRefreshResponsePayload r;
        r.cid = cid;
        r.updated = true;
        types::CdnManifest cdn;
        cdn.author_manifest = m;
        cdn.host = scripted_net->node_id;
        cdn.source = scripted_net->node_id;
        r.manifest = cdn;
        return r;
    }

    // `n` holds `text` for the file, old enough to be stale, with `holders`
    // recorded (the last one the most recent).
    void hold(TestNode& n, const std::string& text, std::uint64_t updated_at, const std::vector<types::NodeId>& holders) {
        // The row's time is given apart from the text and need not agree with it. The row's time
        // decides whether the file is stale; the time sent in the request comes from the text.
        in_db(n, [&](storage::Storage& db) {
            db.store_cdn_manifest(cid, text, author.id, updated_at);
        });
        for (const auto& h : holders) {
            // Gives each holder its own interaction time, so the order by recency has no ties. It
            // also leaves the clock one millisecond later per holder, which tests on exact times
            // must count in.
            clock->advance(std::chrono::milliseconds(1));
            in_db(n, [&](storage::Storage& db) { db.touch_file_holder(cid, h, {}, storage::HolderDirection::Received); });
        }
    }
    std::optional<std::string> held_text(TestNode& n) {
        return in_db(n, [&](storage::Storage& db) { return db.get_cdn_manifest(cid); });
    }
};

TEST_F(ManifestRefreshTest, ANewerManifestIsStoredWholeAndPushedToEveryHolder) {
    auto& a = add_node();
    auto& b = add_node();  // the upstream, with the newer manifest
    auto& c = add_node();  // another holder
    link(a, b);
    link(a, c);
    // b is listed last, so it is the most recent holder and the one asked; c only receives the
    // push.
    hold(a, json::write(author.manifest(5'000)), 5'000, {c->node_id, b->node_id});
    const auto newer = author.manifest(9'000);
    // b holds a bare author manifest, yet a ends up with a CDN manifest whose host is b: the
    // wrapping happens when b replies.
    in_db(b, [&](storage::Storage& db) { db.store_cdn_manifest(cid, json::write(newer), author.id, 9'000); });

    // Moves past the times hold recorded, so a holder time equal to now can only come from the
    // push.
    clock->advance(std::chrono::seconds(5));
    run(run_manifest_refresh(a.node, kMaxAge));
    EXPECT_EQ(log.count("Refreshed stale manifest from upstream cid=" + types::id_to_hex(cid)), 1u);
    // Stored as the CDN manifest b sent, with the author manifest's time.
    const auto text = held_text(a);
    ASSERT_TRUE(text);
    const auto stored = storage::read_stored_manifest(*text);
    ASSERT_TRUE(stored && stored->cdn());
    EXPECT_EQ(stored->cdn()->author_manifest, newer);
    EXPECT_EQ(stored->cdn()->host, b->node_id);
    // Read straight from the row: the column must follow the new manifest's 9'000, neither the old
    // 5'000 nor the time of the refresh.
    const auto row_time = in_db(a, [&](storage::Storage& db) {
        auto st = db.db().prepare("SELECT updated_at FROM cdn_manifests WHERE cid = ?1");
        st.bind(1, cid);
        st.step();
        return st.u64(0);
    });
    EXPECT_EQ(row_time, 9'000u);
    // Pushed to both holders, each then recorded as sent to, now.
    ASSERT_TRUE(drive_until([&] {
        // c starts without a manifest row, so an absent text counts as not there yet.
        auto t = held_text(c);
        auto m = t ? storage::read_stored_manifest(*t) : std::nullopt;
        return m && m->author_manifest() == newer;
    }));
    for (const auto& h : {b->node_id, c->node_id}) {
        const auto [direction, at] = in_db(a, [&](storage::Storage& db) {
            auto st = db.db().prepare(
                "SELECT direction, last_interaction_ms FROM file_holders WHERE file_id = ?1 AND peer_id = ?2");
            st.bind_all(cid, h);
            EXPECT_TRUE(st.step());
            return std::make_pair(st.text(0), st.u64(1));
        });
        // hold recorded each holder as Received; sending to it as well turns the direction into
        // "both".
        EXPECT_EQ(direction, "both") << types::id_to_hex(h);
        EXPECT_EQ(at, clock->now_ms()) << types::id_to_hex(h);
    }
}

TEST_F(ManifestRefreshTest, OnlyTheFirstHolderIsAskedAndAFileWithoutHoldersAsksNoOne) {
    auto& a = add_node();
    auto& b = add_node();
    start_scripted(a);
    // The scripted holder is the most recent of two; b is never asked.
    hold(a, json::write(author.manifest(5'000)), 5'000, {b->node_id, scripted_net->node_id});
    // As stale as the other file but with no holder row, so the pass finds it and has no one to
    // ask.
    types::BlobId lone{};
    lone.fill(0xD2);
    in_db(a, [&](storage::Storage& db) {
        db.store_cdn_manifest(lone, json::write(author.manifest(5'000)), author.id, 5'000);
    });
    protocol::ManifestRefreshResponsePayload no;
    no.cid = cid;
    reply_with(no);
    const auto before = held_text(a);
    run(run_manifest_refresh(a.node, kMaxAge));
    const auto seen = scripted->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cid, cid);
    // The time inside the held manifest goes along, so the holder can tell whether its own is
    // newer.
    EXPECT_EQ(seen[0].current_updated_at, 5'000u);
    // Not updated: nothing changes, nothing is logged.
    EXPECT_EQ(held_text(a), before);
    EXPECT_EQ(log.count("Refreshed stale manifest"), 0u);
    EXPECT_EQ(log.count("Manifest refresh from upstream failed"), 0u);
}

TEST_F(ManifestRefreshTest, RepliesThatMustNotReplaceTheHeldManifest) {
    auto& a = add_node();
    start_scripted(a);
    const std::string held = json::write(author.manifest(5'000));
    hold(a, held, 5'000, {scripted_net->node_id});

    auto bad_signature = author.manifest(9'000);
    // One bit flipped after signing. The manifest is otherwise good and newer, so only the
    // signature check can turn it down.
    bad_signature.signature[3] ^= 0x01;
    // Signs its own manifest correctly with its own key, so the signature holds and only the
    // change of author can be the reason to refuse.
    Author other;
    struct Case {
        const char* what;
        protocol::ManifestRefreshResponsePayload reply;
    };
    auto without_manifest = updated(author.manifest(9'000));
    // This case and the next split the two conditions: the flag without a manifest, then a
    // manifest without the flag. Neither alone is enough to store.
    without_manifest.manifest.reset();
    auto not_updated = updated(author.manifest(9'000));
    not_updated.updated = false;
    const std::vector<Case> cases = {
        {"updated, no manifest", without_manifest},
        {"not updated, with a manifest", not_updated},
        {"a failing signature", updated(bad_signature)},
        {"older than the one held", updated(author.manifest(4'999))},
        {"another author's, newer", updated(other.manifest(9'000))},
    };
    // A refused reply leaves the row and its time as they were, so the file is still stale for the
    // next case. Such a reply is also not a failed exchange, hence no failure line.
    for (const auto& k : cases) {
        reply_with(k.reply);
        run(run_manifest_refresh(a.node, kMaxAge));
        EXPECT_EQ(held_text(a), held) << k.what;
        EXPECT_EQ(log.count("Refreshed stale manifest"), 0u) << k.what;
        EXPECT_EQ(log.count("Manifest refresh from upstream failed"), 0u) << k.what;
    }
    // One request per case: the held text survived because the replies were refused, not because
    // no one was asked.
    EXPECT_EQ(scripted->seen().size(), cases.size());
    // The same time as the one held is not older: it is kept.
    const auto same = author.manifest(5'000, 0x62);
    // Differs from the held manifest in its post id while both say 5'000. It is stored, where
    // 4'999 was dropped above, so the bound is strict.
    reply_with(updated(same));
    run(run_manifest_refresh(a.node, kMaxAge));
    EXPECT_EQ(log.count("Refreshed stale manifest"), 1u);
}

TEST_F(ManifestRefreshTest, AFailedExchangeIsLoggedWithItsError) {
    auto& a = add_node();
    start_scripted(a);
    hold(a, json::write(author.manifest(5'000)), 5'000, {scripted_net->node_id});
    const std::string prefix = "Manifest refresh from upstream failed cid=" + types::id_to_hex(cid) +
                               " upstream=" + types::id_to_hex(scripted_net->node_id) + " error=";
    // A well-formed frame of the wrong type: the error names both types.
    reply_raw(ScriptedHolder::frame(MessageType::BlobResponse, "{}"));
    run(run_manifest_refresh(a.node, kMaxAge));
    EXPECT_EQ(log.count(prefix + "expected ManifestRefreshResponse, got BlobResponse"), 1u);

    // One byte over the limit of 10'485'760, with no body behind it. The error reports the
    // announced length, so it is refused before a body is waited for.
    reply_raw(ScriptedHolder::frame(MessageType::ManifestRefreshResponse, "", 10'485'761));
    run(run_manifest_refresh(a.node, kMaxAge));
    EXPECT_EQ(log.count(prefix + "payload too large: 10485761 bytes (max 10485760)"), 1u);
    EXPECT_EQ(log.count("Refreshed stale manifest"), 0u);
}

TEST_F(ManifestRefreshTest, AnUnreadableHeldTextAsksFromZero) {
    auto& a = add_node();
    start_scripted(a);
    hold(a, "not a manifest", 5'000, {scripted_net->node_id});
    // Older than the row's 5'000 and still stored: the comparison uses the time read from the held
    // text, which counts as zero when the text cannot be read.
    const auto fresh = author.manifest(3'000);
    reply_with(updated(fresh));
    run(run_manifest_refresh(a.node, kMaxAge));
    const auto seen = scripted->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].current_updated_at, 0u);
    const auto text = held_text(a);
    ASSERT_TRUE(text);
    const auto stored = storage::read_stored_manifest(*text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->author_manifest(), fresh);
}

TEST_F(ManifestRefreshTest, TheCutoffAndTheCycle) {
    // The age is taken off the time with a floor at zero; 10 less 20 must not wrap to a huge
    // cutoff that would make every row stale.
    EXPECT_EQ(manifest_refresh_cutoff(10, 20), 0u);
    EXPECT_EQ(manifest_refresh_cutoff(20, 20), 0u);
    EXPECT_EQ(manifest_refresh_cutoff(21, 20), 1u);

    auto& a = add_node();
    start_scripted(a);
    // Fresh for another hour: the first passes do not ask.
    // (The holder is recorded a millisecond later, as the cycle starts.)
    hold(a, json::write(author.manifest(5'000)), clock->now_ms() + 1, {scripted_net->node_id});
    protocol::ManifestRefreshResponsePayload no;
    reply_with(no);
    // The period is in seconds, the age in milliseconds.
    ASSERT_TRUE(start_manifest_refresh_cycle(a.node, 600, kMaxAge));
    // With the row's time as T, which is also when the cycle starts, the pass at 3'600 s has a
    // cutoff of exactly T. That is not yet stale.
    advance(std::chrono::seconds(3'600), std::chrono::seconds(10));
    EXPECT_EQ(scripted->seen().size(), 0u);
    // Stale once more than the hour has passed: asked in every pass. Time
    // stands still while each exchange runs.
    for (std::size_t pass = 1; pass <= 2; ++pass) {
        // The next pass, at 4'200 s, has a cutoff 600 s past T and asks. Stopping one second short
        // shows that nothing is sent early.
        advance(std::chrono::seconds(599), std::chrono::seconds(10));
        EXPECT_EQ(scripted->seen().size(), pass - 1);
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(drive_until([&] { return scripted->seen().size() == pass; }));
        // Lets the exchange finish before the clock moves again, so the next jump in time does not
        // land in the middle of it.
        settle(50ms);
    }
    EXPECT_EQ(log.count("Manifest refresh from upstream failed"), 0u);
}

}  // namespace
}  // namespace nimbrel::node::test
