// Post fetches, blob serving with the delivery budget and holder records,
// engagement headers, manifest refreshes and group keys, each over the
// node's dispatch as a peer sends them.
#include <algorithm>

#include "handlers/serving_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/crypto/group_key.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "nimbrel/protocol/replication.hpp"

namespace nimbrel::handlers::test {
namespace {

using types::PostVisibility;

// Puts blobs, posts and manifests straight into the node's stores, sends requests as a chosen
// peer, and checks the reply together with what the node recorded. The request helpers already
// check for no error, the right reply type and a stream ended after the reply, which leaves
// payloads to the tests. A blob fetch changes state: it charges the delivery budget and may record
// the requester as a holder, so the order of fetches within a test matters. The group key cases
// build on the same helpers and prove a wrapped key by unwrapping it with the member's own seed.
class ContentServingTest : public ServingTest {
protected:
    protocol::PostFetchResponsePayload fetch_post(const types::PostId& id) {
        const auto a = ask(MessageType::PostFetchRequest, protocol::PostFetchRequestPayload{id}, peer);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.type, MessageType::PostFetchResponse);
        EXPECT_TRUE(a.ended_after_reply);
        return a.as<protocol::PostFetchResponsePayload>();
    }

    // The id is computed from the bytes, so the same size and fill name the same blob again; a
    // test that needs a second blob has to change one of them.
    types::BlobId stored_blob(std::size_t size, std::uint8_t fill = 7) {
        const Bytes bytes(size, fill);
        const auto cid = blob::compute_blob_id(bytes);
        blobs->store(cid, bytes);
        return cid;
    }

    // The addresses are those the requester names for itself. With an empty list the blob is
    // fetched without adding a holder, which later steps use to leave the records as they are.
    protocol::BlobResponsePayload fetch_blob(const types::BlobId& cid, const connection::NodeId& from,
                                             std::vector<std::string> addresses) {
        const auto a = ask(MessageType::BlobRequest, protocol::BlobRequestPayload{cid, std::move(addresses)}, from);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.type, MessageType::BlobResponse);
        EXPECT_TRUE(a.ended_after_reply);
        return a.as<protocol::BlobResponsePayload>();
    }

    // The list is copied out, so it is a snapshot: a fetch made afterwards does not show in it.
    // The most recently recorded holder comes first.
    std::vector<storage::FileHolder> holders(const types::Id32& file) {
        std::vector<storage::FileHolder> out;
        with_db([&](storage::Storage& db) { out = db.get_file_holders(file); });
        return out;
    }

    // Just the update time varies, so comparing two of these tells which stored manifest was
    // answered.
    static types::AuthorManifest author_manifest(std::uint64_t updated_at) {
        types::AuthorManifest m;
        m.post_id.fill(5);
        m.author = id_of(1);
        m.updated_at = updated_at;
        return m;
    }
};

TEST_F(ContentServingTest, OnlyStoredPublicPostsAreServed) {
    const auto pub = store_post(id_of(1), 10);
    // The key is wrapped for peer, the very node that asks below. Being a recipient does not make
    // an encrypted post fetchable.
    const auto enc = store_post(id_of(1), 20,
                                PostVisibility{PostVisibility::Encrypted{{types::WrappedKey{peer, Bytes(60, 1)}}}});
    types::GroupId g{};
    g.fill(9);
    const auto grp = store_post(id_of(1), 30, PostVisibility{PostVisibility::GroupEncrypted{g, 1, Bytes(60, 1)}});
    types::PostId missing{};
    missing.fill(0xEE);

    const auto served = fetch_post(pub);
    ASSERT_TRUE(served.found);
    ASSERT_TRUE(served.post.has_value());
    EXPECT_EQ(served.post->id, pub);
    EXPECT_TRUE(served.post->visibility.is_public());
    EXPECT_FALSE(served.post->intent.has_value());
    // A post that is held back and one that does not exist get the same kind of answer, so the
    // requester cannot tell them apart.
    for (const auto& id : {enc, grp, missing}) {
        const auto r = fetch_post(id);
        EXPECT_EQ(r.post_id, id);
        EXPECT_FALSE(r.found);
        EXPECT_FALSE(r.post.has_value());
    }
}

TEST_F(ContentServingTest, ABlobOverTheBudgetIsNotServedAndChargesAndRecordsNothing) {
    const auto cid = stored_blob(1000);
    // One byte less than the blob needs: the budget has to cover the whole blob, it is not served
    // in part.
    blobs->set_delivery_budget(999);
    const auto refused = fetch_blob(cid, peer, {"192.0.2.1:4000"});
    // The refusal equals the answer for a blob the node does not have, and gives no hint of the
    // budget.
    EXPECT_EQ(refused, protocol::BlobResponsePayload::not_found(cid));
    EXPECT_EQ(blobs->delivery_budget_remaining(), 999u);
    EXPECT_TRUE(holders(cid).empty());

    blobs->set_delivery_budget(1500);
    const auto served = fetch_blob(cid, peer, {"192.0.2.1:4000"});
    ASSERT_TRUE(served.found);
    EXPECT_EQ(protocol::decode_blob_data(served.data_b64), Bytes(1000, 7));
    // 1500 - 1000 = 500: the charge is the blob's own size, not the longer encoded text in the
    // reply.
    EXPECT_EQ(blobs->delivery_budget_remaining(), 500u);
    EXPECT_TRUE(served.cdn_registered);
    ASSERT_EQ(holders(cid).size(), 1u);
}

TEST_F(ContentServingTest, AbsentBlobsAndRequestersWithoutAddresses) {
    types::BlobId missing{};
    missing.fill(0xAB);
    EXPECT_EQ(fetch_blob(missing, peer, {"127.0.0.1:4000"}), protocol::BlobResponsePayload::not_found(missing));

    const auto cid = stored_blob(10);
    // Without an address nobody could be sent to this requester, so it gets the blob but no holder
    // record.
    const auto r = fetch_blob(cid, peer, {});
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.cdn_registered);
    EXPECT_TRUE(r.cdn_redirect_peers.empty());
    EXPECT_TRUE(holders(cid).empty());
}

TEST_F(ContentServingTest, AHolderIsRecordedWithAtMostSixteenUsableAddresses) {
    const auto cid = stored_blob(10);
    // A loopback address, two link-local ones and a text that is no address come first, so that
    // they would use up places if they were counted before being filtered out.
    std::vector<std::string> named = {"127.0.0.1:4000", "169.254.0.1:4000", "[fe80::1]:4000", "nonsense"};
    for (int i = 0; i < 40; ++i) named.push_back("198.51.100.7:" + std::to_string(7000 + i));
    // Index 4 holds the first usable address, port 7000, and the insert repeats it right behind
    // itself.
    named.insert(named.begin() + 5, named[4]);  // once is enough
    EXPECT_TRUE(fetch_blob(cid, peer, named).cdn_registered);
    const auto recorded = holders(cid);
    ASSERT_EQ(recorded.size(), 1u);
    std::vector<std::string> first_sixteen;
    // Ports 7000 to 7015 are expected. If the cut to sixteen came before the filter and the
    // removal of repeats, the list would end at 7010.
    for (int i = 0; i < 16; ++i) first_sixteen.push_back("198.51.100.7:" + std::to_string(7000 + i));
    EXPECT_EQ(recorded[0].addresses, first_sixteen);

    // Only unusable ones: not recorded at all.
    EXPECT_FALSE(fetch_blob(cid, id_of(60), {"127.0.0.1:1", "0.0.0.0:2"}).cdn_registered);
    // The one record is still that of the first fetch.
    EXPECT_EQ(holders(cid).size(), 1u);
}

TEST_F(ContentServingTest, TheFifthHolderIsRegisteredAndTheSixthIsSentToTheOthers) {
    const auto cid = stored_blob(10);
    std::vector<connection::NodeId> earlier;
    for (int i = 1; i <= 5; ++i) {
        earlier.push_back(id_of(100 + i));
        // Each fetch gets its own time; with equal times the order by recency, on which the
        // redirect list and the dropped holder depend, would not be fixed.
        clock->advance(std::chrono::milliseconds(10));
        const auto r = fetch_blob(cid, earlier.back(), {"192.0.2.1:" + std::to_string(5000 + i)});
        // Fewer than five were recorded before each of these.
        EXPECT_TRUE(r.cdn_registered) << i;
        EXPECT_TRUE(r.cdn_redirect_peers.empty());
    }
    clock->advance(std::chrono::milliseconds(10));
    // With five holders already there the blob is still sent, but the reply says not registered
    // and names other holders instead.
    const auto sixth = fetch_blob(cid, peer, {"192.0.2.1:6000"});
    EXPECT_TRUE(sixth.found);
    EXPECT_FALSE(sixth.cdn_registered);
    // The requester was recorded (dropping the least recent) and is left
    // out of the four most recent others it is sent to.
    std::vector<types::PeerWithAddress> expected;
    // Runs from 105 down to 102, the most recent first. 101 is the oldest of the five and has been
    // dropped.
    for (int i = 5; i >= 2; --i) {
        expected.push_back({types::id_to_hex(id_of(100 + i)), {"192.0.2.1:" + std::to_string(5000 + i)}});
    }
    EXPECT_EQ(sixth.cdn_redirect_peers, expected);
    const auto now = holders(cid);
    // The count stays at five: recording the sixth takes the place of one holder and does not
    // lengthen the list.
    ASSERT_EQ(now.size(), 5u);
    EXPECT_EQ(now.front().peer, peer);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [&](const auto& h) { return h.peer == id_of(101); }), 0);
}

TEST_F(ContentServingTest, TheManifestABlobIsServedWith) {
    const auto cid = stored_blob(10);
    with_db([&](storage::Storage& db) {
        // Written directly to storage, so the blob has exactly one holder before the first fetch.
        db.touch_file_holder(cid, id_of(50), {"127.0.0.1:1"}, storage::HolderDirection::Sent);
        // This is the author's manifest alone, without a host around it. The node has to wrap it
        // and name itself as host and source.
        db.store_cdn_manifest(cid, json::write(author_manifest(7)), id_of(1), 7);
    });
    auto r = fetch_blob(cid, peer, {"127.0.0.1:2"});
    ASSERT_TRUE(r.manifest.has_value());
    EXPECT_EQ(r.manifest->author_manifest, author_manifest(7));
    EXPECT_EQ(r.manifest->host, us);
    EXPECT_EQ(r.manifest->source, us);
    EXPECT_TRUE(r.manifest->host_addresses.empty());
    EXPECT_EQ(r.manifest->downstream_count, 1u);  // the requester of this request not yet counted

    // A manifest that already has its wrapping is passed on as stored: host 60 and the count of 3
    // must not be replaced by this node's own values.
    types::CdnManifest relayed;
    relayed.author_manifest = author_manifest(8);
    relayed.host = id_of(60);
    relayed.downstream_count = 3;
    with_db([&](storage::Storage& db) { db.store_cdn_manifest(cid, json::write(relayed), id_of(1), 8); });
    EXPECT_EQ(fetch_blob(cid, peer, {}).manifest, relayed);

    // Valid JSON that is neither of the two forms. The blob must still be served, just without a
    // manifest.
    with_db([&](storage::Storage& db) { db.store_cdn_manifest(cid, "{\"neither\":1}", id_of(1), 9); });
    r = fetch_blob(cid, peer, {});
    EXPECT_TRUE(r.found);
    EXPECT_FALSE(r.manifest.has_value());
}

TEST_F(ContentServingTest, EngagementHeadersAreSentOnlyWhenNewer) {
    const auto post = store_post(id_of(1), 10);
    // The header is stored with the time 500, against which the cases below are compared.
    with_db([&](storage::Storage& db) { db.store_blob_header(post, id_of(1), "{\"h\":1}", 500); });
    struct Case {
        std::uint64_t current;
        bool updated;
    };
    // The stored time must be strictly greater: 500 against 500 sends nothing, 499 and 0 get the
    // header.
    for (const auto& c : {Case{500, false}, Case{499, true}, Case{0, true}}) {
        const auto a = ask(MessageType::BlobHeaderRequest, protocol::BlobHeaderRequestPayload{post, c.current}, peer);
        ASSERT_EQ(a.type, MessageType::BlobHeaderResponse);
        EXPECT_TRUE(a.ended_after_reply);
        const auto r = a.as<protocol::BlobHeaderResponsePayload>();
        EXPECT_EQ(r.updated, c.updated) << c.current;
        EXPECT_EQ(r.header_json, c.updated ? std::optional<std::string>("{\"h\":1}") : std::nullopt);
    }
    // A post without a stored header answers not updated, even to a requester that has nothing
    // yet.
    types::PostId other{};
    other.fill(3);
    const auto none = ask(MessageType::BlobHeaderRequest, protocol::BlobHeaderRequestPayload{other, 0}, peer);
    EXPECT_FALSE(none.as<protocol::BlobHeaderResponsePayload>().updated);
}

TEST_F(ContentServingTest, ManifestRefreshAnswersOnlyNewerAuthorManifests) {
    const auto cid = stored_blob(10);
    with_db([&](storage::Storage& db) { db.store_cdn_manifest(cid, json::write(author_manifest(100)), id_of(1), 100); });
    auto refresh = [&](std::uint64_t current) {
        const auto a = ask(MessageType::ManifestRefreshRequest, protocol::ManifestRefreshRequestPayload{cid, current}, peer);
        EXPECT_EQ(a.type, MessageType::ManifestRefreshResponse);
        EXPECT_TRUE(a.ended_after_reply);
        return a.as<protocol::ManifestRefreshResponsePayload>();
    };
    // Equal times count as up to date, as with the headers.
    EXPECT_FALSE(refresh(100).updated);
    const auto fresh = refresh(0);
    // Stops the test here if there is no update, since the manifest is dereferenced next.
    ASSERT_TRUE(fresh.updated);
    EXPECT_EQ(fresh.manifest->author_manifest, author_manifest(100));
    EXPECT_EQ(fresh.manifest->host, us);

    // Newer at 200 and asked for with 0, yet not answered: a refresh takes just the bare author
    // form, while a blob fetch also passes on the wrapped one.
    types::CdnManifest relayed;
    relayed.author_manifest = author_manifest(200);
    with_db([&](storage::Storage& db) { db.store_cdn_manifest(cid, json::write(relayed), id_of(1), 200); });
    const auto r = refresh(0);
    EXPECT_FALSE(r.updated);
    EXPECT_FALSE(r.manifest.has_value());
}

// Each test has a fresh group key pair, with the group id computed from its public key. Members
// are initialised in the order they are declared, so group has to stay above group_id.
class GroupKeyServingTest : public ContentServingTest {
protected:
    crypto::Seed member_seed{};
    connection::NodeId member{};
    crypto::GroupKeypair group = crypto::generate_group_keypair();
    types::GroupId group_id = crypto::compute_group_id(group.public_key);

    GroupKeyServingTest() {
        // The seed is filled before the id is derived from it. The tests can then ask as this
        // member and also open what was wrapped for it.
        member_seed.fill(0x21);
        member = crypto::public_key_from_seed(member_seed);
    }

    // A circle with `member` in it, its key row administered by `admin`.
    void make_circle(const connection::NodeId& admin, bool with_seed = true) {
        with_db([&](storage::Storage& db) {
            db.create_circle("close");
            // The circle has this one member, which makes peer the outsider in the tests below.
            db.add_circle_member("close", member);
            types::GroupKeyRecord record;
            record.group_id = group_id;
            record.circle_name = "close";
            record.epoch = 3;
            record.group_public_key = group.public_key;
            record.admin = admin;
            // The key row is created without a seed and the seed is stored in a second step, so a
            // row can exist whose key cannot be handed out.
            db.create_group_key(record, std::nullopt);
            if (with_seed) db.store_group_seed(group_id, 3, group.seed);
        });
    }

    // The request is the same for everyone, with the epoch that make_circle stores; who asks is
    // decided by the sending node, not by the payload.
    protocol::GroupKeyResponsePayload request_key(const connection::NodeId& from) {
        const auto a = ask(MessageType::GroupKeyRequest, protocol::GroupKeyRequestPayload{group_id, 3}, from);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.type, MessageType::GroupKeyResponse);
        EXPECT_TRUE(a.ended_after_reply);
        return a.as<protocol::GroupKeyResponsePayload>();
    }
};

TEST_F(GroupKeyServingTest, TheCasesKeepOneCopyOfTheNodesSeedAndWipeTheOneHandedIn) {
    ContentServices handed{identity_seed, clock, background, no_resolver()};
    CaseTable other;
    // handed is looked at after the move on purpose: a move does not by itself clear the source's
    // bytes, so the call has to wipe them.
    register_content_cases(other, std::move(handed));
    // The copy the cases keep is what the other group key tests are answered with.
    EXPECT_EQ(handed.identity_seed, crypto::Seed{});
}

TEST_F(GroupKeyServingTest, AMemberGetsItsOwnWrappedKeyAndANonMemberNone) {
    make_circle(us);
    const auto mine = request_key(member);
    EXPECT_EQ(mine.epoch, 3u);
    EXPECT_EQ(mine.group_public_key, group.public_key);
    EXPECT_EQ(mine.admin, us);
    ASSERT_TRUE(mine.member_key.has_value());
    EXPECT_EQ(mine.member_key->member, member);
    // Unwrapping needs the member's seed and the id of the admin who wrapped the key. Getting the
    // group seed back proves both sides used the right pair.
    EXPECT_EQ(crypto::unwrap_group_key(member_seed, us, mine.member_key->wrapped_group_key), group.seed);

    // An outsider still learns the epoch and the group's public key; just the wrapped key is
    // withheld.
    const auto outsider = request_key(peer);
    EXPECT_EQ(outsider.epoch, 3u);
    EXPECT_EQ(outsider.group_public_key, group.public_key);
    EXPECT_FALSE(outsider.member_key.has_value());
}

TEST_F(GroupKeyServingTest, OnlyACircleAdministeredHereIsAnswered) {
    // The admin is an id this node has no identity for, though it holds the key row and the seed.
    make_circle(id_of(77));
    const auto r = request_key(member);
    // The answer is blank even for a real member, and names this node as admin instead of the
    // stored one.
    EXPECT_EQ(r.epoch, 0u);
    EXPECT_EQ(r.group_public_key, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(r.admin, us);
    EXPECT_FALSE(r.member_key.has_value());
}

TEST_F(GroupKeyServingTest, TheCircleOfAPostingIdentityIsWrappedByThatIdentity) {
    crypto::Seed persona_seed{};
    persona_seed.fill(0x55);
    const auto persona = crypto::public_key_from_seed(persona_seed);
    // The identity is stored with its seed, which the node needs to wrap keys in its name. Without
    // this row the circle would be one administered elsewhere.
    with_db([&](storage::Storage& db) { db.upsert_posting_identity(types::PostingIdentity{persona, persona_seed, "p", 1}); });
    make_circle(persona);
    const auto r = request_key(member);
    EXPECT_EQ(r.admin, persona);
    ASSERT_TRUE(r.member_key.has_value());
    // The persona's id is passed here, not the node's: a key wrapped with the node's own seed
    // would not open with it.
    EXPECT_EQ(crypto::unwrap_group_key(member_seed, persona, r.member_key->wrapped_group_key), group.seed);
}

TEST_F(GroupKeyServingTest, AMemberWithoutAStoredSeedGetsTheEpochButNoKey) {
    // The circle and its epoch row exist, but no seed is stored for epoch 3, so there is nothing
    // to wrap.
    make_circle(us, false);
    const auto r = request_key(member);
    EXPECT_EQ(r.epoch, 3u);
    EXPECT_FALSE(r.member_key.has_value());
}

}  // namespace
}  // namespace nimbrel::handlers::test
