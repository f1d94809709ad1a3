// The flat layout of an older version moved into the per-identity layout:
// the identity starts from its new folder with its posts, and serves them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.hpp"
#include "nimbrel/content/post_id.hpp"
#include "nimbrel/identity/legacy_migration.hpp"
#include "nimbrel/network/connect_to_peer.hpp"
#include "nimbrel/network/network.hpp"
#include "nimbrel/network/outbound_of.hpp"
#include "nimbrel/network/pull.hpp"
#include "nimbrel/storage/pool.hpp"

namespace nimbrel::identity::test {
namespace {

class MigrationTest : public IdentityTest {
protected:
    struct Flat {
        NodeId id{};
        NodeId persona{};
        types::PostId post_id{};
    };

    // An older version's data folder: one node opened directly in it, with
    // one public post of its default persona.
    Flat make_flat_layout() {
        Flat flat;
        run([&]() -> asio::awaitable<void> {
            auto node = co_await node::Node::open_with_bind(io.get_executor(), base(), bind, false, options());
            flat.id = node->node_id;
            flat.persona = node->default_posting_id;
            types::Post post;
            post.author = node->default_posting_id;
            post.content = "from the flat layout";
            post.timestamp_ms = 1'700'000'000'000;
            flat.post_id = content::compute_post_id(post);
            {
                auto db = co_await node->storage->get();
                db->store_post(flat.post_id, post);
            }
            co_await node->close();
        }());
        put_file(base() / "bootstrap.json", "[]");
        put_file(base() / "notes.txt", "stays");
        return flat;
    }
};

TEST_F(MigrationTest, AFlatLayoutIsMovedAndItsIdentityStartsAndServesItsPost) {
    const Flat flat = make_flat_layout();
    ASSERT_TRUE(fs::exists(base() / "nimbrel.db"));
    auto started = start();
    const fs::path folder = identity_dir(base(), flat.id);
    for (const char* name : {"identity.key", "nimbrel.db", "bootstrap.json", "blobs"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
        EXPECT_FALSE(fs::exists(base() / name)) << name;
    }
    EXPECT_EQ(file_text(base() / "notes.txt"), "stays");
    EXPECT_EQ(file_text(base() / "active_identity"), types::id_to_hex(flat.id));
    const auto list = started.manager.list_identities();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].display_name, types::id_to_hex(flat.id).substr(0, 12));
    EXPECT_EQ(started.node->node_id, flat.id);
    EXPECT_EQ(started.node->default_posting_id, flat.persona);
    EXPECT_EQ(logged("Migrating legacy flat layout to per-identity directories").size(), 1u);
    EXPECT_EQ(logged("Legacy migration complete identity=" + types::id_to_hex(flat.id)).size(), 1u);
    ASSERT_TRUE(started.node->start_accept_loop());

    // A peer that follows the persona pulls the post from the migrated node.
    const auto peer_bind = free_loopback(bind.address().to_string());
    bool stored = false;
    run([&]() -> asio::awaitable<void> {
        auto peer = co_await node::Node::open_with_bind(io.get_executor(), temp.path() / "peer", peer_bind, false,
                                                        options());
        std::exception_ptr failure;
        try {
            {
                auto db = co_await peer->storage->get();
                db->add_follow(flat.persona);
            }
            transport::EndpointAddr address;
            address.node_id = flat.id;
            address.direct_addresses.insert(bind);
            co_await network::connect_to_peer(*peer->network, flat.id, address);
            co_await network::pull_from_peer(*peer->network, flat.id);
            auto db = co_await peer->storage->get();
            stored = db->get_post(flat.post_id).has_value();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await peer->close();
        if (failure) std::rethrow_exception(failure);
    }());
    EXPECT_TRUE(stored);
}

TEST_F(MigrationTest, AMigrationCutShortIsFinishedByTheNextStart) {
    // Cut after the database moved and before the key did: the key is still
    // in the data folder, so the next start migrates again.
    const Flat flat = make_flat_layout();
    const fs::path folder = identity_dir(base(), flat.id);
    fs::create_directories(folder);
    fs::rename(base() / "nimbrel.db", folder / "nimbrel.db");
    if (fs::exists(base() / "nimbrel.db-wal")) fs::rename(base() / "nimbrel.db-wal", folder / "nimbrel.db-wal");
    EXPECT_TRUE(list_identities(base()).empty());  // no key yet: nothing half is listed

    auto started = start();
    EXPECT_EQ(started.node->node_id, flat.id);
    EXPECT_FALSE(fs::exists(base() / "identity.key"));
    EXPECT_FALSE(fs::exists(base() / "blobs"));
    bool has_post = false;
    run([&]() -> asio::awaitable<void> {
        auto db = co_await started.node->storage->get();
        has_post = db->get_post(flat.post_id).has_value();
    }());
    EXPECT_TRUE(has_post);
}

TEST_F(MigrationTest, NothingIsRenamedOverAnEntryOfTheIdentityFolder) {
    const Flat flat = make_flat_layout();
    const fs::path folder = identity_dir(base(), flat.id);
    put_file(folder / "bootstrap.json", "[\"other\"]");
    const std::string error = error_of(start_identity(io.get_executor(), base(), options(), bind));
    EXPECT_EQ(error, "cannot migrate bootstrap.json: it exists in the identity folder too");
    EXPECT_EQ(file_text(folder / "bootstrap.json"), "[\"other\"]");
    EXPECT_EQ(file_text(base() / "bootstrap.json"), "[]");
    EXPECT_TRUE(fs::exists(base() / "identity.key"));  // so the next start tries again
}

}  // namespace
}  // namespace nimbrel::identity::test
