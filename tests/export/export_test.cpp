// The export: members, their order and zip fields, what each scope holds, the
// posts of every own id, the blob list, the split into parts, the size limit,
// and what a failure leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "export/archive_fixture.hpp"
#include "nimbrel/export/export_data.hpp"
#include "nimbrel/json/codec.hpp"
#include "nimbrel/types/intent.hpp"
#include "nimbrel/types/profile.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::archive_test {
namespace {

using exports::ExportLimits;
using exports::ExportResult;
using exports::ExportScope;

// Builds only the record that a post carries. The size is what the post claims and nothing
// compares it with the store here, so a test can attach a blob that was never stored.
types::Attachment attach(const BlobId& id, std::uint64_t size, std::string mime = "image/png") {
    return types::Attachment{id, std::move(mime), size};
}

// Gives each test a fresh folder with one identity in it. The members depend on their order: tmp
// is built first because the other two take their paths from it, and it is destroyed last, after
// the database and blob store inside it.
class Export : public ::testing::Test {
protected:
    storage::testing::TempDir tmp;
    Identity me{tmp.path() / "me"};
    // Nothing in the fixture creates this folder or its parent, so an export has to make both
    // levels itself.
    fs::path out = tmp.path() / "out" / "nested";

    // Runs the export coroutine to its end on an io_context of its own, so tests can call it like
    // a plain function. An exception from the export comes out of the future in run() and reaches
    // the caller, which the failure tests rely on.
    ExportResult export_now(ExportScope scope, ExportLimits limits = {}) {
        return run(exports::export_data({me.db, me.blobs, me.dir, me.node_id}, scope, out, me.pool, limits));
    }
    std::string hex(const BlobId& id) { return types::id_to_hex(id); }
};

TEST_F(Export, EverythingHoldsEveryMemberInOrderWithFixedZipFields) {
    const auto persona_seed = random_seed();
    // A second id whose seed this identity holds. Posts signed with its node id count as own posts
    // in the export.
    types::PostingIdentity persona{crypto::public_key_from_seed(persona_seed), persona_seed, "Work", 10};
    me.with_db([&](storage::Storage& s) {
        s.upsert_posting_identity(persona);
        s.add_follow(persona.node_id);
        types::PublicProfile prof;
        prof.node_id = me.node_id;
        prof.display_name = "Me";
        prof.updated_at = 3;
        s.store_profile(prof);
        // The settings go in with notif_posts first, but the expected JSON below has text_size
        // first and no "unrelated". The export therefore picks known keys in an order of its own,
        // not in insertion or alphabetical order.
        s.set_setting("notif_posts", "1");
        s.set_setting("text_size", "large");
        s.set_setting("unrelated", "x");
        return 0;
    });
    const auto a = me.add_blob(random_bytes(3000, 1));
    // A hash with no bytes in the store. The export must skip it without failing, yet still count
    // it in the manifest.
    const BlobId missing = crypto::blake3_hash(random_bytes(10, 2));
    const auto c = me.add_blob(random_bytes(500, 3));
    // Walking the posts newest first gives a, missing, then c and a again. The repeat is dropped,
    // so three distinct blobs are listed and the two that exist, a and c, are written in that
    // order.
    const auto own = me.add_post(me.node_id, "mine", {attach(a, 3000), attach(missing, 10)}, 200, {},
                                 types::VisibilityIntent{types::VisibilityIntent::Circle{"Family"}});
    const auto as_persona = me.add_post(persona.node_id, "as persona", {attach(c, 500), attach(a, 3000)}, 100);
    // This post is the newest of all, so it would come first in posts.json if the export did not
    // select by author.
    me.add_post(crypto::public_key_from_seed(random_seed()), "someone else", {}, 300);

    const ExportResult r = export_now(ExportScope::Everything);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0], out / (exports::base_name(me.node_id) + ".zip"));
    EXPECT_EQ(r.posts, 2u);
    EXPECT_EQ(r.blobs, 2u);  // the missing one is counted in the manifest only

    const auto ms = members_of(r.files[0]);
    EXPECT_EQ(names_of(ms), (std::vector<std::string>{
                                "nimbrel-export/manifest.json", "nimbrel-export/identity.key",
                                "nimbrel-export/posting_identities.json", "nimbrel-export/posts.json",
                                "nimbrel-export/follows.json", "nimbrel-export/profiles.json",
                                "nimbrel-export/settings.json", "nimbrel-export/blobs/" + hex(a),
                                "nimbrel-export/blobs/" + hex(c)}));
    for (const auto& m : ms) EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    // The raw directory is read because libzip converts the DOS date and time before it hands them
    // out. The date packs years since 1980, month and day: 0 | 1 << 5 | 1 is 33. Fixed values keep
    // the clock and time zone out of the entries.
    for (const auto& e : raw_directory(r.files[0])) {
        EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name;  // 1980-01-01
        EXPECT_EQ(e.dos_time, 0) << e.name;
        EXPECT_EQ(e.external, 0u) << e.name;
        EXPECT_EQ(e.extra_len, 0) << e.name;  // no Zip64 extra field
    }

    auto manifest = json::read<exports::ExportManifest>(ms[0].bytes);
    EXPECT_EQ(manifest.post_count, 2u);
    EXPECT_EQ(manifest.blob_count, 3u);
    EXPECT_EQ(manifest.total_chunks, 1u);
    EXPECT_EQ(manifest.chunk_index, 0u);
    EXPECT_EQ(manifest.node_id, types::id_to_hex(me.node_id));
    // The manifest holds the time of the export, so its text cannot be a constant here. Writing
    // the parsed value again must give the same bytes, which pins key order, spacing and the
    // absence of extra fields.
    EXPECT_EQ(ms[0].bytes, exports::write_manifest(manifest));
    EXPECT_EQ(ms[1].bytes, std::string(me.seed.begin(), me.seed.end()));
    EXPECT_EQ(ms[2].bytes, exports::pretty(json::write(std::vector{persona})));

    auto posts = json::read<std::vector<exports::ExportedPost>>(ms[3].bytes);
    ASSERT_EQ(posts.size(), 2u);  // newest first; the persona's post is an own post too
    EXPECT_EQ(posts[0].id, types::id_to_hex(own));
    // The intent is a plain string in a debug-like form, while visibility_json is JSON text inside
    // a string and so keeps its own quotes.
    EXPECT_EQ(posts[0].intent, "Circle(\"Family\")");
    EXPECT_EQ(posts[0].visibility_json, "\"Public\"");
    EXPECT_EQ(posts[1].id, types::id_to_hex(as_persona));
    EXPECT_EQ(posts[1].intent, std::nullopt);
    EXPECT_EQ(posts[1].header_json, std::nullopt);
    EXPECT_EQ(ms[3].bytes, exports::pretty(json::write(posts)));
    // An absent intent is written as an explicit null. Parsing alone would not prove this, since a
    // reader may also accept a missing key.
    EXPECT_NE(ms[3].bytes.find("\"intent\": null"), std::string::npos);

    EXPECT_EQ(ms[4].bytes, "[\n  \"" + types::id_to_hex(persona.node_id) + "\"\n]");
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // profile is left open.
    EXPECT_EQ(ms[5].bytes.rfind("[\n  {\n    \"anchors\": [],\n    \"avatar_cid\": null,\n    \"bio\": \"\",", 0), 0u)
        << ms[5].bytes;
    EXPECT_EQ(ms[6].bytes, "[\n  [\n    \"text_size\",\n    \"large\"\n  ],\n  [\n    \"notif_posts\",\n    \"1\"\n  ]\n]");
    const auto a_bytes = *me.blobs->get(a);
    EXPECT_EQ(ms[7].bytes, std::string(a_bytes.begin(), a_bytes.end()));

    struct stat st;
    ASSERT_EQ(::stat(r.files[0].c_str(), &st), 0);
    // Only the owner may read or write the part, which matters because it holds the raw seed from
    // identity.key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // no temporary left
}

// The follow exists so that a missing follows.json is due to the scope and not to an empty table.
// The same holds for the post under IdentityOnly.
TEST_F(Export, ScopesHoldTheirMembersOnly) {
    const auto seed = random_seed();
    me.with_db([&](storage::Storage& s) {
        s.upsert_posting_identity({crypto::public_key_from_seed(seed), seed, "P", 1});
        s.add_follow(me.node_id);
        return 0;
    });
    const auto a = me.add_blob(random_bytes(100, 4));
    me.add_post(me.node_id, "p", {attach(a, 100)}, 1);
    struct Case {
        ExportScope scope;
        std::vector<std::string> names;
    } cases[] = {
        {ExportScope::IdentityOnly,
         {"nimbrel-export/manifest.json", "nimbrel-export/identity.key", "nimbrel-export/posting_identities.json"}},
        {ExportScope::PostsOnly,
         {"nimbrel-export/manifest.json", "nimbrel-export/posts.json", "nimbrel-export/blobs/" + hex(a)}},
        {ExportScope::PostsWithIdentity,
         {"nimbrel-export/manifest.json", "nimbrel-export/identity.key", "nimbrel-export/posting_identities.json",
          "nimbrel-export/posts.json", "nimbrel-export/blobs/" + hex(a)}},
    };
    // All three exports write to the same path, each replacing the one before, so the members must
    // be read before the next round.
    for (const auto& c : cases) {
        const auto r = export_now(c.scope);
        ASSERT_EQ(r.files.size(), 1u);
        const auto ms = members_of(r.files[0]);
        EXPECT_EQ(names_of(ms), c.names) << exports::variant_name(c.scope);
        const auto m = json::read<exports::ExportManifest>(ms[0].bytes);
        // A post is stored in every round, so the 0 for IdentityOnly shows that the count follows
        // what the scope exports, not what the database holds.
        EXPECT_EQ(m.post_count, c.scope == ExportScope::IdentityOnly ? 0u : 1u);
        EXPECT_EQ(m.scope, c.scope);
    }
    // Without a key file and without posts: the manifest alone where nothing else applies.
    fs::remove(me.dir / "identity.key");
    // This comes after the loop because two of its cases expect both identity members. With the
    // key file and the persona gone, each member is left out rather than written empty.
    me.with_db([&](storage::Storage& s) {
        s.delete_posting_identity(crypto::public_key_from_seed(seed));
        return 0;
    });
    EXPECT_EQ(names_of(members_of(export_now(ExportScope::IdentityOnly).files[0])),
              std::vector<std::string>{"nimbrel-export/manifest.json"});
}

TEST_F(Export, PostsOnlyWithoutOwnPostsIsTheManifestAlone) {
    me.add_post(crypto::public_key_from_seed(random_seed()), "not mine", {}, 1);
    const auto r = export_now(ExportScope::PostsOnly);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.posts, 0u);
    EXPECT_EQ(r.blobs, 0u);
    const auto ms = members_of(r.files[0]);
    // With no own posts, posts.json is omitted altogether instead of holding an empty array, so a
    // reader must accept an archive without it.
    ASSERT_EQ(ms.size(), 1u);
    const auto m = json::read<exports::ExportManifest>(ms[0].bytes);
    EXPECT_EQ(m.post_count, 0u);
    EXPECT_EQ(m.blob_count, 0u);
}

// Blobs A, B, C of 3, 2 and 1 units in that order (the 3/2/1 GiB example,
// scaled to KB), with the part threshold in the same units.
TEST_F(Export, SplitsBeforeTheBlobThatWouldPassTheThreshold) {
    const std::uint64_t unit = 1024;
    const auto a = me.add_blob(random_bytes(3 * unit, 11));
    const auto b = me.add_blob(random_bytes(2 * unit, 12));
    const auto c = me.add_blob(random_bytes(1 * unit, 13));
    // Newest first, the posts name a, b, then c and a again, which gives the blob order a, b, c
    // with a written once.
    me.add_post(me.node_id, "newest", {attach(a, 3 * unit), attach(b, 2 * unit)}, 30);
    me.add_post(me.node_id, "older", {attach(c, unit), attach(a, 3 * unit)}, 20);

    // A stand-alone copy of the manifest a later part carries, made only to learn its length. The
    // time changes before the export runs, but its digit count does not, so the length still
    // matches exactly.
    exports::ExportManifest later{1, ExportScope::PostsOnly, types::id_to_hex(me.node_id), exports::now_ms(), 1, 0, 0, 0};
    const std::uint64_t later_manifest = exports::write_manifest(later).size();
    struct Case {
        // The sum counts contents before compression, manifest included. At manifest + 3072 bytes,
        // b (2048) and c (1024) just fill a later part; one byte less pushes c into a third. At
        // threshold 1 even the manifest is over, yet each part still takes one blob, so the split
        // always moves forward.
        std::uint64_t threshold;
        std::vector<std::vector<BlobId>> parts;
    } cases[] = {
        {4 * unit, {{a}, {b, c}}},                              // the example
        {later_manifest + 3 * unit, {{a}, {b, c}}},             // equal still fits
        {later_manifest + 3 * unit - 1, {{a}, {b}, {c}}},       // one byte less does not
        {1, {{a}, {b}, {c}}},                                   // the first blob always goes in part 0
        {100 * unit, {{a, b, c}}},
    };
    for (const auto& cs : cases) {
        // An export does not delete parts left by an earlier one with more parts, so each case
        // starts from an empty place.
        fs::remove_all(out);
        const auto r = export_now(ExportScope::PostsOnly, {cs.threshold, exports::kMaxMemberBytes});
        ASSERT_EQ(r.files.size(), cs.parts.size()) << cs.threshold;
        EXPECT_EQ(r.blobs, 3u);
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            // Part numbers in names count from 1 while chunk_index counts from 0: index 1 is
            // ".part2.zip".
            const std::string suffix = i == 0 ? ".zip" : ".part" + std::to_string(i + 1) + ".zip";
            EXPECT_EQ(r.files[i], out / (exports::base_name(me.node_id) + suffix));
            const auto ms = members_of(r.files[i]);
            std::vector<std::string> want{"nimbrel-export/manifest.json"};
            if (i == 0) want.push_back("nimbrel-export/posts.json");
            for (const auto& id : cs.parts[i]) want.push_back("nimbrel-export/blobs/" + hex(id));
            EXPECT_EQ(names_of(ms), want) << cs.threshold << " part " << i;
            const auto m = json::read<exports::ExportManifest>(ms[0].bytes);
            EXPECT_EQ(m.chunk_index, i);
            // total_chunks stays 1 in the first part even when three files are written, so it
            // cannot be used to find out how many parts there are. The post and blob counts cover
            // the whole export and stand in the first part only.
            EXPECT_EQ(m.total_chunks, i == 0 ? 1u : 0u);
            EXPECT_EQ(m.post_count, i == 0 ? 2u : 0u);
            EXPECT_EQ(m.blob_count, i == 0 ? 3u : 0u);
        }
    }
}

TEST_F(Export, AMemberOverTheLimitFailsAndThePartKeepsWhatWasComplete) {
    // The two sizes sit on either side of the limit of 1000: a member of exactly 1000 bytes is
    // written and one of 1001 fails.
    const auto small = me.add_blob(random_bytes(1000, 21));
    const auto big = me.add_blob(random_bytes(1001, 22));
    me.add_post(me.node_id, "p", {attach(small, 1000), attach(big, 1001)}, 1);
    try {
        // The part threshold keeps its default, so no split takes place and only the member limit
        // can stop the export.
        export_now(ExportScope::PostsOnly, {exports::ExportLimits{}.part_bytes, 1000});
        ADD_FAILURE() << "export succeeded";
    } catch (const std::exception& e) {
        // The exact text is pinned, so rewording the error breaks this test.
        EXPECT_STREQ(e.what(), "Large file option has not been set");
    }
    // members_of opens the part with a consistency check, so the failed export must still have
    // finished the zip directory and given the file its final name.
    const auto part = out / (exports::base_name(me.node_id) + ".zip");
    EXPECT_EQ(names_of(members_of(part)), (std::vector<std::string>{"nimbrel-export/manifest.json",
                                                                    "nimbrel-export/posts.json",
                                                                    "nimbrel-export/blobs/" + hex(small)}));
}

// A blob file that cannot be read through fails the export; the part keeps
// the members before it, whole, under its own name, and no temporary stays.
TEST_F(Export, AnUnreadableBlobFailsTheExportAndEarlierMembersStay) {
    // A file of the kernel's that says 4096 bytes and holds fewer: the read
    // breaks off after the blob's size was taken.
    const fs::path short_file = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool needs_short_file = false;
    };
    // Each case puts something at the blob's path that exists but cannot be read as a blob. The
    // pipe has no writer, so a plain blocking open for reading would hang the test instead of
    // failing.
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a file that ends before its size", [&](const fs::path& p) { fs::create_symlink(short_file, p); }, true},
    };
    // Raised twice a round, it makes new blobs and also dates the post: 32 and 33 in the first
    // round, with the post at 33, then 34 and 35. Posts from earlier rounds stay, but the current
    // one is newest, so its two blobs are reached first.
    std::uint64_t seed = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Checks that the kernel's file behaves as the case needs. is_regular_file has to come
        // first, since file_size throws when the file does not exist. A machine without it reports
        // a failure instead of passing untested.
        if (c.needs_short_file && !(fs::is_regular_file(short_file) && fs::file_size(short_file) > 100 &&
                                         read_file(short_file).size() < fs::file_size(short_file))) {
            ADD_FAILURE() << short_file << " is not a file shorter than its size here";
            continue;
        }
        const auto a = me.add_blob(random_bytes(100, ++seed));
        const BlobId bad = crypto::blake3_hash(random_bytes(5, ++seed));
        const auto bad_path = me.blobs->blob_path(bad);
        // The bad blob was never stored, so its folder may not exist yet.
        fs::create_directories(bad_path.parent_path());
        c.make(bad_path);
        me.add_post(me.node_id, "p" + std::to_string(seed), {attach(a, 100), attach(bad, 5)}, seed);
        EXPECT_THROW(export_now(ExportScope::PostsOnly), std::exception);
        const auto part = out / (exports::base_name(me.node_id) + ".zip");
        // The good blob is attached before the bad one, so it must be the last member that was
        // completed.
        EXPECT_EQ(names_of(members_of(part)).back(), "nimbrel-export/blobs/" + hex(a));
        EXPECT_EQ(unzip_test(part), 0);
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // no temporary left
        // Once removed, the blob counts as missing and is skipped, so it cannot fail a later
        // round. For the symlink this removes the link and leaves its target alone.
        fs::remove_all(bad_path);
    }
}

TEST_F(Export, ASecondExportReplacesTheFilesOfTheSameNames) {
    me.add_post(me.node_id, "p", {}, 1);
    const auto first = export_now(ExportScope::PostsOnly);
    // A file named like a second part, which the coming one-part export does not write. It must
    // survive unchanged: an export replaces only the names it produces and does not clear older
    // parts.
    std::ofstream(out / (exports::base_name(me.node_id) + ".part2.zip")) << "stale";
    me.add_post(me.node_id, "q", {}, 2);
    const auto second = export_now(ExportScope::PostsOnly);
    EXPECT_EQ(first.files, second.files);
    // Two posts at the same path show that the old archive was replaced by a full new one.
    EXPECT_EQ(json::read<exports::ExportManifest>(members_of(second.files[0])[0].bytes).post_count, 2u);
    EXPECT_EQ(read_file(out / (exports::base_name(me.node_id) + ".part2.zip")), "stale");
}

}  // namespace
}  // namespace nimbrel::archive_test
