// Each import killed with SIGKILL at varying points: the database passes its
// integrity check, every post stored is whole (its blob rows, pins and header
// with it), every blob row's file hashes to its id, and the same import run
// again brings exactly the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "import/import_fixture.hpp"
#include "nimbrel/import/merge.hpp"
#include "nimbrel/import/personas.hpp"
#include "nimbrel/import/public_posts.hpp"
#include "nimbrel/util/hex.hpp"
#include "storage/kill_rounds.hpp"

namespace nimbrel::archive_test {
namespace {

constexpr int kPosts = 16;

enum class Kind { public_posts, personas, merge };

std::string import(Kind kind, Identity& me, const fs::path& zip, const crypto::Seed& source_key) {
    switch (kind) {
        case Kind::public_posts: return run(imports::import_public_posts(zip, me.db, me.blobs, me.node_id, me.pool));
        case Kind::personas: return run(imports::import_as_personas(zip, me.db, me.blobs, me.node_id, me.pool));
        case Kind::merge:
            return run(imports::merge_with_key(zip, util::hex_encode(source_key), me.node_id, me.db, me.blobs, me.pool));
    }
    return {};
}

// Every stored post has all its blobs in place with rows (and pins where the
// import pins) and, where the import writes one, its header.
void expect_whole(Kind kind, Identity& me) {
    me.with_db([&](storage::Storage& s) {
        for (const auto& p : s.list_posts_with_visibility()) {
            if (kind != Kind::personas) EXPECT_TRUE(s.get_blob_header(p.id)) << types::id_to_hex(p.id);
            for (const auto& a : p.post.attachments) {
                EXPECT_TRUE(s.has_blob(a.cid));
                EXPECT_TRUE(me.blobs->has(a.cid));
                if (kind != Kind::merge) EXPECT_TRUE(s.is_blob_pinned(a.cid));
            }
        }
        return 0;
    });
    expect_consistent(me);
}

std::uint64_t post_count(Identity& me) {
    return me.with_db([](storage::Storage& s) { return s.post_count(); });
}

// In the forked child: every commit on any of the pool's connections is
// reported, and the k-th stops the whole process inside its commit (before
// anything of it is written), where the parent's SIGKILL finds it. The kill
// so lands at the same step on any machine.
struct CommitTrap {
    std::function<void(std::uint32_t)> report;
    std::uint32_t stop_at = 0;
    std::atomic<std::uint32_t> commits{0};

    static int on_commit(void* self) {
        auto* t = static_cast<CommitTrap*>(self);
        const std::uint32_t n = ++t->commits;
        t->report(n);
        if (n == t->stop_at) ::raise(SIGSTOP);
        return 0;
    }

    void install(storage::StoragePool& pool) {
        std::vector<storage::StorageGuard> held;
        while (auto g = pool.try_get()) held.push_back(std::move(*g));
        for (auto& g : held) sqlite3_commit_hook(g->db().sqlite().getHandle(), &CommitTrap::on_commit, this);
    }
};

class ImportKill : public ::testing::TestWithParam<Kind> {};

TEST_P(ImportKill, AKilledImportLeavesWholePostsAndARerunBringsTheRest) {
    const Kind kind = GetParam();
    storage::testing::TempDir tmp;
    fs::path zip;
    crypto::Seed source_key{};
    {
        Identity src(tmp.path() / "source");
        source_key = src.seed;
        for (int i = 0; i < kPosts; ++i) {
            auto a = random_bytes(64 * 1024, 900 + i);
            auto b = random_bytes(100, 950 + i);
            src.add_post(src.node_id, "post " + std::to_string(i),
                         {{src.add_blob(a), "image/png", a.size()}, {src.add_blob(b), "text/plain", b.size()}},
                         1000 + i);
        }
        zip = run(exports::export_data({src.db, src.blobs, src.dir, src.node_id},
                                       exports::ExportScope::PostsWithIdentity, tmp.path() / "out", src.pool))
                  .files[0];
    }
    const auto seed = random_seed();
    const int rounds = storage::testing::kill_rounds(3);
    int cut_midway = 0;  // rounds whose kill left some posts but not all
    for (int round = 0; round < rounds; ++round) {
        const fs::path folder = tmp.path() / ("me" + std::to_string(round));
        { Identity fresh(folder, seed); }
        // One commit per post after at most one for the personas or the
        // follow: stop at the k-th, inside the storing of the posts.
        const std::uint32_t kill_after = 2 + (static_cast<std::uint32_t>(round) * 5) % (kPosts - 3);
        storage::testing::run_and_kill(
            [&](const std::function<void(std::uint32_t)>& report) {
                Identity me(folder, seed);
                CommitTrap trap{report, kill_after};
                trap.install(*me.db);
                import(kind, me, zip, source_key);
            },
            kill_after);
        Identity me(folder, seed);
        // What the store's opening clears: temporaries of a write cut short.
        me.blobs = blob::BlobStore::open(folder, runtime::system_clock());
        expect_whole(kind, me);
        const std::uint64_t before = post_count(me);
        cut_midway += before > 0 && before < kPosts;
        const std::string again = import(kind, me, zip, source_key);
        const std::uint64_t after = post_count(me);
        EXPECT_EQ(after, static_cast<std::uint64_t>(kPosts)) << again;
        const std::string stored = " " + std::to_string(after - before) + " posts";
        EXPECT_NE(again.find(stored), std::string::npos) << again << " after " << before;
        expect_whole(kind, me);
        const std::string third = import(kind, me, zip, source_key);
        EXPECT_NE(third.find(" 0 posts"), std::string::npos) << third;
        EXPECT_NE(third.find(" 0 blobs"), std::string::npos) << third;
    }
    // The kills land inside the storing phase, not only before or after it.
    EXPECT_GE(cut_midway, 1);
}

INSTANTIATE_TEST_SUITE_P(Imports, ImportKill, ::testing::Values(Kind::public_posts, Kind::personas, Kind::merge),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Kind::public_posts: return std::string("PublicPosts");
                                 case Kind::personas: return std::string("Personas");
                                 case Kind::merge: return std::string("Merge");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace nimbrel::archive_test
