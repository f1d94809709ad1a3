// The part writer on its own: Zip64 end records exactly when a part needs
// them (read back by libzip and by `unzip -t`), the hidden temporary name
// until the part is finished, and a member that breaks off mid-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "export/archive_fixture.hpp"
#include "nimbrel/export/zip_writer.hpp"

namespace nimbrel::archive_test {
namespace {

using exports::PartWriter;

bool has_zip64_end(const fs::path& p) { return read_file(p).find(std::string("PK\x06\x06", 4)) != std::string::npos; }

int unzip_test(const fs::path& p) { return std::system(("unzip -tqq '" + p.string() + "' >/dev/null 2>&1").c_str()); }

TEST(PartWriter, SeventyThousandMembersGetZip64EndRecordsThatReadersAccept) {
    storage::testing::TempDir tmp;
    const fs::path part = tmp.path() / "many.zip";
    {
        PartWriter w(part);
        for (int i = 0; i < 70000; ++i) w.add("nimbrel-export/blobs/" + std::to_string(i), "member " + std::to_string(i));
        w.finish();
    }
    EXPECT_TRUE(has_zip64_end(part));
    int err = 0;
    zip_t* za = zip_open(part.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), 70000);
    const auto i = zip_name_locate(za, "nimbrel-export/blobs/69999", 0);
    ASSERT_GE(i, 0);
    char buf[32] = {};
    zip_file_t* f = zip_fopen_index(za, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, buf, sizeof buf), 12);
    zip_fclose(f);
    zip_discard(za);
    EXPECT_EQ(std::string(buf), "member 69999");
    EXPECT_EQ(unzip_test(part), 0);
}

TEST(PartWriter, ASmallPartHasNoZip64RecordsAndTakesItsNameOnlyWhenFinished) {
    storage::testing::TempDir tmp;
    const fs::path part = tmp.path() / "small.zip";
    PartWriter w(part);
    w.add("nimbrel-export/manifest.json", "{}");
    EXPECT_FALSE(fs::exists(part));
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
    const auto temp = fs::directory_iterator(tmp.path())->path();
    EXPECT_TRUE(temp.filename().string().starts_with(".small.zip.partial-")) << temp;
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    w.finish();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(has_zip64_end(part));
    EXPECT_EQ(unzip_test(part), 0);
    EXPECT_EQ(names_of(members_of(part)), std::vector<std::string>{"nimbrel-export/manifest.json"});
}

TEST(PartWriter, AMemberCutShortLeavesNoPart) {
    storage::testing::TempDir tmp;
    const fs::path part = tmp.path() / "cut.zip";
    const fs::path src = tmp.path() / "src";
    std::ofstream(src) << "only ten b";
    {
        PartWriter w(part);
        w.add("nimbrel-export/manifest.json", "{}");
        const int fd = ::open(src.c_str(), O_RDONLY);
        EXPECT_THROW(w.add_from_fd("nimbrel-export/blobs/x", fd, 11), std::exception);
        ::close(fd);
        EXPECT_FALSE(w.usable());
        EXPECT_THROW(w.finish(), std::exception);
    }
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // src alone
}

TEST(PartWriter, StaleTemporariesOfThePartAreRemoved) {
    storage::testing::TempDir tmp;
    const fs::path part = tmp.path() / "p.zip";
    std::ofstream(tmp.path() / ".p.zip.partial-0011223344556677") << "torn";
    std::ofstream(tmp.path() / ".other.zip.partial-0011223344556677") << "not ours";
    PartWriter::remove_stale(part);
    EXPECT_FALSE(fs::exists(tmp.path() / ".p.zip.partial-0011223344556677"));
    EXPECT_TRUE(fs::exists(tmp.path() / ".other.zip.partial-0011223344556677"));
}

}  // namespace
}  // namespace nimbrel::archive_test
