// An export killed with SIGKILL at varying points: every part under its own
// name is whole (its directory and every member's checksum read), and the
// export run again completes.
#include <gtest/gtest.h>

#include "export/archive_fixture.hpp"
#include "nimbrel/export/export_data.hpp"
#include "storage/kill_rounds.hpp"

namespace nimbrel::archive_test {
namespace {

TEST(ExportKill, NoTornPartEverCarriesItsName) {
    storage::testing::TempDir tmp;
    const fs::path folder = tmp.path() / "me";
    const auto seed = random_seed();
    {
        Identity me(folder, seed);
        std::vector<types::Attachment> atts;
        for (int i = 0; i < 12; ++i) {
            auto bytes = random_bytes(256 * 1024, 500 + i);
            atts.push_back({me.add_blob(bytes), "application/octet-stream", bytes.size()});
        }
        me.add_post(me.node_id, "big", atts, 1);
    }
    const exports::ExportLimits limits{1024 * 1024, exports::kMaxMemberBytes};
    const int rounds = storage::testing::kill_rounds(3);
    int cut_midway = 0;  // rounds whose kill left some parts but not all
    for (int round = 0; round < rounds; ++round) {
        const fs::path out = tmp.path() / ("out" + std::to_string(round));
        fs::create_directories(out);
        // Files appear and are renamed about twice per part: kill anywhere in that range.
        const std::size_t kill_after = 1 + static_cast<std::size_t>(round) % 8;
        storage::testing::run_and_kill(
            [&](const std::function<void(std::uint32_t)>& report) {
                Identity me(folder, seed);
                FolderWatch watch(out, /*hidden_too=*/true, report);
                run(exports::export_data({me.db, me.blobs, me.dir, me.node_id}, exports::ExportScope::Everything,
                                         out, me.pool, limits));
            },
            kill_after);
        std::size_t finished = 0;
        for (const auto& f : fs::directory_iterator(out)) {
            if (f.path().filename().string().starts_with(".")) continue;  // a temporary: never read
            ++finished;
            int err = 0;
            zip_t* za = zip_open(f.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
            ASSERT_NE(za, nullptr) << f.path() << " round " << round;
            zip_discard(za);
            for (const auto& m : members_of(f.path())) EXPECT_FALSE(m.name.empty());
        }
        cut_midway += finished < 4;
        Identity me(folder, seed);
        const auto r = run(exports::export_data({me.db, me.blobs, me.dir, me.node_id},
                                                exports::ExportScope::Everything, out, me.pool, limits));
        EXPECT_EQ(r.blobs, 12u);
        std::size_t hidden = 0;
        for (const auto& f : fs::directory_iterator(out)) hidden += f.path().filename().string().starts_with(".");
        EXPECT_EQ(hidden, 0u) << "round " << round;
        EXPECT_EQ(r.files.size(), 4u);
    }
    EXPECT_GE(cut_midway, 1);
}

}  // namespace
}  // namespace nimbrel::archive_test
