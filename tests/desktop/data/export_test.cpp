// export_data through the command table: the four scopes compared exactly
// (anything else writes nothing), a relative folder below $HOME (else the
// passwd entry's home), an absolute one created, the answer naming every
// part in order with the counts, and a path that is not UTF-8 answered
// with U+FFFD.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "commands/data/export.hpp"
#include "data_fixture.hpp"

namespace nimbrel::desktop::testing::data {
namespace {

using commands::data::export_folder;
using commands::data::home_folder;
using commands::data::set_export_limits_for_tests;

// Only the entries directly in `dir`, sorted because directory_iterator promises no order. A
// folder that does not exist throws, so a missing export cannot pass for an empty one.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ExportData, TheScopeTextIsComparedExactly) {
    CommandFixture f;
    make_posts(f, 1);
    struct Case {
        const char* scope;
        const char* summary_scope;  // none: refused
        bool key;
        bool posts;
    };
    // The refused texts are near misses of accepted ones: another letter case, nothing at all, a
    // leading space and a hyphen for the underscore.
    const Case cases[] = {
        {"identity_only", "IdentityOnly", true, false},
        {"posts_only", "PostsOnly", false, true},
        {"posts_with_identity", "PostsWithIdentity", true, true},
        {"everything", "Everything", true, true},
        {"Everything", nullptr, false, false},
        {"", nullptr, false, false},
        {" everything", nullptr, false, false},
        {"posts-only", nullptr, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        // A folder of its own for each case: a refused scope can then be shown to have created
        // nothing, and no case reads an archive left by an earlier one.
        const fs::path dir = f.dir() / ("scope" + std::to_string(n++));
        if (!c.summary_scope) {
            EXPECT_EQ(f.error("export_data", {{"scope", c.scope}, {"outputDir", dir.string()}}), "Invalid scope");
            EXPECT_FALSE(fs::exists(dir));
            continue;
        }
        const fs::path archive = export_archive(f, c.scope, dir);
        // import_summary answers a JSON string whose content is itself JSON, hence the get before
        // the parse.
        const Json summary = Json::parse(f.ok("import_summary", {{"zipPath", archive.string()}}).get<std::string>());
        EXPECT_EQ(summary["scope"], c.summary_scope);
        EXPECT_EQ(summary["has_identity_key"], c.key);
        // make_posts(f, 1) makes two posts, the text alone and one with a blob, so a scope with
        // posts counts 2.
        EXPECT_EQ(summary["post_count"], c.posts ? 2 : 0);
    }
}

TEST(ExportData, ARelativeFolderLiesBelowTheHomeFolder) {
    CommandFixture f;
    const fs::path home = f.dir() / "home";
    fs::create_directories(home);
    // The environment belongs to the whole process. Declared after the fixture, `scoped` is
    // destroyed first and puts $HOME back before the fixture ends.
    ScopedHome scoped(home.string());
    const std::string answer = f.ok("export_data", {{"scope", "identity_only"}, {"outputDir", "Downloads"}});
    const fs::path written = exports::part_file_name(home / "Downloads", exports::base_name(f.node()->node_id), 0);
    EXPECT_EQ(answer, "Exported 0 posts, 0 blobs to 1 file(s): " + written.string());
    EXPECT_TRUE(fs::is_regular_file(written));
}

TEST(ExportData, WithoutHomeTheUsersPasswdEntryGivesTheHomeFolder) {
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // The empty optional unsets $HOME, the other sets it to an empty text; both must lead to the
    // passwd entry. Each round's ScopedHome restores the variable before the next one reads it.
    for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedHome scoped(home);
        EXPECT_EQ(home_folder(), fs::path(entry->pw_dir));
        EXPECT_EQ(export_folder("Downloads"), fs::path(entry->pw_dir) / "Downloads");
    }
    ScopedHome scoped(std::string("/somewhere/home"));
    EXPECT_EQ(export_folder("/abs/out"), fs::path("/abs/out"));
    EXPECT_EQ(export_folder("a/b"), fs::path("/somewhere/home/a/b"));
}

TEST(ExportData, AnAbsoluteFolderIsCreatedAndEveryPartIsNamed) {
    CommandFixture f;
    make_posts(f, 2);
    // Three levels are missing, so the export has to create the parents as well as the last
    // folder.
    const fs::path one = f.dir() / "not" / "yet" / "there";
    const std::string answer = f.ok("export_data", {{"scope", "everything"}, {"outputDir", one.string()}});
    const auto written = files_in(one);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(answer, "Exported 3 posts, 2 blobs to 1 file(s): " + written[0].string());

    // Parts small enough that every further blob starts a new one.
    make_posts(f, 1);
    // The second make_posts adds a text and one blob post: 3 + 2 = 5 posts and 2 + 1 = 3 blobs,
    // which at this limit makes three parts.
    exports::ExportLimits small;
    small.part_bytes = 1;
    set_export_limits_for_tests(small);
    const fs::path three = f.dir() / "three";
    const std::string split = f.ok("export_data", {{"scope", "posts_only"}, {"outputDir", three.string()}});
    // The limits are set apart from any fixture and would hold for later exports too, so they are
    // put back right after the one call, before a check can end the test.
    set_export_limits_for_tests(std::nullopt);
    const std::string base = exports::base_name(f.node()->node_id);
    std::string paths;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const fs::path part = exports::part_file_name(three, base, i);
        EXPECT_TRUE(fs::is_regular_file(part)) << part;
        // Joins the paths as the answer does, in part order from index 0, with ", " before each
        // but the first.
        paths += (i ? ", " : "") + part.string();
    }
    EXPECT_EQ(files_in(three).size(), 3u);
    EXPECT_EQ(split, "Exported 5 posts, 3 blobs to 3 file(s): " + paths);
}

TEST(ExportData, APathThatIsNotUtf8IsAnsweredWithTheReplacementCharacter) {
    CommandFixture f;
    // The byte 0xFF occurs nowhere in UTF-8. A hex escape takes in every hex digit that follows
    // it; the "m" ends this one.
    const fs::path home = f.dir() / "h\xFFme";
    fs::create_directories(home);
    // The odd byte comes in through $HOME because the arguments are JSON, whose text has to be
    // UTF-8.
    ScopedHome scoped(home.string());
    const Answer answer = f.call("export_data", {{"scope", "identity_only"}, {"outputDir", "out"}});
    ASSERT_TRUE(answer.ok) << answer.error_text();
    const std::string shown = (f.dir() / "h\xEF\xBF\xBDme" / "out").string() + "/" +
                              exports::base_name(f.node()->node_id) + ".zip";
    EXPECT_EQ(answer.value, "Exported 0 posts, 0 blobs to 1 file(s): " + shown);
    EXPECT_NO_THROW((void)answer.value.dump());  // valid JSON text
    // Only the answer is altered: on disk the folder keeps its real byte, so the path shown is not
    // the one to open.
    EXPECT_TRUE(fs::is_regular_file(home / "out" / (exports::base_name(f.node()->node_id) + ".zip")));
}

}  // namespace
}  // namespace nimbrel::desktop::testing::data
