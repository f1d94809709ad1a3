/*
 * Imports an archive in two phases: one blocking read turns it into a StagedImport in memory, then
 * a coroutine writes that to the database. The read goes through the optional members one after
 * another, and a list that does not parse counts as empty. The writes run in a fixed order:
 * personas, then posts one at a time, then follows and profiles. Each post is looked up, checked,
 * has its blob files placed and is then stored, so a repeated import skips what is already held.
 */
#include "nimbrel/import/personas.hpp"

#include <fmt/format.h>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/crypto/signature.hpp"
#include "nimbrel/import/staging.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/peer.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::imports {
namespace {

auto log() { return util::logger("import"); }

// Everything read from the archive, with the persona seeds it owns. The destructor wipes them, and
// declaring it would suppress the implicit moves, so they are spelled out; that also rules out
// copies. A moved-from vector is empty, so only the last owner still has seeds to wipe.
struct StagedImport {
    std::vector<types::PostingIdentity> personas;
    ParsedImport posts;
    std::vector<types::NodeId> follows;
    std::vector<types::PublicProfile> profiles;

    StagedImport() = default;
    StagedImport(StagedImport&&) = default;
    StagedImport& operator=(StagedImport&&) = default;
    ~StagedImport() {
        for (auto& p : personas) crypto::wipe(p.secret_seed);
    }
};

// The seed must derive the public key it is listed under, or the persona could not sign for its
// id.
bool seed_gives_id(const types::PostingIdentity& p) {
    return crypto::public_key_from_seed(p.secret_seed) == p.node_id;
}

void add_persona(StagedImport& s, types::PostingIdentity p, const types::NodeId& network_id) {
    // The network key never becomes a persona: stored as one it would be taken
    // for the default persona, and the next start would rotate the network key.
    if (p.node_id == network_id) return;
    // The first persona with an id wins. The key member is read before the personas list, so a
    // list entry for the same id adds nothing.
    for (const auto& q : s.personas)
        if (q.node_id == p.node_id) return;
    s.personas.push_back(std::move(p));
}

StagedImport read_archive(const std::filesystem::path& archive, const blob::BlobStore& store,
                          const types::NodeId& network_id) {
    ZipReader zip(archive);
    StagedImport s;

    if (auto index = zip.find(exports::kKeyMember)) {
        auto key = zip.read(*index, kKeyMaxBytes);
        // A key of another length is passed over without an error, and the rest of the archive is
        // still read.
        if (key.size() == 32) {
            types::PostingIdentity p;
            std::copy(key.begin(), key.end(), p.secret_seed.begin());
            p.node_id = crypto::public_key_from_seed(p.secret_seed);
            p.created_at = now_ms();
            add_persona(s, std::move(p), network_id);
        }
        crypto::wipe(key);
    }

    if (auto text = read_optional_text(zip, exports::kPersonasMember)) {
        std::vector<types::PostingIdentity> listed;
        try {
            listed = json::read<std::vector<types::PostingIdentity>>(*text);
        } catch (...) {
            listed.clear();
        }
        // The text holds the seeds in readable form, so it is wiped whether or not it parsed.
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
        for (auto& p : listed) {
            if (seed_gives_id(p)) add_persona(s, p, network_id);
            crypto::wipe(p.secret_seed);
        }
    }

    if (auto text = read_optional_text(zip, exports::kPostsMember)) {
        std::vector<exports::ExportedPost> entries;
        try {
            entries = json::read<std::vector<exports::ExportedPost>>(*text);
        } catch (...) {
            entries.clear();
        }
        for (const auto& e : entries) {
            auto id = types::id_from_hex(e.id);
            auto author = types::id_from_hex(e.author);
            if (!id || !author) continue;
            ParsedPost p;
            p.id = *id;
            p.post.author = *author;
            p.post.content = e.content;
            p.post.attachments = decode_attachments(e.attachments_json);
            p.post.timestamp_ms = e.timestamp_ms;
            p.visibility = decode_visibility(e.visibility_json);
            p.blobs = stage_blobs(zip, store, p.post.attachments);
            s.posts.posts.push_back(std::move(p));
        }
    }

    if (auto text = read_optional_text(zip, exports::kFollowsMember)) {
        std::vector<std::string> hexes;
        try {
            hexes = json::read<std::vector<std::string>>(*text);
        } catch (...) {
            hexes.clear();
        }
        for (const auto& h : hexes)
            if (auto id = types::id_from_hex(h)) s.follows.push_back(*id);
    }

    if (auto text = read_optional_text(zip, exports::kProfilesMember)) {
        try {
            s.profiles = json::read<std::vector<types::PublicProfile>>(*text);
        } catch (...) {
            s.profiles.clear();
        }
    }
    return s;
}

}  // namespace

boost::asio::awaitable<std::string> import_as_personas(std::filesystem::path archive,
                                                       std::shared_ptr<storage::StoragePool> storage,
                                                       std::shared_ptr<blob::BlobStore> blobs,
                                                       types::NodeId network_id, runtime::BlockingPool& pool) {
    // The pool lambda borrows this reference and archive; both live in the coroutine frame, as
    // does the shared pointer behind store, until the awaited read is done.
    const blob::BlobStore& store = *blobs;
    // Each awaited call is made first: a temporary in the full expression of a
    // co_await may be destroyed twice by GCC 12.
    auto reading = pool.run([&archive, &store, network_id] { return read_archive(archive, store, network_id); });
    StagedImport s = co_await std::move(reading);

    std::uint64_t personas = 0, posts = 0, skipped = 0, blob_count = 0;
    {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        db->transaction([&] {
            // Counted before the upserts below, which would change the number. A failed count
            // leaves 0.
            std::uint64_t before = 0;
            try {
                before = db->count_posting_identities();
            } catch (...) {
            }
            for (const auto& p : s.personas) {
                db->upsert_posting_identity(p);
                ++personas;
            }
            // With 0 or 1 identities held before, the first imported persona becomes the default;
            // with 2 or more the present default stays. The front is the archive key's persona
            // when that was accepted, else the first accepted list entry.
            if (before < 2 && !s.personas.empty()) {
                try {
                    db->set_default_posting_id(s.personas.front().node_id);
                } catch (...) {
                }
            }
        });
    }

    for (auto& p : s.posts.posts) {
        {
            // The handle lives only in this block, so none is held while blob files are moved.
            auto getting = storage->get();
            auto db = co_await std::move(getting);
            bool found = false;
            try {
                found = db->get_post(p.id).has_value();
            } catch (...) {
            }
            if (found) {
                ++skipped;
                continue;
            }
        }
        // Archive ids are kept, so each must match its post. Checked before the blob files are
        // placed, so a rejected post puts none in place.
        if (!content::verify_post_id(p.id, p.post)) {
            log()->warn("Skipping post with invalid signature during import post_id={}", types::id_to_hex(p.id));
            ++skipped;
            continue;
        }
        // Only the intent is reduced to Public or Friends: whatever is not public gets Friends,
        // while the archive's visibility is stored unchanged.
        const types::VisibilityIntent intent = p.visibility.is_public()
                                                   ? types::VisibilityIntent{types::VisibilityIntent::Public{}}
                                                   : types::VisibilityIntent{types::VisibilityIntent::Friends{}};
        // Files first, rows second: a stop between the two leaves files without rows, not rows
        // naming missing files.
        auto placing = place_blobs(p.blobs, pool);
        co_await std::move(placing);
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        const bool stored = db->transaction([&] {
            if (!db->store_post_with_intent(p.id, p.post, p.visibility, intent)) return false;
            for (const auto& b : p.blobs) {
                db->record_blob(b.attachment.cid, p.id, p.post.author, b.file.size(), b.attachment.mime_type,
                                p.post.timestamp_ms);
                try {
                    db->pin_blob(b.attachment.cid);
                } catch (...) {
                }
            }
            return true;
        });
        if (!stored) {
            ++skipped;
            continue;
        }
        ++posts;
        blob_count += p.blobs.size();
    }

    {
        auto getting = storage->get();
        auto db = co_await std::move(getting);
        // Each follow and profile is tried by itself; one that fails is passed over and does not
        // show in the result text.
        for (const auto& f : s.follows) {
            try {
                db->add_follow(f);
            } catch (...) {
            }
        }
        for (const auto& pr : s.profiles) {
            try {
                db->store_profile(pr);
            } catch (...) {
            }
        }
    }
    co_return fmt::format("Imported {} personas, {} posts ({} skipped), {} blobs", personas, posts, skipped,
                          blob_count);
}

}  // namespace nimbrel::imports
