// Reading an archive: the summary, the import as a new identity with its key
// checked against the manifest, exact member names, stored and deflated
// members, and the bounds on the manifest and the key member.
#include <gtest/gtest.h>

#include "import/import_fixture.hpp"
#include "nimbrel/import/archive.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/types/identity_meta.hpp"

namespace nimbrel::archive_test {
namespace {

using exports::ExportScope;

// Fixture with paths alone: data and zip name places inside the temporary folder, and neither is
// created here. Tests rely on that when they check that a failed import left no data behind.
class Reader : public ::testing::Test {
protected:
    storage::testing::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path zip = tmp.path() / "a.zip";
};

TEST_F(Reader, SummaryOfAFirstPartAndOfALaterPart) {
    SourceArchive a(tmp.path());
    // The follow and the setting are added before the archive is made, so that the summary has
    // both kinds of member to report.
    a.src.with_db([&](storage::Storage& s) {
        s.add_follow(a.friend_id);
        s.set_setting("text_size", "small");
        return 0;
    });
    a.make(ExportScope::Everything, {4000, exports::kMaxMemberBytes});
    ASSERT_GE(a.files.size(), 2u);
    const auto s = imports::read_import_summary(a.files[0]);
    EXPECT_EQ(s.node_id, types::id_to_hex(a.src.node_id));
    EXPECT_EQ(s.scope, "Everything");
    EXPECT_EQ(s.post_count, 5u);
    EXPECT_EQ(s.blob_count, 3u);
    EXPECT_TRUE(s.has_identity_key);
    EXPECT_TRUE(s.has_follows);
    EXPECT_TRUE(s.has_settings);
    // A search with rfind from position 0 can match just at the start, so this is a test for a
    // prefix. Together with the next check it pins the order of the JSON fields at both ends.
    EXPECT_EQ(json::write(s).rfind("{\"node_id\":\"", 0), 0u);
    EXPECT_NE(json::write(s).find("\"post_count\":5,\"blob_count\":3,\"has_identity_key\":true,\"has_follows\":true,"
                                  "\"has_settings\":true}"),
              std::string::npos);

    // A later part can still be summarised, but it reports no posts and no key, follows or
    // settings. Importing it as an identity therefore stops at the missing key.
    const auto later = imports::read_import_summary(a.files[1]);
    EXPECT_EQ(later.post_count, 0u);
    EXPECT_FALSE(later.has_identity_key || later.has_follows || later.has_settings);
    EXPECT_EQ(message_of([&] { imports::import_as_identity(a.files[1], data); }),
              "Export doesn't contain an identity key");
}

TEST_F(Reader, ImportAsIdentityWritesTheKeyAndAnAlphabeticalMeta) {
    SourceArchive a(tmp.path());
    const auto first = a.make(ExportScope::IdentityOnly);
    const std::string hex = types::id_to_hex(a.src.node_id);
    // Taken before the import so that created_at has a lower bound without depending on an exact
    // clock value.
    const auto before = imports::now_ms();
    EXPECT_EQ(imports::import_as_identity(first, data), hex);
    const fs::path folder = data / "identities" / hex;
    // The key file holds the seed as raw bytes, not as hex.
    EXPECT_EQ(read_file(folder / "identity.key"), std::string(a.src.seed.begin(), a.src.seed.end()));
    const std::string meta = read_file(folder / "meta.json");
    // With the fields in alphabetical order created_at comes first, on its own line with an indent
    // of two blanks.
    EXPECT_EQ(meta.rfind("{\n  \"created_at\": ", 0), 0u) << meta;
    const auto m = types::read_identity_meta(meta);
    EXPECT_EQ(m.display_name, "Imported " + hex.substr(0, 12));
    EXPECT_GE(m.created_at, before);
    EXPECT_EQ(m.created_at, m.last_used_at);
    // Exactly two entries, identity.key and meta.json, so no temporary file stays behind in the
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    // The same archive again is refused because the identity's folder is there; the message
    // shortens the id to its first 12 digits.
    EXPECT_EQ(message_of([&] { imports::import_as_identity(first, data); }),
              "Identity " + hex.substr(0, 12) + " already exists");
}

TEST_F(Reader, ImportAsIdentityRefusesAKeyOrIdThatCannotBeTheIdentity) {
    const auto seed = random_seed();
    const std::string hex = types::id_to_hex(crypto::public_key_from_seed(seed));
    const std::string key(seed.begin(), seed.end());
    // The right length but the wrong key, so this case gets past any length check and must fail on
    // the comparison with the node id.
    const std::string other_key(32, '\x05');
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // One archive to build and the error it must give. A key of nullopt leaves the key member out
    // altogether, which is a different case from a key of the wrong length.
    struct Case {
        std::string node_id;
        std::optional<std::string> key;
        std::string error;
    } cases[] = {
        {hex, std::nullopt, "Export doesn't contain an identity key"},
        {hex, other_key, "identity key in archive does not match node id " + hex.substr(0, 12)},
        {hex, key.substr(0, 31), "identity key in archive does not match node id " + hex.substr(0, 12)},
        {hex, key + "x", "identity key in archive does not match node id " + hex.substr(0, 12)},
        {hex.substr(0, 63), key, "invalid node id in archive manifest"},
        {hex + "0", key, "invalid node id in archive manifest"},
        {upper, key, "invalid node id in archive manifest"},
        {"../" + hex.substr(3), key, "invalid node id in archive manifest"},
    };
    // The cases share one data folder, so the check after each import also proves that none of the
    // earlier cases created anything. The id starting with "../" is still 64 characters long: it
    // has to be refused for its characters, before it could become part of a path.
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> members{{"nimbrel-export/manifest.json", manifest_text(c.node_id)}};
        if (c.key) members.emplace_back("nimbrel-export/identity.key", *c.key);
        write_zip(zip, members);
        EXPECT_EQ(message_of([&] { imports::import_as_identity(zip, data); }), c.error) << c.node_id;
        EXPECT_FALSE(fs::exists(data / "identities")) << c.node_id;
    }
}

TEST_F(Reader, MembersAreFoundByTheirExactNameStoredOrDeflated) {
    const std::string hex = types::id_to_hex(crypto::public_key_from_seed(random_seed()));
    // The three near misses differ by a capital N, a capital F and a trailing slash. They run once
    // deflated and once stored, and must count as absent both times.
    for (bool stored : {false, true}) {
        write_zip(zip, {{"nimbrel-export/manifest.json", manifest_text(hex, ExportScope::PostsOnly)},
                        {"Nimbrel-export/identity.key", std::string(32, 'k')},
                        {"nimbrel-export/Follows.json", "[]"},
                        {"nimbrel-export/settings.json/", "[]"}},
                  stored);
        const auto s = imports::read_import_summary(zip);
        EXPECT_EQ(s.scope, "PostsOnly");
        EXPECT_FALSE(s.has_identity_key);
        EXPECT_FALSE(s.has_follows);
        EXPECT_FALSE(s.has_settings);
    }
}

TEST_F(Reader, FailuresOfOpeningAndOfTheManifest) {
    const std::string hex(64, 'a');
    EXPECT_EQ(message_of([&] { imports::read_import_summary(tmp.path() / "absent.zip"); }),
              "No such file or directory");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next line reads it.
    std::ofstream(zip) << "not a zip at all";
    EXPECT_EQ(message_of([&] { imports::read_import_summary(zip); }), "Not a zip archive");
    write_zip(zip, {{"nimbrel-export/posts.json", "[]"}});
    EXPECT_EQ(message_of([&] { imports::read_import_summary(zip); }), "specified file not found in archive");

    // A manifest padded past 64 KiB is refused, one just under it is read.
    std::string m = manifest_text(hex);
    // The blanks go in after the opening brace, where JSON allows them, and bring the text to
    // exactly 65536 bytes. That still reads; the one blank added below makes 65537 and is refused.
    m.insert(1, std::string(64 * 1024 - m.size(), ' '));
    write_zip(zip, {{"nimbrel-export/manifest.json", m}});
    EXPECT_EQ(imports::read_import_summary(zip).node_id, hex);
    m.insert(1, " ");
    write_zip(zip, {{"nimbrel-export/manifest.json", m}});
    EXPECT_NE(message_of([&] { imports::read_import_summary(zip); }).find("exceeds 65536 bytes"), std::string::npos);

    // Well-formed JSON within the size bound, so the failure comes from the fields and not from
    // the text.
    write_zip(zip, {{"nimbrel-export/manifest.json", "{\"version\":1}"}});
    EXPECT_NE(message_of([&] { imports::read_import_summary(zip); }).find("missing field"), std::string::npos);
}

TEST_F(Reader, AMemberWhoseBytesDoNotMatchItsChecksumFailsItsRead) {
    // Stored, not deflated, so that the manifest's text stands readable in the zip and can be
    // found and changed there.
    write_zip(zip, {{"nimbrel-export/manifest.json", manifest_text(std::string(64, 'a'))}}, /*stored=*/true);
    std::string bytes = read_file(zip);
    const auto at = bytes.find("\"version\"");
    ASSERT_NE(at, std::string::npos);
    // One letter is replaced in place. Lengths and offsets stay right and the JSON stays well
    // formed, which leaves the checksum as the thing that no longer fits.
    bytes[at + 1] = 'V';
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_NE(message_of([&] { imports::read_import_summary(zip); }).find("CRC"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::archive_test
