// Importing an archive as personas: which personas enter, the default choice,
// posts kept with their ids only when the id is their content's, and repeats.
#include <gtest/gtest.h>

#include "import/import_fixture.hpp"
#include "nimbrel/import/personas.hpp"

namespace nimbrel::archive_test {
namespace {

// Fixture with two parties: the identity that a makes its archive from, and me, the identity that
// imports it. Both live in one temporary folder that belongs to a single test.
class Personas : public ::testing::Test {
protected:
    // Declared first on purpose: members are built in this order and destroyed in reverse, so the
    // folder exists before a and me take paths from it and outlasts them both.
    storage::testing::TempDir tmp;
    SourceArchive a{tmp.path()};
    Identity me{tmp.path() / "me"};

    std::string import(const fs::path& zip) {
        return run(imports::import_as_personas(zip, me.db, me.blobs, me.node_id, me.pool));
    }
};

TEST_F(Personas, TheKeyAndListedPersonasEnterAndPostsKeepTheirIds) {
    const auto p_seed = random_seed();
    const types::PostingIdentity listed{crypto::public_key_from_seed(p_seed), p_seed, "Listed", 7};
    a.src.with_db([&](storage::Storage& s) {
        s.upsert_posting_identity(listed);
        // The key's own id listed too: the key's persona (empty name) wins.
        s.upsert_posting_identity({a.src.node_id, a.src.seed, "Dup", 8});
        s.add_follow(a.friend_id);
        return 0;
    });
    const auto zip = a.make();
    EXPECT_EQ(import(zip), "Imported 2 personas, 5 posts (0 skipped), 4 blobs");
    me.with_db([&](storage::Storage& s) {
        const auto ps = s.list_posting_identities();
        // ADD_FAILURE with an early return 0 stands in for ASSERT here: the ASSERT macros leave by
        // a plain return, which does not compile in a lambda that returns an int.
        if (ps.size() != 2u) { ADD_FAILURE() << ps.size(); return 0; }
        const auto key_persona = s.get_posting_identity(a.src.node_id);
        if (!key_persona) { ADD_FAILURE(); return 0; }
        EXPECT_EQ(key_persona->display_name, "");
        EXPECT_EQ(key_persona->secret_seed, a.src.seed);
        EXPECT_EQ(s.get_posting_identity(listed.node_id)->display_name, "Listed");
        // The result holds two personas and no earlier one, and the default falls to the key's
        // persona rather than to the listed one.
        EXPECT_EQ(s.get_default_posting_id(), a.src.node_id);
        EXPECT_TRUE(s.is_following(a.friend_id));
        const auto posts = s.list_posts_with_visibility();
        EXPECT_EQ(posts.size(), 5u);
        std::size_t encrypted = 0;
        // Of the five posts two are encrypted. They keep the archive's author and their Friends
        // intent, so the loop counts them to prove that the inner check really ran.
        for (const auto& p : posts) {
            EXPECT_EQ(p.post.author, a.src.node_id);
            if (!p.visibility.is_public()) {
                ++encrypted;
                EXPECT_EQ(s.get_post_intent(p.id), types::VisibilityIntent{types::VisibilityIntent::Friends{}});
            }
        }
        EXPECT_EQ(encrypted, 2u);
        EXPECT_TRUE(s.has_blob(a.enc_blob));
        return 0;
    });
    expect_consistent(me);
    // On a repeat the personas are counted again although they are already there, while the five
    // known posts move to the skipped count and no blob is stored twice.
    EXPECT_EQ(import(zip), "Imported 2 personas, 0 posts (5 skipped), 0 blobs");
}

TEST_F(Personas, LeavesOutTheNetworkIdASeedThatIsNotItsIdAndForgedPosts) {
    const auto good_seed = random_seed();
    const auto wrong_seed = random_seed();
    // Of these three entries just the middle one may enter: the first is the receiver's own
    // network id, and the third carries a seed that does not produce its id.
    std::vector<types::PostingIdentity> listed{
        {me.node_id, me.seed, "my own network key", 1},
        {crypto::public_key_from_seed(good_seed), good_seed, "Good", 2},
        {crypto::public_key_from_seed(random_seed()), wrong_seed, "Seed of another id", 3},
    };
    types::Post post{crypto::public_key_from_seed(good_seed), "real", {}, 5};
    const auto id = content::compute_post_id(post);
    // Builds a row from an id and a post without checking that they belong together, which is what
    // lets the test pair a real post with a false id.
    auto entry = [](const types::PostId& pid, const types::Post& p) {
        return exports::ExportedPost{types::id_to_hex(pid), types::id_to_hex(p.author), p.content, "[]", p.timestamp_ms,
                                     "\"Public\"", std::nullopt, std::nullopt};
    };
    types::PostId forged = id;
    // Flipping one bit leaves a well-formed id of the right length, so it can be told from the
    // real one just by hashing the content.
    forged[0] ^= 1;
    auto bad_author = entry(id, post);
    bad_author.author = "zz";
    const fs::path zip = tmp.path() / "p.zip";
    write_zip(zip, {{"nimbrel-export/manifest.json", manifest_text(types::id_to_hex(me.node_id))},
                    {"nimbrel-export/identity.key", std::string(me.seed.begin(), me.seed.end())},
                    {"nimbrel-export/posting_identities.json", json::write(listed)},
                    {"nimbrel-export/posts.json",
                     json::write(std::vector{entry(id, post), entry(forged, post), bad_author})},
                    {"nimbrel-export/follows.json", "[\"nothex\", \"" + std::string(64, 'c') + "\"]"}});
    // Three rows go in, one is imported and one is reported as skipped, so the two refused rows do
    // not both show up in the summary.
    EXPECT_EQ(import(zip), "Imported 1 personas, 1 posts (1 skipped), 0 blobs");
    me.with_db([&](storage::Storage& s) {
        const auto ps = s.list_posting_identities();
        if (ps.size() != 1u) { ADD_FAILURE() << ps.size(); return 0; }
        EXPECT_EQ(ps[0].display_name, "Good");
        EXPECT_FALSE(s.get_posting_identity(me.node_id));
        EXPECT_TRUE(s.get_post(id));
        EXPECT_FALSE(s.get_post(forged));
        // The text that is not hex is dropped without failing the import; the 64-digit id is kept.
        EXPECT_EQ(s.list_follows().size(), 1u);
        return 0;
    });
}

TEST_F(Personas, AnIdentityWithTwoPersonasKeepsItsDefault) {
    const auto s1 = random_seed(), s2 = random_seed();
    const types::NodeId d = crypto::public_key_from_seed(s1);
    // Two personas and a chosen default exist before the import, unlike in the first test, so the
    // archive's persona must join them without taking over the default.
    me.with_db([&](storage::Storage& s) {
        s.upsert_posting_identity({d, s1, "one", 1});
        s.upsert_posting_identity({crypto::public_key_from_seed(s2), s2, "two", 2});
        s.set_default_posting_id(d);
        return 0;
    });
    const auto zip = a.make(exports::ExportScope::IdentityOnly);
    EXPECT_EQ(import(zip), "Imported 1 personas, 0 posts (0 skipped), 0 blobs");
    me.with_db([&](storage::Storage& s) {
        EXPECT_EQ(s.get_default_posting_id(), d);
        // Two personas from before plus the one from the archive's key.
        EXPECT_EQ(s.count_posting_identities(), 3u);
        return 0;
    });
}

}  // namespace
}  // namespace nimbrel::archive_test
