// The part writer on its own: Zip64 end records exactly when a part needs
// them (read back by libzip and by `unzip -t`), the hidden temporary name
// until the part is finished, and a file that breaks off mid-way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "export/archive_fixture.hpp"
#include "nimbrel/export/zip_writer.hpp"

namespace nimbrel::archive_test {
namespace {

using exports::PartWriter;

bool has_zip64_end(const fs::path& p) { return read_file(p).find(std::string("PK\x06\x06", 4)) != std::string::npos; }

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

// A file that breaks off: found before its member begins, the part is still
// finished with the members before it; found after (the file failed or
// shrank between the reads) the part is never finished and nothing of it
// stays on disk.
TEST(PartWriter, AFileThatBreaksOffNeverLeavesATornMember) {
    constexpr std::uint64_t kBig = exports::kReadBufferBytes * 2 + 100;
    const crypto::Bytes big = random_bytes(kBig, 5);
    enum class Fails { ShortFile, FirstRead, SecondRead, SecondReadShrinks };
    struct Case {
        const char* what;
        Fails fails;
        bool part_kept;
    };
    const Case cases[] = {
        {"a file shorter than its size", Fails::ShortFile, true},
        {"a read error before the member", Fails::FirstRead, true},
        {"a read error after the member began", Fails::SecondRead, false},
        {"a file that shrank after the member began", Fails::SecondReadShrinks, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage::testing::TempDir tmp;
        const fs::path part = tmp.path() / "cut.zip";
        const fs::path src = tmp.path() / "src";
        std::ofstream(src) << "only ten b";
        {
            PartWriter w(part);
            w.add("nimbrel-export/manifest.json", "{}");
            if (c.fails == Fails::ShortFile) {
                const int fd = ::open(src.c_str(), O_RDONLY);
                EXPECT_THROW(w.add_from_fd("nimbrel-export/blobs/x", fd, 11), std::exception);
                ::close(fd);
            } else {
                // Reads the bytes of `big`; the failing read is the first
                // one past the middle in the pass named by the case.
                int pass = 0;
                const int failing_pass = c.fails == Fails::FirstRead ? 1 : 2;
                auto reader = [&](std::uint8_t* buf, std::size_t n, std::uint64_t at) -> std::size_t {
                    if (at == 0) ++pass;
                    if (pass == failing_pass && at > kBig / 2) {
                        if (c.fails == Fails::SecondReadShrinks) return 0;
                        throw std::runtime_error("Input/output error");
                    }
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kBig - at));
                    std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(at), n, buf);
                    return n;
                };
                EXPECT_THROW(w.add_from("nimbrel-export/blobs/x", kBig, reader), std::exception);
                EXPECT_EQ(pass, failing_pass);
            }
            EXPECT_EQ(w.usable(), c.part_kept);
            if (c.part_kept) {
                w.add("nimbrel-export/blobs/y", "after");
                w.finish();
            } else {
                EXPECT_THROW(w.finish(), std::exception);
            }
        }
        if (c.part_kept) {
            EXPECT_EQ(unzip_test(part), 0);
            EXPECT_EQ(names_of(members_of(part)),
                      (std::vector<std::string>{"nimbrel-export/manifest.json", "nimbrel-export/blobs/y"}));
        } else {
            EXPECT_FALSE(fs::exists(part));
        }
        // src and the part when kept; no temporary.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), c.part_kept ? 2 : 1);
    }
}

// A member larger than the read buffer, read twice, holds the file's bytes.
TEST(PartWriter, AFileLargerThanTheBufferIsWrittenWhole) {
    storage::testing::TempDir tmp;
    const fs::path part = tmp.path() / "big.zip";
    const fs::path src = tmp.path() / "src";
    const crypto::Bytes big = random_bytes(exports::kReadBufferBytes * 2 + 7, 6);
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
    {
        PartWriter w(part);
        const int fd = ::open(src.c_str(), O_RDONLY);
        w.add_from_fd("nimbrel-export/blobs/x", fd, big.size());
        ::close(fd);
        w.finish();
    }
    const auto ms = members_of(part);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].bytes, std::string(big.begin(), big.end()));
    EXPECT_EQ(unzip_test(part), 0);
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
