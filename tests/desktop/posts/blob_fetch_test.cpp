// Attachments that are not on disk, through the blob commands: the fetch
// files the blob under the MIME type of the attachment asked for, and the
// fetched copy is read back opened for its post; blobs on disk are answered
// with no traffic at all. The node is joined to a bare network front on
// 127.0.0.1 (the engagement tests' holder) that serves the blobs a test
// hands it and counts every request and push it receives.
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "connection/fetch_fixture.hpp"
#include "engagement/engagement_fixture.hpp"
#include "nimbrel/blob/blob_id.hpp"
#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/blob_data.hpp"
#include "nimbrel/util/base64.hpp"
#include "post_fixture.hpp"

namespace nimbrel::desktop::testing::posts {
namespace {

using protocol::MessageType;
using types::BlobId;

crypto::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string b64(std::string_view text) { return util::base64_encode(bytes_of(text)); }

class BlobFetchCommands : public EngagementTest {
protected:
    // What the holder serves, shared with its answer (which may outlive the test body).
    struct Served {
        std::mutex mutex;
        std::map<BlobId, crypto::Bytes> blobs;
    };

    BlobFetchCommands() {
        holder.handler->set_answer([served = served](MessageType type, const std::string& body,
                                                     const NodeId&) -> std::optional<std::vector<std::uint8_t>> {
            if (type != MessageType::BlobRequest) return std::nullopt;
            const auto request = json::read<protocol::BlobRequestPayload>(body);
            auto reply = protocol::BlobResponsePayload::not_found(request.cid);
            std::lock_guard lock(served->mutex);
            if (auto it = served->blobs.find(request.cid); it != served->blobs.end()) {
                reply.found = true;
                reply.data_b64 = protocol::encode_blob_data(it->second);
            }
            return connection::test::frame_of(MessageType::BlobResponse, reply);
        });
    }

    // The holder recorded here as holding `post` and its blob `cid`.
    void held_by_holder(const PostId& post, const BlobId& cid) {
        hold(post);
        with_db([&](storage::Storage& db) {
            db.touch_file_holder(cid, holder.id(), {}, storage::HolderDirection::Received);
        });
    }

    // The holder serves `bytes`, and is recorded as holding them and `post`.
    BlobId serve(const PostId& post, crypto::Bytes bytes) {
        const BlobId cid = blob::compute_blob_id(bytes);
        {
            std::lock_guard lock(served->mutex);
            served->blobs[cid] = std::move(bytes);
        }
        held_by_holder(post, cid);
        return cid;
    }

    struct File {
        std::string text;
        std::string mime;
        crypto::Bytes sealed;
        BlobId cid{};
    };
    // A stranger's post to this node with `files` as its attachments, in
    // order, sealed with the post's key (filled in); none is on disk.
    StoredPost sealed_post(std::vector<File>& files) {
        const Author author = make_author();
        const crypto::Cek cek = crypto::random_cek();
        std::vector<types::Attachment> attachments;
        for (auto& file : files) {
            file.sealed = crypto::encrypt_bytes_with_cek(bytes_of(file.text), cek);
            file.cid = blob::compute_blob_id(file.sealed);
            attachments.push_back({file.cid, file.mime, file.sealed.size()});
        }
        const NodeId me = node().default_posting_id;
        auto enc = crypto::encrypt_post_with_cek("files", cek, author.seed, author.id, std::vector<NodeId>{me});
        return store_post(f, author.id, 700, enc.content, PostVisibility{PostVisibility::Encrypted{enc.recipients}},
                          intent_of(VisibilityIntent::Direct{{me}}), attachments);
    }

    // Every request and push the holder received.
    std::size_t traffic() const { return holder.handler->requests_seen() + holder.handler->pushes().size(); }

    std::optional<std::string> stored_mime(const BlobId& cid) {
        return with_db([&](storage::Storage& db) -> std::optional<std::string> {
            auto st = db.db().prepare("SELECT mime_type FROM blobs WHERE cid = ?1");
            st.bind(1, cid);
            if (!st.step()) return std::nullopt;
            return st.text(0);
        });
    }

    std::shared_ptr<Served> served = std::make_shared<Served>();
};

TEST_F(BlobFetchCommands, AFetchedBlobIsFiledUnderItsOwnAttachmentsMimeTypeAndOpenedForItsPost) {
    // Two attachments of different types; the holder has both.
    std::vector<File> files{{"first picture", "image/png", {}, {}}, {"second, a recording", "audio/ogg", {}, {}}};
    const auto post = sealed_post(files);
    for (const auto& file : files) serve(post.id, file.sealed);

    // The second first, then the first: each row carries its own attachment's
    // type, whichever position it has in the post.
    for (const std::size_t i : {std::size_t{1}, std::size_t{0}}) {
        const File& file = files[i];
        SCOPED_TRACE(file.mime);
        const std::size_t before = holder.handler->requests_seen();
        EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(file.cid)}, {"postIdHex", hex(post.id)}}), b64(file.text));
        EXPECT_EQ(holder.handler->requests_seen(), before + 1);
        EXPECT_EQ(stored_mime(file.cid), file.mime);
        // The sealed bytes were filed; the answer was opened for the post.
        EXPECT_EQ(node().blob_store->get(file.cid), file.sealed);
        EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(file.cid)}}), util::base64_encode(file.sealed));
    }
    EXPECT_EQ(holder.handler->requests_seen(), 2u);
}

TEST_F(BlobFetchCommands, BlobsOnDiskAreAnsweredWithoutAnyTraffic) {
    // A public post and one sealed for this node, their attachments on
    // disk, the holder recorded as holding them too: a fetch would ask it first.
    const Author author = make_author();
    const crypto::Bytes plain = bytes_of("bytes on disk");
    const BlobId public_cid = blob::compute_blob_id(plain);
    const auto public_post =
        store_post(f, author.id, 600, "public", PostVisibility{PostVisibility::Public{}},
                   intent_of(VisibilityIntent::Public{}), {{public_cid, "image/png", plain.size()}});
    std::vector<File> files{{"bytes on disk", "image/png", {}, {}}};
    const auto sealed = sealed_post(files);
    const BlobId sealed_cid = files[0].cid;
    node().blob_store->store(public_cid, plain);
    node().blob_store->store(sealed_cid, files[0].sealed);
    held_by_holder(public_post.id, public_cid);
    held_by_holder(sealed.id, sealed_cid);

    EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(public_cid)}}), b64("bytes on disk"));
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(public_cid)}, {"postIdHex", hex(public_post.id)}}),
              b64("bytes on disk"));
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(sealed_cid)}}), util::base64_encode(files[0].sealed));
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(sealed_cid)}, {"postIdHex", hex(sealed.id)}}), b64("bytes on disk"));
    EXPECT_EQ(traffic(), 0u);

    // The probe sees a read that must fetch: a stranger's public post whose
    // attachment only the holder has.
    const Author stranger = make_author();
    const crypto::Bytes far = bytes_of("bytes far away");
    const BlobId far_cid = blob::compute_blob_id(far);
    const auto far_post = store_post(f, stranger.id, 800, "far", PostVisibility{PostVisibility::Public{}},
                                     intent_of(VisibilityIntent::Public{}), {{far_cid, "image/png", far.size()}});
    serve(far_post.id, far);
    EXPECT_EQ(f.ok("get_blob", {{"cidHex", hex(far_cid)}, {"postIdHex", hex(far_post.id)}}), b64("bytes far away"));
    // The one request of the whole test: nothing the local reads set off
    // arrived later either.
    EXPECT_EQ(holder.handler->requests_seen(), 1u);
    EXPECT_EQ(traffic(), 1u);
}

}  // namespace
}  // namespace nimbrel::desktop::testing::posts
