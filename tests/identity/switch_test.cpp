// The identity switch: each outcome and failure row with the manager's
// state, the files and the log afterwards; and that the old node is closed
// whole, so nothing of it runs or writes once the switch returned.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/network/network.hpp"

namespace nimbrel::identity::test {
namespace {

class SwitchTest : public IdentityTest {
protected:
    std::string meta_of(const IdentityManager& m, const NodeId& id) {
        return file_text(m.identity_dir(id) / "meta.json");
    }
};

TEST_F(SwitchTest, ToAnIdWithoutAFolderChangesNothing) {
    auto started = start();
    NodeId missing{};
    missing.fill(0xab);
    reset_log();
    EXPECT_EQ(error_of(started.manager.switch_identity(missing)), "Identity abababababab not found");
    EXPECT_EQ(started.manager.node(), started.node);
    EXPECT_FALSE(started.node->network->is_closed());
    EXPECT_TRUE(logged("Switching identity").empty());
}

TEST_F(SwitchTest, FromIdleOpensWritesTheFilesAndLogsNoShutdown) {
    const auto a = make_identity(base(), "a", 1, 2);
    const auto b = make_identity(base(), "b", 1, 3);
    IdentityManager& manager = open_manager();  // two identities, none named: idle
    ASSERT_EQ(manager.active_id(), std::nullopt);
    clock->advance(3s);
    auto node = run(manager.switch_identity(a.id));
    EXPECT_EQ(node->node_id, a.id);
    EXPECT_EQ(manager.node(), node);
    EXPECT_EQ(manager.active_id(), a.id);
    EXPECT_EQ(file_text(base() / "active_identity"), a.hex());
    EXPECT_EQ(manager.list_identities().front().node_id, a.id);
    EXPECT_EQ(manager.list_identities().front().last_used_at, clock->now_ms());
    EXPECT_TRUE(logged("Switching identity").empty());
    EXPECT_EQ(logged("Identity switch complete identity=" + a.hex()).size(), 1u);
    (void)b;
}

TEST_F(SwitchTest, BetweenIdentitiesClosesTheOldNodeAndToTheRunningOneReopensIt) {
    auto started = start();
    IdentityManager& manager = started.manager;
    const NodeId first = started.node->node_id;
    const NodeId second = manager.create_identity("second");

    auto to_second = run(manager.switch_identity(second));
    EXPECT_TRUE(started.node->network->is_closed());
    EXPECT_EQ(to_second->node_id, second);
    EXPECT_EQ(to_second->network->endpoint.bound_sockets().front(), bind);  // the old port was free again
    EXPECT_EQ(logged("Switching identity \u2014 shutting down old node old=" + types::id_to_hex(first) +
                     " new=" + types::id_to_hex(second))
                  .size(),
              1u);

    // To the identity that runs: closed and opened again, the file rewritten.
    put_file(base() / "active_identity", "stale");
    auto again = run(manager.switch_identity(second));
    EXPECT_NE(again, to_second);
    EXPECT_TRUE(to_second->network->is_closed());
    EXPECT_FALSE(again->network->is_closed());
    EXPECT_EQ(again->node_id, second);
    EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(second));
}

TEST_F(SwitchTest, ANodeThatFailsToOpenLeavesTheManagerIdleAndTheFileOnTheOldIdentity) {
    auto started = start();
    IdentityManager& manager = started.manager;
    const NodeId first = started.node->node_id;
    const NodeId broken = manager.create_identity("broken");
    put_file(manager.identity_dir(broken) / "identity.key", std::string(31, 'k'));

    EXPECT_EQ(error_of(manager.switch_identity(broken)), "invalid key file");
    EXPECT_EQ(manager.active_id(), std::nullopt);
    EXPECT_EQ(error_text([&] { manager.node(); }), "No active identity");
    EXPECT_TRUE(started.node->network->is_closed());
    EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(first));
    // The caller reopens the previous identity with another switch.
    auto back = run(manager.switch_identity(first));
    EXPECT_EQ(back->node_id, first);
}

TEST_F(SwitchTest, AFailedWriteAfterTheOpeningReturnsItsErrorWhileTheNewNodeRuns) {
    struct Case {
        const char* what;
        bool break_active_file;  // else the target's meta.json
        std::string active_after;  // "old" or "new"
    };
    for (const Case& c : {Case{"active_identity cannot be replaced", true, "old"},
                          Case{"meta.json is no IdentityMeta", false, "new"}}) {
        SCOPED_TRACE(c.what);
        auto started = start();
        IdentityManager& manager = started.manager;
        const NodeId first = started.node->node_id;
        const NodeId target = manager.create_identity("target");
        const std::string meta_before = meta_of(manager, target);
        if (c.break_active_file) {
            // A folder in the file's place: the rename over it fails.
            fs::remove(base() / "active_identity");
            put_file(base() / "active_identity" / "inside", "x");
        } else {
            put_file(manager.identity_dir(target) / "meta.json", R"({"display_name":"t"})");
        }
        const std::string error = error_of(manager.switch_identity(target));
        EXPECT_NE(error, "");
        if (c.break_active_file) {
            EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
            EXPECT_EQ(meta_of(manager, target), meta_before);  // last_used_at not updated
            fs::remove_all(base() / "active_identity");
        } else {
            EXPECT_EQ(error.rfind("missing field `created_at`", 0), 0u) << error;
            EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(target));
        }
        // The manager runs the new node; node() hands it to the caller.
        EXPECT_EQ(manager.active_id(), target);
        EXPECT_EQ(manager.node()->node_id, target);
        EXPECT_FALSE(manager.node()->network->is_closed());
        EXPECT_TRUE(started.node->network->is_closed());
        EXPECT_TRUE(logged("Identity switch complete identity=" + types::id_to_hex(target)).empty());
        (void)first;
        run(manager.close());
        fs::remove_all(base());
        reset_log();
    }
}

TEST_F(SwitchTest, AfterTheSwitchAndTheCallersReleaseNothingOfTheOldNodeLivesOrWrites) {
    auto started = start();
    IdentityManager& manager = started.manager;
    const NodeId first = started.node->node_id;
    // The old node runs its services, as the desktop starts them.
    ASSERT_TRUE(started.node->start_accept_loop());
    ASSERT_TRUE(run(started.node->start_growth_loop()));
    clock->advance(10min);
    const NodeId second = manager.create_identity("second");
    std::weak_ptr<node::Node> weak = started.node;

    auto next = run(manager.switch_identity(second));
    ASSERT_TRUE(next->start_accept_loop());
    ASSERT_TRUE(run(next->start_growth_loop()));
    EXPECT_EQ(next->network->endpoint.bound_sockets().front(), bind);
    started.node.reset();  // the caller puts the new node in its handle
    EXPECT_TRUE(weak.expired()) << "something of the old node still holds it";

    const fs::path old_folder = manager.identity_dir(first);
    auto database = [&] {
        return file_text(old_folder / "nimbrel.db") + "|" + file_text(old_folder / "nimbrel.db-wal");
    };
    const std::string before = database();
    clock->advance(1h);
    EXPECT_EQ(database(), before) << "the old identity's database changed after the switch";
    EXPECT_EQ(manager.node(), next);
}

}  // namespace
}  // namespace nimbrel::identity::test
