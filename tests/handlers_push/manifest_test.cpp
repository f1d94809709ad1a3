// Manifest pushes over real QUIC on 127.0.0.1, with real keys and databases:
// which manifests are kept, where they are passed on, and what the node then
// fetches from a scripted sender that answers with good posts, another post,
// altered bytes and posts by another author.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/hash.hpp"
#include "nimbrel/handlers/push_fetch.hpp"
#include "nimbrel/handlers/push_manifest.hpp"
#include "nimbrel/crypto/manifest_signature.hpp"
#include "nimbrel/util/base64.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/protocol/blob.hpp"
#include "nimbrel/protocol/post_fetch.hpp"
#include "push_fixture.hpp"

namespace nimbrel::handlers::push_test {
namespace {

using protocol::MessageType;

// A peer that answers post requests from a script and notes every push.
class ScriptedSender final : public connection::StreamHandler {
public:
    // What to answer for each id; an id not in the script is answered "not found".
    std::map<types::PostId, protocol::SyncPost> posts;
    // Bytes go out exactly as entered, with no check that they hash to the id, so a test can plant
    // wrong bytes under an id. An id with no entry is answered "not found".
    std::map<types::BlobId, std::vector<std::uint8_t>> blobs;
    // Post ids never answered: the request is read and the stream held open.
    std::set<types::PostId> silent;
    // Needed only when `silent` has entries: the held request sleeps on this clock, so a test sets
    // it before the first silent id can be asked for.
    std::shared_ptr<runtime::Clock> clock;

    // This and the accessors below return copies made under the lock, so a test can compare them
    // while handlers go on adding. Entries stand in the order the requests arrived.
    std::vector<types::PostId> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<types::BlobId> blobs_asked() const {
        std::lock_guard lock(mutex_);
        return blobs_asked_;
    }
    std::vector<types::PostId> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    std::size_t pushes(MessageType type) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto t : pushes_) n += t == type;
        return n;
    }

    // Notes one push per stream. A keepalive returns before its body is read and is not counted,
    // so the counts hold only pushes the node chose to send.
    asio::awaitable<void> handle_uni(connection::StreamOrigin, std::unique_ptr<protocol::RecvStream> stream) override {
        auto typing = protocol::read_message_type(*stream);
        const auto type = co_await std::move(typing);
        if (type == MessageType::MeshKeepalive) co_return;
        auto reading = protocol::read_frame_body(*stream, protocol::kCap64MiB);
        const auto body = co_await std::move(reading);
        // Taken after the last co_await, so the coroutine never suspends while holding the mutex.
        std::lock_guard lock(mutex_);
        pushes_.push_back(type);
        if (type == MessageType::PostDownstreamRegister) {
            registered_.push_back(json::read<protocol::PostDownstreamRegisterPayload>(body.text()).post_id);
        }
    }

    // Answers blob and post requests from the script; a stream of another type ends without a
    // reply. Each request is noted before the reply is written, so a test may see an id in the
    // list while the asking node is still waiting.
    asio::awaitable<void> handle_bi(connection::StreamOrigin, protocol::BiStream stream, MessageType type) override {
        if (type == MessageType::BlobRequest) {
            auto reading = protocol::read_payload<protocol::BlobRequestPayload>(*stream.recv, 4096);
            const auto request = co_await std::move(reading);
            // Starts as the "not found" reply and is turned into a hit only if the script has the
            // id.
            auto reply = protocol::BlobResponsePayload::not_found(request.cid);
            {
                // The inner block ends the lock before the writes below can suspend.
                std::lock_guard lock(mutex_);
                blobs_asked_.push_back(request.cid);
                auto it = blobs.find(request.cid);
                if (it != blobs.end()) {
                    reply.found = true;
                    reply.data_b64 = util::base64_encode(it->second);
                }
            }
            auto writing = protocol::write_typed_message(*stream.send, MessageType::BlobResponse, reply);
            co_await std::move(writing);
            auto finishing = stream.send->finish();
            co_await std::move(finishing);
            co_return;
        }
        if (type != MessageType::PostFetchRequest) co_return;
        auto reading = protocol::read_payload<protocol::PostFetchRequestPayload>(*stream.recv, 4096);
        const auto request = co_await std::move(reading);
        protocol::PostFetchResponsePayload reply{request.post_id, false, std::nullopt};
        bool hold = false;
        {
            // The id is noted even when it is silent, which lets a test wait until the request has
            // arrived and only then move the clock.
            std::lock_guard lock(mutex_);
            asked_.push_back(request.post_id);
            hold = silent.count(request.post_id) != 0;
            auto it = posts.find(request.post_id);
            if (it != posts.end()) {
                reply.found = true;
                reply.post = it->second;
            }
        }
        // The sleep keeps the stream open inside this coroutine with nothing written or finished,
        // so the asking side sees neither a reply nor an end. It runs on the test's clock and
        // passes only if a test advances that clock by a whole day.
        if (hold) {
            auto waiting = clock->sleep(24h);
            co_await std::move(waiting);
            co_return;
        }
        auto writing = protocol::write_typed_message(*stream.send, MessageType::PostFetchResponse, reply);
        co_await std::move(writing);
        auto finishing = stream.send->finish();
        co_await std::move(finishing);
    }

private:
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<types::PostId> asked_;
    std::vector<types::BlobId> blobs_asked_;
    std::vector<types::PostId> registered_;
    std::vector<MessageType> pushes_;
};

// The number goes into both text and time, so different numbers give different posts, while the
// same author and number give the same post again and its id can be recomputed anywhere.
types::Post post_by(const NodeId& author, int n) {
    types::Post p;
    p.author = author;
    p.content = "post " + std::to_string(n);
    p.timestamp_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(n);
    return p;
}

// The id is worked out from the post as it is at this moment. Changing the post in the result
// afterwards leaves an id that no longer fits, which is how a test makes an altered reply.
protocol::SyncPost sync(const types::Post& post) { return {content::compute_post_id(post), post, {}, std::nullopt}; }

// Builds a manifest signed by `author`. The signature is made once the author's part is complete,
// so changing a field of that part later breaks it; `host` lies outside what is signed.
types::CdnManifest manifest(const Keys& author, const types::PostId& post_id, std::uint64_t updated_at,
                            const std::vector<types::PostId>& previous = {}) {
    types::CdnManifest m;
    auto& am = m.author_manifest;
    am.post_id = post_id;
    am.author = author.id;
    am.created_at = 1;
    am.updated_at = updated_at;
    for (const auto& id : previous) am.previous_posts.push_back({id, 5, false});
    am.signature = crypto::sign_manifest(author.seed, am);
    m.host = author.id;
    return m;
}

class PushManifestTest : public PushTest {
protected:
    std::shared_ptr<ScriptedSender> script = std::make_shared<ScriptedSender>();
    // The file that the manifests in these tests are pushed for. It is only an id; no bytes are
    // stored under it.
    const types::BlobId cid = some_id(200);

    // Reads back only the author's part of the stored manifest, so comparisons leave out `host`.
    // Empty means nothing is stored for the file.
    std::optional<types::AuthorManifest> held(PushNode& n) {
        return with_db(n, [&](storage::Storage& db) -> std::optional<types::AuthorManifest> {
            auto text = db.get_cdn_manifest(cid);
            if (!text) return std::nullopt;
            return storage::read_stored_manifest(*text)->author_manifest();
        });
    }
    void follow(PushNode& n, const NodeId& who) {
        with_db(n, [&](storage::Storage& db) {
            db.add_follow(who);
            return 0;
        });
    }
};

// A manifest replaces the stored one only if its signature fits, its time is later and its author
// is the same. With 100 stored, another 100, a 99 and an impostor's 500 are refused, and 101 is
// taken.
TEST_F(PushManifestTest, OnlyASignedNewerManifestByTheSameAuthorIsKeptAndPassedOnToOtherMeshHolders) {
    auto& us = add_node();
    auto& sender = add_node(script);
    auto& holder = add_node();
    auto& session_holder = add_node();
    link(us, sender);
    link(us, holder);
    session(us, session_holder);
    const Keys author = keys_of(1), impostor = keys_of(2);
    // Both nodes are recorded as holders of the file, so they differ only in being linked or
    // having just a session. The relay count of 1 further down is the linked one.
    for (auto* h : {&holder, &session_holder}) {
        clock->advance(1ms);
        with_db(us, [&](storage::Storage& db) {
            db.touch_file_holder(cid, h->id, {}, storage::HolderDirection::Sent);
            return 0;
        });
    }
    // Each node logs its own pushes; these are the ones `us` got from the sender.
    const std::string from_sender = "Received manifest push peer=" + types::id_to_hex(sender.id);
    // Waits for exactly one more log line from this sender, so each push is fully handled before
    // the next is sent. The line is logged for refused pushes too, which makes it usable for every
    // case here.
    auto push_manifest = [&](const types::CdnManifest& m) {
        clock->advance(1ms);
        const auto before = logged(from_sender).size();
        push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, m}}});
        EXPECT_TRUE(drive_until([&] { return logged(from_sender).size() == before + 1; }));
    };

    auto forged = manifest(author, some_id(50), 100);
    forged.author_manifest.updated_at = 200;  // no longer what was signed
    push_manifest(forged);
    EXPECT_FALSE(held(us));
    EXPECT_EQ(logged(from_sender + " stored=0 relayed=0").size(), 1u);

    const auto first = manifest(author, some_id(50), 100);
    push_manifest(first);
    EXPECT_EQ(held(us), first.author_manifest);
    EXPECT_EQ(logged(from_sender + " stored=1 relayed=1").size(), 1u);
    ASSERT_TRUE(drive_until([&] { return holder.tee->count(MessageType::ManifestPush) == 1; }));
    const auto forwarded = json::read<protocol::ManifestPushPayload>(holder.tee->arrivals().back().body);
    EXPECT_EQ(forwarded, (protocol::ManifestPushPayload{{{cid, first}}}));
    auto holders = with_db(us, [&](storage::Storage& db) { return db.get_file_holders(cid); });
    // The push put its sender at the head of the holders, ahead of the two recorded at the start;
    // the clock steps keep these moments apart.
    EXPECT_EQ(holders.front().peer, sender.id);

    // The same time again, an older one, and a newer one signed by another key.
    push_manifest(manifest(author, some_id(50), 100));
    push_manifest(manifest(author, some_id(50), 99));
    push_manifest(manifest(impostor, some_id(50), 500));
    EXPECT_EQ(held(us), first.author_manifest);
    // Log lines add up over the test: the forged push from the start plus the three just sent.
    EXPECT_EQ(logged(from_sender + " stored=0 relayed=0").size(), 4u);

    const auto second = manifest(author, some_id(50), 101);
    push_manifest(second);
    EXPECT_EQ(held(us), second.author_manifest);
    ASSERT_TRUE(drive_until([&] { return holder.tee->count(MessageType::ManifestPush) == 2; }));
    // Leaves time for an unwanted push to arrive, since the counts of zero below would also hold
    // if it were merely late.
    drive_for(300ms);
    EXPECT_EQ(script->pushes(MessageType::ManifestPush), 0u);  // never back to the sender
    EXPECT_EQ(session_holder.tee->count(MessageType::ManifestPush), 0u);
    EXPECT_TRUE(script->asked().empty());  // the author is not followed: nothing fetched
}

// Of twelve candidates, number 5 is already held, which leaves eleven; the limit of ten then cuts
// off number 11. Of the ten asked for, 1, 2, 3 and 4 fail, each for a different reason, so 0 and 6
// to 10 are kept.
TEST_F(PushManifestTest, AnnouncedPostsAreFetchedFromTheSenderAndOnlyTheRightOnesKept) {
    auto& us = add_node();
    auto& sender = add_node(script);
    link(us, sender);
    const Keys author = keys_of(1), stranger = keys_of(2);
    follow(us, author.id);

    // Twelve candidates: the manifest's post and eleven earlier ones.
    std::vector<types::Post> posts;
    for (int i = 0; i < 12; ++i) posts.push_back(post_by(author.id, i));
    // Replaced before the ids are computed, so the id fits the post and only the author is wrong.
    posts[3] = post_by(stranger.id, 3);  // a post by another key under the author's manifest
    std::vector<types::PostId> ids;
    for (const auto& p : posts) ids.push_back(content::compute_post_id(p));
    for (int i = 0; i < 12; ++i) script->posts[ids[i]] = sync(posts[i]);
    // Post 6 is valid in itself, but must not be taken as the answer for 1. It is stored later,
    // when its own id is asked for.
    script->posts[ids[1]] = sync(posts[6]);  // asked for 1, answers with 6
    auto altered = sync(posts[2]);
    altered.post.content = "altered";  // the id no longer fits the bytes
    script->posts[ids[2]] = altered;
    script->posts.erase(ids[4]);  // not found
    with_db(us, [&](storage::Storage& db) {  // already held: not asked for
        db.store_post_with_visibility(ids[5], posts[5], types::PostVisibility{});
        return 0;
    });

    // Starts at 1 because post 0 is the manifest's own post and is named there.
    std::vector<types::PostId> previous(ids.begin() + 1, ids.end());
    push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, manifest(author, ids[0], 1, previous)}}});
    // Both conditions are needed: the tenth request is noted before its reply has been dealt with,
    // and no task is running before the push arrives either.
    ASSERT_TRUE(drive_until([&] { return script->asked().size() == 10 && us.tasks->running() == 0; }));
    drive_for(300ms);

    // The first ten missing candidates, in manifest order.
    std::vector<types::PostId> want_asked{ids[0], ids[1], ids[2], ids[3], ids[4], ids[6], ids[7], ids[8], ids[9], ids[10]};
    EXPECT_EQ(script->asked(), want_asked);
    const std::vector<int> kept{0, 6, 7, 8, 9, 10};
    std::vector<types::PostId> want_registered;
    for (int i : kept) want_registered.push_back(ids[i]);
    // Registrations travel as separate pushes and may still be on their way after the fetch has
    // ended.
    EXPECT_TRUE(drive_until([&] { return script->registered().size() == kept.size(); }));
    EXPECT_EQ(script->registered(), want_registered);
    with_db(us, [&](storage::Storage& db) {
        for (int i = 0; i < 12; ++i) {
            // Post 5 is present because the test stored it, the others because they were fetched.
            const bool want = i == 5 || std::find(kept.begin(), kept.end(), i) != kept.end();
            EXPECT_EQ(db.get_post(ids[i]).has_value(), want) << i;
        }
        auto holders = db.get_file_holders(ids[0]);
        EXPECT_EQ(holders.size(), 1u);
        return 0;
    });
    EXPECT_EQ(logged("ManifestPush post discovery — fetching blobs discovered=6").size(), 1u);
}

// Calls the fetch directly with eleven good posts, past the push handling that picks candidates,
// so it is the fetch's own limit that stops it. The eleventh is neither asked for nor stored.
TEST_F(PushManifestTest, TheFetchStopsAfterTenNewlyStoredPostsWhateverItIsGiven) {
    auto& us = add_node();
    auto& sender = add_node(script);
    link(us, sender);
    const Keys author = keys_of(1);
    FetchList list;
    for (int i = 0; i < 11; ++i) {
        const auto post = post_by(author.id, i);
        script->posts[content::compute_post_id(post)] = sync(post);
        list.emplace_back(content::compute_post_id(post), author.id);
    }
    const auto summary = run(fetch_manifest_push_posts(us.manager, sender.id, list));
    EXPECT_EQ(summary.discovered, 10u);
    EXPECT_EQ(script->asked().size(), 10u);
    EXPECT_FALSE(with_db(us, [&](storage::Storage& db) { return db.get_post(list.back().first).has_value(); }));

    // A sender that is no mesh peer is not asked at all.
    auto& stranger = add_node(script);
    const auto none = run(fetch_manifest_push_posts(us.manager, stranger.id, list));
    EXPECT_EQ(none.discovered, 0u);
    // Both senders share one script, so a request to the unlinked one would have raised this count
    // to 11.
    EXPECT_EQ(script->asked().size(), 10u);
}

// The limit for one post is ten seconds on the test's clock: after 9,999 ms the first request
// still blocks the second, and 1 ms more lets it go. Only the second post is then registered.
TEST_F(PushManifestTest, ASenderThatNeverAnswersCostsThePostsLimitAndTheNextPostFollows) {
    auto& us = add_node();
    auto& sender = add_node(script);
    script->clock = clock;
    link(us, sender);
    const Keys author = keys_of(1);
    follow(us, author.id);
    const auto first = post_by(author.id, 1), second = post_by(author.id, 2);
    const auto first_id = content::compute_post_id(first), second_id = content::compute_post_id(second);
    script->silent.insert(first_id);
    script->posts[second_id] = sync(second);
    push(sender, us, MessageType::ManifestPush,
         protocol::ManifestPushPayload{{{cid, manifest(author, first_id, 1, {second_id})}}});
    // Once the sender holds the request, the wait for its reply has begun
    // (time stands still): just short of the limit nothing moves on.
    ASSERT_TRUE(drive_until([&] { return script->asked().size() == 1; }));
    clock->advance(9'999ms);
    drive_for(100ms);
    EXPECT_EQ(script->asked().size(), 1u);
    clock->advance(1ms);
    ASSERT_TRUE(drive_until([&] { return script->registered().size() == 1 && us.tasks->running() == 0; }));
    EXPECT_EQ(script->asked(), (std::vector<types::PostId>{first_id, second_id}));
    EXPECT_EQ(script->registered(), std::vector<types::PostId>{second_id});
}

// While one fetch waits, newer manifests from the same sender are still stored but start no
// further fetch. The clock is not advanced after the first request, so that fetch cannot run into
// its time limit and make room.
TEST_F(PushManifestTest, ASenderHasOneManifestFetchRunningAtATime) {
    auto& us = add_node();
    auto& sender = add_node(script);
    script->clock = clock;
    link(us, sender);
    const Keys author = keys_of(1);
    follow(us, author.id);
    std::vector<types::PostId> ids;
    for (int i = 1; i <= 3; ++i) {
        ids.push_back(content::compute_post_id(post_by(author.id, i)));
        // All three are silent, so a second fetch would show up as another id in `asked` and as
        // another running task.
        script->silent.insert(ids.back());
    }
    push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, manifest(author, ids[0], 1)}}});
    ASSERT_TRUE(drive_until([&] { return script->asked().size() == 1; }));
    // Newer manifests naming other posts, while the first fetch still waits.
    push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, manifest(author, ids[1], 2)}}});
    push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, manifest(author, ids[2], 3)}}});
    // Waiting for the manifest with time 3 shows that the pushes were handled and not just still
    // under way. Whichever lands first, 3 stays, as an older one never replaces it.
    ASSERT_TRUE(drive_until([&] { return held(us) && held(us)->updated_at == 3; }));
    drive_for(300ms);
    EXPECT_EQ(script->asked(), std::vector<types::PostId>{ids[0]});
    EXPECT_EQ(us.tasks->running(), 1u);
}

// Four attachments lead to three requests, because the one already in the blob store is skipped.
// Of those three, only the one whose bytes hash to its id is kept.
TEST_F(PushManifestTest, TheAttachmentsOfNewlyStoredPostsAreFetchedAndKeptOnlyWhenTheyHashToTheirIds) {
    auto& us = add_node();
    auto& sender = add_node(script);
    link(us, sender);
    const Keys author = keys_of(1);
    follow(us, author.id);
    const std::vector<std::uint8_t> good{1, 2, 3}, held_bytes{4, 5}, wanted{6, 7, 8};
    const types::BlobId good_id = crypto::blake3_hash(good), held_id = crypto::blake3_hash(held_bytes),
                        bad_id = crypto::blake3_hash(wanted), missing_id = some_id(201);
    script->blobs[good_id] = good;
    script->blobs[held_id] = held_bytes;
    // Also three bytes long, as the attachment says, so the length cannot give it away and only
    // the hash can.
    script->blobs[bad_id] = {9, 9, 9};  // not the bytes of that id
    // Put into the blob store only, with no database record made here; that is enough for it not
    // to be requested.
    us.blobs->store(held_id, held_bytes);

    auto post = post_by(author.id, 1);
    post.attachments = {{good_id, "image/png", 3}, {held_id, "image/png", 2}, {bad_id, "image/png", 3},
                        {missing_id, "image/png", 1}};
    // Computed after the attachments are in place, so it is the id of the post exactly as the
    // sender will serve it.
    const auto post_id = content::compute_post_id(post);
    script->posts[post_id] = sync(post);
    push(sender, us, MessageType::ManifestPush, protocol::ManifestPushPayload{{{cid, manifest(author, post_id, 1)}}});
    ASSERT_TRUE(drive_until([&] { return script->blobs_asked().size() == 3 && us.tasks->running() == 0; }));

    EXPECT_EQ(script->blobs_asked(), (std::vector<types::BlobId>{good_id, bad_id, missing_id}));
    EXPECT_TRUE(us.blobs->has(good_id));
    EXPECT_FALSE(us.blobs->has(bad_id));
    EXPECT_FALSE(us.blobs->has(missing_id));
    with_db(us, [&](storage::Storage& db) {
        // A kept blob is also recorded in the database under the post that brought it.
        EXPECT_EQ(db.get_blob_post_id(good_id), post_id);
        EXPECT_FALSE(db.has_blob(bad_id));
        return 0;
    });
    EXPECT_EQ(logged("ManifestPush blob fetch failed cid=" + types::id_to_hex(bad_id) +
                     " error=blob CID mismatch from peer " + types::id_to_hex(sender.id))
                  .size(),
              1u);
    // The mismatch is the only failure logged: a plain "not found", as for `missing_id`, does not
    // produce this line.
    EXPECT_EQ(logged("ManifestPush blob fetch failed").size(), 1u);
}

// Calls the handler directly, so no link or second node is needed and the sender is just an id.
TEST_F(PushManifestTest, ALongPushWaitsForTheDatabaseWithoutTheManagersLockAndStoresEachFileOnce) {
    // Thousands of copies of one file's manifest, pushed while every database
    // connection is busy: the case waits for one without holding the
    // manager's lock, then stores the file's manifest once.
    auto& us = add_node();
    const Keys author = keys_of(1);
    const auto m = manifest(author, some_id(50), 100);
    const protocol::ManifestPushPayload payload{std::vector<protocol::ManifestPushEntry>(3000, {cid, m})};
    // Holding these guards keeps the connections out of the pool; the loop takes them until the
    // pool has none left to give.
    std::vector<storage::StorageGuard> busy;
    while (auto guard = us.pool->try_get()) busy.push_back(std::move(*guard));
    const NodeId sender = keys_of(2).id;
    std::optional<ManifestPushOutcome> outcome;
    // `outcome` is filled only when the handler completes, so while it is empty the handler is
    // still waiting.
    asio::co_spawn(io, handle_manifest_push(us.manager, sender, payload),
                   [&](std::exception_ptr, ManifestPushOutcome o) { outcome = std::move(o); });
    drive_for(100ms);
    EXPECT_FALSE(outcome);
    // Checked while the handler is known to be unfinished; a lock held across the wait for a
    // connection would show here.
    EXPECT_FALSE(us.manager->is_locked());
    // Destroying the guards gives the connections back, which lets the handler go on.
    busy.clear();
    ASSERT_TRUE(drive_until([&] { return outcome.has_value(); }));
    // The 3000 entries carry the same file and the same manifest, so they count as one stored
    // manifest.
    EXPECT_EQ(outcome->stored, 1u);
    EXPECT_EQ(held(us), m.author_manifest);
}

}  // namespace
}  // namespace nimbrel::handlers::push_test
