// Fetching accepted replicated posts and their attachments back from the
// peer that offered them, over its mesh link on 127.0.0.1: what is stored,
// what is skipped, and what is never asked for.
#include "nimbrel/handlers/replication_fetch.hpp"

#include <map>

#include "connection/fetch_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/control/control_op.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/protocol/post_fetch.hpp"

namespace nimbrel::handlers::test {
namespace {

namespace asio = boost::asio;
using connection::test::frame_of;
using connection::test::SeenRequest;
using protocol::MessageType;

// Runs the fetch of accepted posts against a scripted peer. Tests fill offered and files, start
// serve with answer as the peer's side, then drive the fetch through fetch_back. Afterwards they
// compare the recorded requests with what reached the database and the blob store, so a skipped
// item shows up both in what was asked and in what was kept. The maps have to be filled before the
// fetch starts, because answer looks every reply up in them.
class ReplicationFetchTest : public connection::test::ExchangeFixture {
protected:
    std::shared_ptr<blob::BlobStore> blobs = blob::BlobStore::open(dir.path() / "data", clock);
    std::map<types::PostId, protocol::SyncPost> offered;       // what the peer answers per post id
    std::map<types::BlobId, std::vector<std::uint8_t>> files;  // what it answers per cid

    // The manager gets the same store the tests hold, so blobs shows what the fetch wrote.
    ReplicationFetchTest() { manager.blob_store = blobs; }

    types::PostId offer(int n, std::vector<types::Attachment> attachments = {}) {
        auto post = connection::test::make_post(connection::test::valid_id(), n);
        // Attachments go on before sync_post, so the post it wraps, and the id used as the key,
        // already include them.
        post.attachments = std::move(attachments);
        auto sp = connection::test::sync_post(post);
        offered[sp.id] = sp;
        return sp.id;
    }

    // Bytes and cid are passed separately so that a test can serve bytes that do not hash to the
    // cid the post names.
    types::Attachment attachment(std::vector<std::uint8_t> served, const types::BlobId& cid) {
        files[cid] = std::move(served);
        return types::Attachment{cid, "image/png", 3};
    }

    std::vector<std::uint8_t> answer(const SeenRequest& seen) {
        if (seen.type == MessageType::PostFetchRequest) {
            const auto req = json::read<protocol::PostFetchRequestPayload>(seen.body);
            protocol::PostFetchResponsePayload r{req.post_id, true, offered.at(req.post_id)};
            return frame_of(MessageType::PostFetchResponse, r);
        }
        // Anything that is not a post fetch is read as a blob request. A post id or cid missing
        // from the maps makes at() throw instead of producing a "not found" reply.
        const auto req = json::read<protocol::BlobRequestPayload>(seen.body);
        auto r = protocol::BlobResponsePayload::not_found(req.cid);
        r.found = true;
        r.data_b64 = protocol::encode_blob_data(files.at(req.cid));
        return frame_of(MessageType::BlobResponse, r);
    }

    void fetch_back(std::vector<types::PostId> ids) {
        run(fetch_replicated_from_requester(std::move(ids), handle, peer));
    }
};

TEST_F(ReplicationFetchTest, VerifiedPostsAndBlobsAreStoredAndRecordedAndTheRestSkipped) {
    link_peer();
    const std::vector<std::uint8_t> good{1, 2, 3};
    const auto good_cid = blob::compute_blob_id(good);
    const std::vector<std::uint8_t> on_disk{4, 5, 6};
    const auto on_disk_cid = blob::compute_blob_id(on_disk);
    // Stored before the fetch, so this blob is already held when its post arrives.
    blobs->store(on_disk_cid, on_disk);
    const std::vector<std::uint8_t> claimed{7, 8, 9};
    const auto claimed_cid = blob::compute_blob_id(claimed);

    const auto with_blob = offer(1, {attachment(good, good_cid)});
    // The post names the hash of 7, 8, 9 but the peer serves 9, 9, 9, so the blob fails its check
    // while the post itself is sound.
    const auto with_forged_blob = offer(2, {attachment({9, 9, 9}, claimed_cid)});
    const auto forged = offer(3);
    // Changed after the id was computed: the entry keeps its old key, and the content no longer
    // hashes to it.
    offered[forged].post.content = "not what was hashed";
    // The peer could serve this blob too, so the list of requests is what proves it was not asked
    // for.
    const auto with_held_blob = offer(4, {attachment(on_disk, on_disk_cid)});

    // Six requests: four posts, plus the blobs of the first two.
    auto served = serve(server, 6, [this](const SeenRequest& s) { return answer(s); });
    fetch_back({with_blob, with_forged_blob, forged, with_held_blob});
    await(std::move(served));

    std::vector<MessageType> asked;
    for (const auto& r : requests()) asked.push_back(r.type);
    // Posts are asked for in the order given, each followed by its blob. The last two entries have
    // no blob request after them: the forged post has no attachment, and the other post's blob is
    // on disk.
    EXPECT_EQ(asked, (std::vector<MessageType>{MessageType::PostFetchRequest, MessageType::BlobRequest,
                                               MessageType::PostFetchRequest, MessageType::BlobRequest,
                                               MessageType::PostFetchRequest, MessageType::PostFetchRequest}));
    EXPECT_EQ(json::read<protocol::BlobRequestPayload>(requests()[1].body).requester_addresses,
              std::vector<std::string>{});
    with_db([&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(with_blob).has_value());
        // A bad blob does not cost the post that names it.
        EXPECT_TRUE(db.get_post(with_forged_blob).has_value());
        EXPECT_FALSE(db.get_post(forged).has_value());
        EXPECT_TRUE(db.get_post(with_held_blob).has_value());
        // ASSERT guards the [0] below against an empty list. It leaves just this lambda, so the
        // store checks after it still run.
        ASSERT_EQ(db.get_file_holders(with_blob).size(), 1u);
        EXPECT_EQ(db.get_file_holders(with_blob)[0].peer, peer);
        EXPECT_EQ(db.get_blob_post_id(good_cid), with_blob);
        EXPECT_EQ(db.get_file_holder_count(good_cid), 1u);
        // Rejected bytes leave neither a link to the post nor a holder record, and no file under
        // the claimed cid.
        EXPECT_FALSE(db.get_blob_post_id(claimed_cid).has_value());
        EXPECT_EQ(db.get_file_holder_count(claimed_cid), 0u);
    });
    EXPECT_EQ(blobs->get(good_cid), good);
    EXPECT_FALSE(blobs->has(claimed_cid));
}

TEST_F(ReplicationFetchTest, AStrangersDeleteOfAHeldPostIsNeitherAppliedNorKept) {
    link_peer();
    // Ann's post is held here; the peer offers a deletion of it signed by a
    // stranger, well formed and with a valid signature of its own.
    const auto anns = connection::test::make_post(connection::test::valid_id(), 1);
    const auto anns_id = content::compute_post_id(anns);
    with_db([&](storage::Storage& db) { db.store_post_with_visibility(anns_id, anns, {}); });
    crypto::Seed stranger_seed{};
    stranger_seed.fill(0x51);
    const auto forged = control::build_delete_control_post(crypto::public_key_from_seed(stranger_seed),
                                                           stranger_seed, anns_id);
    auto sp = connection::test::sync_post(forged);
    // Marks the offered post as a control operation, so it is tested as a deletion and not as an
    // ordinary post.
    sp.intent = types::VisibilityIntent{types::VisibilityIntent::Control{}};
    offered[sp.id] = sp;

    // The one request is the post fetch: the deletion is refused after it has been read.
    auto served = serve(server, 1, [this](const SeenRequest& s) { return answer(s); });
    fetch_back({sp.id});
    await(std::move(served));
    with_db([&](storage::Storage& db) {
        EXPECT_TRUE(db.get_post(anns_id).has_value());
        EXPECT_FALSE(db.get_post(sp.id).has_value());
        EXPECT_TRUE(db.get_file_holders(sp.id).empty());
    });
}

TEST_F(ReplicationFetchTest, WithoutALinkOrSessionToTheRequesterNothingIsAsked) {
    // Stands in place of link_peer: the id is well formed but has no connection behind it. No
    // serve is started either, so the fetch must finish without a reply.
    peer = connection::test::valid_id();
    fetch_back({offer(1)});
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace nimbrel::handlers::test
