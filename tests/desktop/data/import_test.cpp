// The import wizard's commands through the command table: the summary of an
// archive (and the reader's text for a file that is none), an archive's
// identity added as a further, inactive identity (not without its key, not
// twice), idState let go while an archive is read, and the three imports into
// the running identity answering their texts, the merge's key in no log line.
#include <atomic>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/injected.hpp"
#include "data_fixture.hpp"
#include "nimbrel/import/summary.hpp"
#include "nimbrel/node/key_export.hpp"

namespace nimbrel::desktop::testing::data {
namespace {

TEST(ImportSummary, AnArchiveGivesItsEightKeysInOrderAndAnyOtherFileTheReadersText) {
    CommandFixture f;
    make_posts(f, 2);
    const fs::path archive = export_archive(f, "everything", f.dir() / "out");
    const std::string text = f.ok("import_summary", {{"zipPath", archive.string()}});
    const auto summary = Json::parse(text);
    EXPECT_EQ(summary.dump(), text);  // compact
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "scope", "export_date", "post_count", "blob_count",
                                              "has_identity_key", "has_follows", "has_settings"}));
    EXPECT_EQ(summary["node_id"], hex(f.node()->node_id));
    EXPECT_EQ(summary["scope"], "Everything");
    EXPECT_EQ(summary["post_count"], 3);
    EXPECT_EQ(summary["blob_count"], 2);
    EXPECT_EQ(summary["has_identity_key"], true);
    EXPECT_GT(summary["export_date"].get<std::uint64_t>(), 0u);

    const fs::path plain = f.dir() / "notes.txt";
    std::ofstream(plain) << "not an archive";
    std::string reader_text;
    try {
        imports::read_import_summary(plain);
    } catch (const std::exception& e) {
        reader_text = e.what();
    }
    ASSERT_FALSE(reader_text.empty());
    EXPECT_EQ(f.error("import_summary", {{"zipPath", plain.string()}}), reader_text);
    EXPECT_FALSE(f.error("import_summary", {{"zipPath", (f.dir() / "missing.zip").string()}}).empty());
}

TEST(ImportAsNewIdentity, AddsTheArchivesIdentityInactiveOnlyWithItsKeyAndOnlyOnce) {
    CommandFixture f;
    CommandFixture other;
    const auto before = f.ok("list_identities");

    const fs::path keyless = export_archive(other, "posts_only", other.dir() / "keyless");
    EXPECT_EQ(f.error("import_as_new_identity", {{"zipPath", keyless.string()}}),
              "Export doesn't contain an identity key");
    EXPECT_EQ(f.ok("list_identities"), before);

    const fs::path own = export_archive(f, "identity_only", f.dir() / "own");
    EXPECT_EQ(f.error("import_as_new_identity", {{"zipPath", own.string()}}),
              "Identity " + hex(f.node()->node_id).substr(0, 12) + " already exists");

    const fs::path archive = export_archive(other, "posts_with_identity", other.dir() / "full");
    const std::string id = hex(other.node()->node_id);
    EXPECT_EQ(f.ok("import_as_new_identity", {{"zipPath", archive.string()}}),
              "Identity " + id.substr(0, 12) + " imported \u2014 switch to it in Settings");
    const Json list = f.ok("list_identities");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& entry : list) EXPECT_EQ(entry["isActive"], entry["nodeId"] == hex(f.node()->node_id));
    EXPECT_EQ(f.ok("get_active_identity")["nodeId"], hex(f.node()->node_id));
    EXPECT_EQ(f.ok("get_node_info")["nodeId"], hex(f.node()->node_id));
}

// The blocking pool is kept busy, so the import stays in its reading of the
// archive until the test lets it go; idState is free meanwhile.
TEST(ImportAsNewIdentity, IdStateIsFreeWhileTheArchiveIsRead) {
    CommandFixture f;
    CommandFixture other;
    const fs::path archive = export_archive(other, "posts_with_identity", other.dir() / "out");
    auto pool = f.dispatcher().managed().get<commands::BlockingPool>();
    ASSERT_TRUE(pool);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Opened however the test ends: a failed assertion must not leave the
    // pool's threads waiting, which the fixture's end would wait for.
    struct Opener {
        std::promise<void>& gate;
        bool done = false;
        void open() {
            if (!done) gate.set_value();
            done = true;
        }
        ~Opener() { open(); }
    } opener{gate};
    std::atomic<int> busy{0};
    for (int i = 0; i < 2; ++i) {  // the fixture's pool has two threads
        boost::asio::co_spawn(f.executor(), pool->run([opened, &busy] {
            busy.fetch_add(1);
            opened.wait();
            return 0;
        }), boost::asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return busy.load() == 2; }));

    // The import takes idState after the test lets it go, and lets it go in turn.
    auto& mutex = f.identities().mutex();
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto importing = f.dispatcher().call("import_as_new_identity", {{"zipPath", archive.string()}});
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
    held->release();
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 0 && !mutex.is_locked(); }))
        << "the import kept idState while it waits for its reading";

    auto creating = f.dispatcher().call("create_identity", {{"name", "Meanwhile"}});
    ASSERT_EQ(creating.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(creating.get().ok);
    EXPECT_EQ(importing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    opener.open();
    EXPECT_EQ(importing.get().value,
              "Identity " + hex(other.node()->node_id).substr(0, 12) + " imported \u2014 switch to it in Settings");
    EXPECT_EQ(f.ok("list_identities").size(), 3u);
}

TEST(Imports, EachImportIntoTheRunningIdentityAnswersItsText) {
    CommandFixture source;
    make_posts(source, 2);
    const fs::path archive = export_archive(source, "posts_with_identity", source.dir() / "out");
    const std::string key = source.ok("export_identity");

    CommandFixture f;
    node::test::LogCapture log(every_module());
    const Json zip = archive.string();
    EXPECT_EQ(f.ok("import_public_posts", {{"zipPath", zip}}), "Imported 3 posts (0 skipped), 2 blobs");
    EXPECT_EQ(f.ok("import_public_posts", {{"zipPath", zip}}), "Imported 0 posts (0 skipped), 0 blobs");
    EXPECT_EQ(f.ok("import_as_personas_cmd", {{"zipPath", zip}}), "Imported 2 personas, 3 posts (0 skipped), 2 blobs");
    EXPECT_EQ(f.error("import_merge_with_key", {{"zipPath", zip}, {"keyHex", key.substr(0, 62)}}),
              "key must be 32 bytes (64 hex chars)");
    EXPECT_EQ(f.ok("import_merge_with_key", {{"zipPath", zip}, {"keyHex", key}}),
              "Merged 3 posts from " + hex(source.node()->node_id).substr(0, 12) + " (0 skipped), 0 blobs");
    EXPECT_EQ(log.count(key), 0u);
    EXPECT_EQ(log.count(key.substr(0, 32)), 0u);

    const std::string missing = (f.dir() / "missing.zip").string();
    for (const char* command : {"import_public_posts", "import_as_personas_cmd"}) {
        EXPECT_FALSE(f.error(command, {{"zipPath", missing}}).empty()) << command;
    }
}

}  // namespace
}  // namespace nimbrel::desktop::testing::data
