// The data folder's choice on real folders, and the reset: what it keeps
// (every identity's key file), what it removes (all else, the marker last),
// and that it follows no link out of the data folder.
#include "app/data_folder.hpp"

#include <set>

#include "app_fixture.hpp"
#include "nimbrel/util/error.hpp"

namespace nimbrel::desktop::app::test {
namespace {

// Every path below `root`, relative, links listed and not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // By default the iterator does not descend into linked folders, so files behind a link stay
    // out of the set. It throws if the root does not exist, so a listing also proves that the root
    // is there.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

TEST(DataFolderTest, TheChoiceFollowsAppImageThenTheExecutableThenTheUserFolder) {
    TempFolder temp;
    const fs::path t = temp.path();
    // A plain file in the place of a folder makes creation beneath it fail for every user, root
    // included, which removed write permission would not.
    write_file(t / "blocked", "a file where the executable's folder would be");
    struct Case {
        const char* name;
        std::optional<std::string> appimage;
        std::optional<fs::path> executable;
        fs::path expected;
    };
    // The first case gives both sources with different folders, so it shows that APPIMAGE wins:
    // the result lies in "apps", beside the image, and not in the mounted "bin" folder of the
    // executable.
    const std::vector<Case> cases = {
        {"APPIMAGE set, the executable elsewhere", (t / "apps" / "Nimbrel.AppImage").string(),
         t / "mount" / "usr" / "bin" / "nimbrel", t / "apps" / kDataFolderName},
        {"no APPIMAGE", std::nullopt, t / "install" / "nimbrel", t / "install" / kDataFolderName},
        {"the folder beside the executable cannot be created", std::nullopt, t / "blocked" / "nimbrel",
         t / "user"},
        {"no executable known", std::nullopt, std::nullopt, t / "user"},
    };
    for (const auto& c : cases) {
        DataFolderSources sources{c.appimage, c.executable, t / "user"};
        EXPECT_EQ(prepare_data_folder(sources), c.expected) << c.name;
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
        // Two cases expect the same user folder. If the first left it behind, the second would
        // pass the directory check without anything having been created.
        fs::remove_all(c.expected);
    }
}

TEST(DataFolderTest, AFolderBesideAppImageThatCannotBeCreatedFailsTheStart) {
    TempFolder temp;
    write_file(temp.path() / "blocked", "x");
    // The same obstacle beside the executable leads to the user folder in the test above. Beside
    // the AppImage there is no such fallback: the call throws and the user folder is not created
    // either.
    DataFolderSources sources{(temp.path() / "blocked" / "Nimbrel.AppImage").string(), std::nullopt,
                              temp.path() / "user"};
    EXPECT_THROW(prepare_data_folder(sources), nimbrel::Error);
    EXPECT_FALSE(fs::exists(temp.path() / "user"));
}

TEST(DataFolderTest, FromTheProcessReadsAppImageAndTheRunningProgram) {
    ::setenv("APPIMAGE", "/somewhere/Nimbrel.AppImage", 1);
    // The path does not exist, so the value is taken over as it stands and not looked up on disk.
    auto with = DataFolderSources::from_process("/user");
    ::setenv("APPIMAGE", "", 1);
    auto empty = DataFolderSources::from_process("/user");
    ::unsetenv("APPIMAGE");
    auto without = DataFolderSources::from_process("/user");
    EXPECT_EQ(with.appimage, "/somewhere/Nimbrel.AppImage");
    // A variable that is set but empty counts as not set; otherwise the choice would go by an
    // empty image path.
    EXPECT_FALSE(empty.appimage.has_value());
    EXPECT_FALSE(without.appimage.has_value());
    // Must stop the test here, because the next line dereferences the value.
    ASSERT_TRUE(without.executable.has_value());
    EXPECT_EQ(*without.executable, fs::read_symlink("/proc/self/exe"));
}

class ResetTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Built from temp, so it has to be declared after it: members are initialised in the order of
    // declaration. Only the path is made here; each test creates the folder's contents itself.
    fs::path data = temp.path() / "data";
    fs::path outside = temp.path() / "outside";
    const std::string id = std::string(64, 'a');
    const std::string linked_id = std::string(64, 'b');
    const std::string blob = "ab" + std::string(62, 'c');

    void SetUp() override {
        write_file(outside / "keep.txt", "not ours");
        // A key file outside gives the linked identity below a key of its own, so the tests can
        // tell a link judged by its target from one judged as a link.
        write_file(outside / "identity.key", "an outside key");
        write_file(outside / "sub" / "deep.txt", "deeper");
    }
};

TEST_F(ResetTest, KeepsEveryKeyFileAndRemovesAllElseWithoutFollowingLinks) {
    const fs::path ident = data / "identities" / id;
    write_file(ident / "identity.key", "the key");
    write_file(ident / "meta.json", "{}");
    write_file(ident / "nimbrel.db", "db");
    write_file(ident / "nimbrel.db-wal", "wal");
    write_file(ident / "blobs" / "ab" / blob, "blob");
    // A key directly in the data folder is kept just like one in an identity's folder.
    write_file(data / "identity.key", "the flat layout's key");
    write_file(data / "active_identity", id);
    write_file(data / "further.txt", "x");
    write_file(data / "identities" / "stray.txt", "x");
    fs::create_directories(data / "webview" / "store");
    fs::create_symlink(outside, data / "outside-link");
    // Seen through the link, this looks like an identity folder with a key file. It must still go,
    // as only the link belongs to the data folder.
    fs::create_symlink(outside, data / "identities" / linked_id);
    fs::create_symlink(outside / "keep.txt", ident / "linked-file");
    // The marker is empty, so its presence alone asks for the reset.
    write_file(data / kResetMarker, "");
    const auto outside_before = tree(outside);

    EXPECT_TRUE(carry_out_pending_reset(data));

    // The whole set is compared, folders included, so an emptied "blobs" or "webview" left behind
    // would fail as well as a file.
    EXPECT_EQ(tree(data), (std::set<std::string>{"identities", "identities/" + id,
                                                 "identities/" + id + "/identity.key", "identity.key"}));
    EXPECT_EQ(read_file(ident / "identity.key"), "the key");
    EXPECT_EQ(read_file(data / "identity.key"), "the flat layout's key");
    // The listing compares names only; the reads below check that the contents are unchanged too.
    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_EQ(read_file(outside / "keep.txt"), "not ours");
    EXPECT_EQ(read_file(outside / "identity.key"), "an outside key");
    EXPECT_FALSE(carry_out_pending_reset(data));  // the marker went last
}

TEST_F(ResetTest, AnIdentitiesFolderThatIsALinkIsRemovedAsALink) {
    fs::create_directories(data);
    // Here "identities" itself is the link, one level higher than in the test above. A reset that
    // walked into it would delete or sort through the files of the outside folder.
    fs::create_symlink(outside, data / "identities");
    write_file(data / kResetMarker, "");
    const auto outside_before = tree(outside);
    EXPECT_TRUE(carry_out_pending_reset(data));
    // The listing would throw on a missing root, so this also shows that the data folder itself
    // survives the reset.
    EXPECT_TRUE(tree(data).empty());
    EXPECT_EQ(tree(outside), outside_before);
}

TEST_F(ResetTest, NoMarkerNoWipeAndAMarkerInAnEmptyFolderRemovesOnlyItself) {
    write_file(data / "further.txt", "x");
    EXPECT_FALSE(carry_out_pending_reset(data));
    // Without a marker the call answers false and leaves the folder exactly as it was.
    EXPECT_EQ(tree(data), std::set<std::string>{"further.txt"});

    const fs::path fresh = temp.path() / "fresh";
    write_file(fresh / kResetMarker, "");
    EXPECT_TRUE(carry_out_pending_reset(fresh));
    EXPECT_TRUE(tree(fresh).empty());
}

}  // namespace
}  // namespace nimbrel::desktop::app::test
