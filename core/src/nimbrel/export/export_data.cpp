/*
 * Exports an identity, its posts and related data into one or more part files. The coroutine first
 * collects what the scope asks for into a Gathered, then hands it to write_parts on the blocking
 * pool. The manifest is completed between these steps, because its counts come from the collected
 * lists. Several database reads may fail without ending the export; failures to read the key file,
 * open a blob for a reason other than absence, or write a part do end it.
 */
#include "nimbrel/export/export_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "nimbrel/blob/blob_store.hpp"
#include "nimbrel/crypto/bytes.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/runtime/blocking_pool.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/storage/storage.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/error.hpp"
#include "nimbrel/util/log.hpp"

namespace nimbrel::exports {
namespace {

namespace fs = std::filesystem;

auto log() { return util::logger("export"); }

// Only settings named here are exported, so a new setting has to be added to this list to be
// carried along.
constexpr std::string_view kSettingKeys[] = {"text_size",    "notif_messages",   "notif_posts",  "notif_nearby",
                                             "notif_reacts", "cache_size_bytes", "public_visible"};

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

// The key file's bytes, or nothing when its metadata cannot be read.
std::optional<crypto::Bytes> read_key_file(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing key file is tolerated above, but one that is there and cannot be opened ends the
    // export.
    if (fd < 0) throw_errno(errno);
    crypto::Bytes out;
    std::uint8_t buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw_errno(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    crypto::wipe(buf);
    ::close(fd);
    return out;
}

// Everything write_parts needs, held in memory so that the writing does not touch the database.
// The destructor wipes the key and the personas text, also when an exception unwinds the export.
struct Gathered {
    std::optional<crypto::Bytes> key;
    std::string personas_json;  // empty when none
    std::vector<ExportedPost> posts;
    std::vector<types::BlobId> blob_ids;
    std::vector<std::string> follows;
    std::vector<nlohmann::json> profiles;
    std::vector<std::pair<std::string, std::string>> settings;

    ~Gathered() {
        if (key) crypto::wipe(*key);
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(personas_json.data()), personas_json.size()));
    }
};

// A value that cannot be written becomes an empty text, so one bad attachment list or visibility
// does not stop the export.
template <class T>
std::string compact_or_empty(const T& v) {
    try {
        return json::write(v);
    } catch (...) {
        return {};
    }
}

// The blob's open file and size, or nothing when the store does not hold it.
struct BlobFile {
    // -1 means not open, which lets the destructor run on an object whose open failed.
    int fd = -1;
    std::uint64_t size = 0;
    ~BlobFile() {
        if (fd >= 0) ::close(fd);
    }
};

bool open_blob(const blob::BlobStore& store, const types::BlobId& id, BlobFile& out) {
    const fs::path p = store.blob_path(id);
    // Not blocking: a pipe where the blob's file should be is refused below
    // instead of waiting for a writer.
    out.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (out.fd < 0) {
        // Only an absent file makes the caller skip the blob; other errors, such as a denied
        // permission, throw.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw_errno(errno);
    }
    struct stat st;
    // Asks the open descriptor, not the path, so that type and size belong to the very file that
    // will be read.
    if (::fstat(out.fd, &st) != 0) throw_errno(errno);
    if (!S_ISREG(st.st_mode)) throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Writes every part; runs on the blocking pool.
ExportResult write_parts(const Gathered& g, const ExportManifest& first, const blob::BlobStore& store,
                         const fs::path& out_dir, const ExportLimits& limits) {
    // Dereferenced without a test: node_id has to be valid hex, which holds because export_data
    // makes it with id_to_hex.
    const std::string base = base_name(*types::id_from_hex(first.node_id));
    ExportResult result;
    result.posts = g.posts.size();
    std::uint32_t index = 0;
    PartWriter::remove_stale(part_file_name(out_dir, base, 0));
    auto part = std::make_unique<PartWriter>(part_file_name(out_dir, base, 0), limits.member_bytes);
    try {
        // The manifest is the first member of every part. The sections after it go into the first
        // part only, and an empty section gets no member.
        part->add(kManifestMember, write_manifest(first));
        if (g.key) part->add(kKeyMember, std::span<const std::uint8_t>(*g.key));
        if (!g.personas_json.empty()) part->add(kPersonasMember, std::string_view(g.personas_json));
        if (!g.posts.empty()) part->add(kPostsMember, pretty(json::write(g.posts)));
        if (!g.follows.empty()) part->add(kFollowsMember, pretty(json::write(g.follows)));
        if (!g.profiles.empty()) part->add(kProfilesMember, nlohmann::json(g.profiles).dump(2));
        if (!g.settings.empty()) part->add(kSettingsMember, pretty(json::write(g.settings)));

        for (const auto& id : g.blob_ids) {
            BlobFile file;
            if (!open_blob(store, id, file)) continue;
            // Starts a new part when the blob would pass the limit: at 70 bytes written and a
            // limit of 100, a blob of 40 moves on. The first blob written stays in the first part
            // whatever its size, and a blob larger than the limit is still written whole.
            if (part->member_bytes() + file.size > limits.part_bytes && result.blobs > 0) {
                result.files.push_back(part->finish());
                ++index;
                const fs::path next = part_file_name(out_dir, base, index);
                PartWriter::remove_stale(next);
                part = std::make_unique<PartWriter>(next, limits.member_bytes);
                ExportManifest later = first;
                // Later parts carry their own index but zero counts, so the post and blob totals
                // stand in the first manifest alone.
                later.chunk_index = index;
                later.total_chunks = 0;
                later.post_count = 0;
                later.blob_count = 0;
                part->add(kManifestMember, write_manifest(later));
            }
            part->add_from_fd(blob_member_name(id), file.fd, file.size);
            ++result.blobs;
        }
        result.files.push_back(part->finish());
    } catch (...) {
        // The part keeps the members completed before the failure.
        if (part->usable()) {
            // A second failure while finishing is swallowed, so that the throw below passes on the
            // error that came first.
            try {
                part->finish();
            } catch (...) {
            }
        }
        throw;
    }
    return result;
}

}  // namespace

boost::asio::awaitable<ExportResult> export_data(ExportSource source, ExportScope scope, fs::path out_dir,
                                                 runtime::BlockingPool& pool, ExportLimits limits) {
    // Each blocking call is made before it is awaited: a temporary in the
    // full expression of a co_await may be destroyed twice by GCC 12.
    auto creating = pool.run([&out_dir] {
        std::error_code ec;
        fs::create_directories(out_dir, ec);
        if (ec) throw Error(ec.message());
        return 0;
    });
    co_await std::move(creating);

    auto g = std::make_unique<Gathered>();
    ExportManifest manifest;
    manifest.scope = scope;
    manifest.node_id = types::id_to_hex(source.node_id);
    manifest.export_date = now_ms();

    if (has_identity(scope)) {
        const fs::path key_path = source.data_dir / "identity.key";
        auto reading = pool.run([key_path] { return read_key_file(key_path); });
        g->key = co_await std::move(reading);
    }

    if (has_posts(scope)) {
        auto getting = source.storage->get();
        auto db = co_await std::move(getting);
        // Own posts are those of every own id: the network id and each persona.
        std::set<types::NodeId> own{source.node_id};
        // If the personas cannot be listed, the export goes on with the posts of the network id
        // alone.
        try {
            for (auto& p : db->list_posting_identities()) {
                own.insert(p.node_id);
                crypto::wipe(p.secret_seed);
            }
        } catch (...) {
        }
        std::set<types::BlobId> listed;
        for (const auto& item : db->list_posts_with_visibility()) {
            if (!own.contains(item.post.author)) continue;
            ExportedPost e;
            e.id = types::id_to_hex(item.id);
            e.author = types::id_to_hex(item.post.author);
            e.content = item.post.content;
            e.attachments_json = compact_or_empty(item.post.attachments);
            e.timestamp_ms = item.post.timestamp_ms;
            e.visibility_json = compact_or_empty(item.visibility);
            // The header and the intent are optional extras: a failed read leaves the field as it
            // was and keeps the post.
            try {
                if (auto h = db->get_blob_header(item.id)) e.header_json = h->first;
            } catch (...) {
            }
            try {
                if (auto intent = db->get_post_intent(item.id)) e.intent = types::to_text(*intent);
            } catch (...) {
            }
            // A blob attached to several posts is listed once, at its first appearance, so it is
            // written and counted once.
            for (const auto& a : item.post.attachments)
                if (listed.insert(a.cid).second) g->blob_ids.push_back(a.cid);
            g->posts.push_back(std::move(e));
        }
    }

    if (scope == ExportScope::Everything) {
        auto getting = source.storage->get();
        auto db = co_await std::move(getting);
        // All or nothing: a failure part of the way clears the list, so an incomplete one is not
        // exported as if it were whole.
        try {
            for (const auto& f : db->list_follows()) g->follows.push_back(types::id_to_hex(f));
        } catch (...) {
            g->follows.clear();
        }
        try {
            for (const auto& p : db->list_profiles()) {
                try {
                    g->profiles.push_back(types::to_json_value(p));
                } catch (...) {
                    // A profile that cannot be converted leaves a null in its place, so the number
                    // of entries still matches the database.
                    g->profiles.push_back(nullptr);
                }
            }
        } catch (...) {
            g->profiles.clear();
        }
        for (auto key : kSettingKeys) {
            // One try for each key, so an unreadable setting costs only itself.
            try {
                if (auto v = db->get_setting(key)) g->settings.emplace_back(std::string(key), *v);
            } catch (...) {
            }
        }
    }

    // Counts the distinct ids collected. The blobs in the result are those written, which can be
    // fewer when the store lacks some.
    manifest.post_count = g->posts.size();
    manifest.blob_count = g->blob_ids.size();

    if (has_identity(scope)) {
        auto getting = source.storage->get();
        auto db = co_await std::move(getting);
        std::vector<types::PostingIdentity> personas;
        // Read anew, because the list used for the posts was local to that block and had its seeds
        // wiped.
        try {
            personas = db->list_posting_identities();
        } catch (...) {
            personas.clear();
        }
        if (!personas.empty()) g->personas_json = pretty(json::write(personas));
        // Wiping comes after the JSON is made, since the text is written from these seeds.
        for (auto& p : personas) crypto::wipe(p.secret_seed);
    }

    const blob::BlobStore& store = *source.blobs;
    // The references point into this coroutine's frame, and it stays suspended at the await below
    // until the writing is done.
    auto writing = pool.run(
        [&g, &manifest, &store, &out_dir, &limits] { return write_parts(*g, manifest, store, out_dir, limits); });
    ExportResult result = co_await std::move(writing);

    log()->info("Export complete posts={} blobs={} chunks={} scope={}", result.posts, result.blobs,
                result.files.size(), variant_name(scope));
    co_return result;
}

}  // namespace nimbrel::exports
