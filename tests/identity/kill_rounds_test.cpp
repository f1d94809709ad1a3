// A process killed with SIGKILL at a random point of each write the start
// sequence depends on (create, import from key, update_last_used,
// write_active_identity, the legacy migration, a node's first opening of an
// identity folder): the next start succeeds,
// lists only whole identities, and a migrated identity keeps its posts.
// CI runs a few rounds; bench/identity_kill_rounds.sh runs many
// (NIMBREL_IDENTITY_KILL_ROUNDS).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/identity/legacy_migration.hpp"
#include "nimbrel/identity/listing.hpp"
#include "nimbrel/storage/pool.hpp"
#include "nimbrel/util/hex.hpp"

namespace nimbrel::identity::test {
namespace {

int rounds() {
    if (const char* r = std::getenv("NIMBREL_IDENTITY_KILL_ROUNDS")) return std::max(1, std::atoi(r));
    return 2;
}

class KillRoundsTest : public IdentityTest {
protected:
    std::mt19937 gen{seed()};

    static unsigned seed() {
        const unsigned s = std::random_device{}();
        std::cout << "kill rounds seed=" << s << std::endl;
        return s;
    }

    // Forks a child that says it is ready and then runs `body`; kills it
    // `delay` after the word came (or reaps it when it ended first).
    // Returns whether the kill landed while the child still ran.
    bool kill_during(const std::function<void()>& body, std::chrono::microseconds delay) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
            try {
                body();
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child's work failed";
        return WIFSIGNALED(status);
    }

    // An idle manager opened in the child (active_identity names no folder).
    std::unique_ptr<IdentityManager> child_manager(const fs::path& data) {
        asio::io_context child_io;
        auto future = asio::co_spawn(child_io, IdentityManager::open(child_io.get_executor(), data, bind, false, options()),
                                     asio::use_future);
        child_io.run();
        return future.get();
    }

    // What every start after a kill must find.
    void check_next_start(const fs::path& data, const std::function<void(node::Node&)>& more = {}) {
        const auto listed = list_identities(data);
        for (const auto& info : listed) {
            const fs::path folder = identity_dir(data, info.node_id);
            EXPECT_EQ(fs::file_size(folder / "identity.key"), 32u) << info.node_id_hex;
            EXPECT_NO_THROW(types::read_identity_meta(file_text(folder / "meta.json"))) << info.node_id_hex;
        }
        auto started = run(start_identity(io.get_executor(), data, options(), bind));
        for (const auto& e : fs::directory_iterator(data)) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".staging-"), std::string::npos) << name;
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
        if (more) more(*started.node);
        run(started.manager->close());
    }

    std::chrono::microseconds random_delay(std::chrono::microseconds up_to) {
        return std::chrono::microseconds(std::uniform_int_distribution<long>(0, up_to.count())(gen));
    }
};

TEST_F(KillRoundsTest, ACreateOrImportKilledAnywhereLeavesOnlyWholeIdentities) {
    for (int round = 0; round < rounds(); ++round) {
        for (bool import : {false, true}) {
            const fs::path data = base() / ((import ? "import-" : "create-") + std::to_string(round));
            make_identity(data, "present", 1, 1);
            put_file(data / "active_identity", std::string(64, 'e'));
            const bool killed = kill_during(
                [&] {
                    auto manager = child_manager(data);
                    for (;;) {
                        if (import) {
                            crypto::Seed seed;
                            randombytes_buf(seed.data(), seed.size());
                            manager->import_identity_from_key(util::hex_encode(seed), "imported");
                        } else {
                            manager->create_identity("created");
                        }
                    }
                },
                random_delay(std::chrono::milliseconds(150)));
            SCOPED_TRACE((import ? "import round " : "create round ") + std::to_string(round) +
                         (killed ? "" : " (ended before the kill)"));
            check_next_start(data);
        }
    }
}

TEST_F(KillRoundsTest, AnUpdateOfMetaOrActiveIdentityKilledAnywhereLeavesAFileTheStartReads) {
    for (int round = 0; round < rounds(); ++round) {
        const fs::path data = base() / ("files-" + std::to_string(round));
        const auto x = make_identity(data, "x", 1, 1);
        const auto y = make_identity(data, "y", 1, 2);
        write_active_identity(data, x.id);
        kill_during(
            [&] {
                for (std::uint64_t n = 3;; ++n) {
                    update_last_used(x.folder(data), n);
                    update_last_used(y.folder(data), n);
                    write_active_identity(data, n % 2 ? y.id : x.id);
                }
            },
            random_delay(std::chrono::milliseconds(100)));
        SCOPED_TRACE("round " + std::to_string(round));
        check_next_start(data, [&](node::Node& node) {
            EXPECT_TRUE(node.node_id == x.id || node.node_id == y.id);
        });
        EXPECT_EQ(list_identities(data).size(), 2u);
    }
}

TEST_F(KillRoundsTest, AFirstOpeningOfAnIdentityKilledAnywhereIsRedoneByTheNextStart) {
    // The child opens the named identity's node from an empty database over
    // and over, so the kill lands anywhere in a first opening: schema,
    // default persona, network front.
    for (int round = 0; round < rounds(); ++round) {
        const fs::path data = base() / ("first-open-" + std::to_string(round));
        const auto made = make_identity(data, "x", 1, 1);
        write_active_identity(data, made.id);
        const fs::path folder = made.folder(data);
        // The parent's virtual clock does not run in the child.
        node::NodeOptions child_options = options();
        child_options.clock.reset();
        kill_during(
            [&] {
                for (;;) {
                    for (const char* name : {"nimbrel.db", "nimbrel.db-wal", "nimbrel.db-shm"}) fs::remove(folder / name);
                    asio::io_context child_io;
                    auto opened = asio::co_spawn(
                        child_io,
                        [&]() -> asio::awaitable<void> {
                            auto manager = co_await IdentityManager::open(child_io.get_executor(), data, bind, false,
                                                                          child_options);
                            co_await manager->close();
                        },
                        asio::use_future);
                    child_io.run();
                    opened.get();
                }
            },
            random_delay(std::chrono::milliseconds(150)));
        SCOPED_TRACE("first opening round " + std::to_string(round));
        check_next_start(data, [&](node::Node& node) {
            EXPECT_EQ(node.node_id, made.id);
            for (const auto& e : fs::directory_iterator(folder)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
            }
        });
    }
}

TEST_F(KillRoundsTest, AMigrationKilledAnywhereIsFinishedByTheNextStartWithItsPosts) {
    // The flat layout once, copied for every round.
    const fs::path flat = temp.path() / "flat";
    NodeId id{};
    types::PostId post_id{};
    run([&]() -> asio::awaitable<void> {
        auto node = co_await node::Node::open_with_bind(io.get_executor(), flat, bind, false, options());
        id = node->node_id;
        types::Post post;
        post.author = node->default_posting_id;
        post.content = "kept through the migration";
        post.timestamp_ms = 1'700'000'000'000;
        post_id = content::compute_post_id(post);
        {
            auto db = co_await node->storage->get();
            db->store_post(post_id, post);
        }
        co_await node->close();
    }());
    put_file(flat / "bootstrap.json", "[]");

    // How long one migration takes here, so that the kills land inside one.
    const fs::path timing = temp.path() / "timing";
    fs::copy(flat, timing, fs::copy_options::recursive);
    const auto t0 = std::chrono::steady_clock::now();
    migrate_legacy_layout(timing, 1);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

    int landed = 0;
    for (int round = 0; round < std::max(2, rounds()); ++round) {
        const fs::path data = base() / ("migration-" + std::to_string(round));
        fs::create_directories(base());
        fs::copy(flat, data, fs::copy_options::recursive);
        const bool killed = kill_during([&] { migrate_legacy_layout(data, 1); }, random_delay(took + took / 2));
        landed += killed && fs::exists(data / "identity.key") ? 1 : 0;
        SCOPED_TRACE("migration round " + std::to_string(round));
        check_next_start(data, [&](node::Node& node) {
            EXPECT_EQ(node.node_id, id);
            bool has_post = false;
            run([&]() -> asio::awaitable<void> {
                auto db = co_await node.storage->get();
                has_post = db->get_post(post_id).has_value();
            }());
            EXPECT_TRUE(has_post);
        });
        EXPECT_FALSE(fs::exists(data / "identity.key"));
        EXPECT_FALSE(fs::exists(data / "nimbrel.db"));
    }
    std::cout << "migration took " << took.count() << " us; " << landed << " kills landed inside one" << std::endl;
}

}  // namespace
}  // namespace nimbrel::identity::test
